// Access directives: the records of an "access" line (one AccessRule with
// its "by" clauses), the parser of the line and the encoding of access
// words, which "defaultaccess" uses as well.
#pragma once

#include <stdint.h>

#include "config/filter.h"
#include "support/strarray.h"

typedef struct Backend Backend;

// Access level bits; "self" is added to the bit of the word after it.
enum {
    ACCESS_NONE = 1,
    ACCESS_COMPARE = 2,
    ACCESS_SEARCH = 4,
    ACCESS_READ = 8,
    ACCESS_WRITE = 16,
    ACCESS_SELF = 64,
    ACCESS_UNKNOWN = -1,
};

// One "by <who> <access>" clause; texts owned.
typedef struct AccessClause {
    char *dn_pattern;         // ".*", "self" or an upper-cased regex
    char *address_pattern;    // as written
    char *domain_pattern;     // ASCII lower-cased
    char *dnattr;
    int32_t access;
    struct AccessClause *next;
} AccessClause;

// One "access" line; texts owned.
typedef struct AccessRule {
    Filter *filter;
    char *dn_pattern;         // upper-cased regex; ".*" for "to *"
    StrArray attributes;
    AccessClause *clauses;    // in line order
    struct AccessRule *next;
} AccessRule;

/* API */
// Parses one "access" line (tokens[0] is the keyword) and appends the rule
// to be's rules, or to global_access_rules when be is null. A bad line
// writes its message and the usage text and exits 1.
void access_parse(Backend *be, const char *path, int line, int count, char **tokens);
// Frees the rules from `rules` on (next links followed), with their
// clauses; null does nothing.
void access_rules_free(AccessRule *rules);
// Appends clause at the end of the list at *head (linked through its next),
// so that the list keeps configuration order.
void access_clause_append(AccessClause **head, AccessClause *clause);
// Appends rule at the end of the list at *head (linked through its next).
void access_rule_append(AccessRule **head, AccessRule *rule);
// Level of an access word ([self]none|compare|search|read|write), or -1.
int access_level_parse(const char *word);
// Writes the syntax of an access line and exits 1.
[[noreturn]] void access_usage(void);
