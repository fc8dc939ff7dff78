// Access directives: parses "access to <what> [by <who> <access>]+" into an
// AccessRule and appends it to its list, and encodes access words. Regular
// expressions are compiled only to refuse bad ones; the rules keep the texts.
// Every error writes its message and the usage text, and ends the run with
// the message as its reason.
#include "config/access.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/backend.h"
#include "config/config.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/regex.h"
#include "support/strhelp.h"
#include "support/trace.h"
#include "text/dn.h"
#include "text/entry.h"

// Turns the already split words of one access line into a rule with a chain of by clauses, and
// puts the finished rule at the end of a backend's list or the global one. One loop walks the
// tokens: the what-part is consumed up to the next "by", then each "by" takes exactly two more
// words, the who and the access. Rules and clauses start zeroed, so a null field means that the
// line did not set it. Error branches rely on the usage function not returning, and nothing is
// undone after a failure.
typedef struct AccessWord {
    const char *word;
    int level;
} AccessWord;

static const AccessWord access_words[] = {
    {"none", ACCESS_NONE},
    {"compare", ACCESS_COMPARE},
    {"search", ACCESS_SEARCH},
    {"read", ACCESS_READ},
    {"write", ACCESS_WRITE},
};

static const char SELF_PREFIX[] = "self";

// Returns the level for a word in any letter case, with ACCESS_SELF added when it starts with
// "self": "selfread" gives ACCESS_SELF + ACCESS_READ. A bare "self" leaves an empty word that
// matches nothing, so it yields ACCESS_UNKNOWN.
int access_level_parse(const char *word)
{
    int level = 0;
    size_t prefix = sizeof SELF_PREFIX - 1;
    if (strncasecmp(word, SELF_PREFIX, prefix) == 0) {
        level = ACCESS_SELF;
        word += prefix;
    }
    for (const AccessWord &w : access_words)
        if (strcasecmp(word, w.word) == 0)
            return level + w.level;
    return ACCESS_UNKNOWN;
}

// Prints the grammar and ends the run. Callers continue straight after it with values they have
// just found invalid, so it must never return.
void access_usage(void)
{
    trace_error("\n<access clause> ::= access to <what> [ by <who> <access> ]+ \n");
    trace_error("<what> ::= * | [dn=<regex>] [filter=<ldapfilter>] [attrs=<attrlist>]\n");
    trace_error("<attrlist> ::= <attr> | <attr> , <attrlist>\n");
    trace_error("<attr> ::= <attrname> | entry | children\n");
    trace_error("<who> ::= * | self | dn=<regex> | addr=<regex> |\n\tdomain=<regex> | dnattr=<dnattrname>\n");
    trace_error("<access> ::= [self]{none | compare | search | read | write }\n");
    fatal_exit_noted("bad access directive");
}

// Reads the what-words from tokens[i] up to the next "by"; returns the
// position of that "by" (or count).
static int parse_what(AccessRule *rule, const char *path, int line, int i, int count, char **tokens)
{
    for (; i < count && strcasecmp(tokens[i], "by") != 0; i++) {
        if (strcmp(tokens[i], "*") == 0) {
            // A repeated "*" or dn= replaces the earlier pattern, so the last one on the line
            // counts; the old text is freed first.
            free(rule->dn_pattern);
            rule->dn_pattern = string_copy(".*");
            continue;
        }
        char *type;
        char *value;
        split_at_char(tokens[i], '=', &type, &value);
        if (value == nullptr || *value == '\0') {
            trace_reason("%s: line %d: missing \"=\" in (or value after) \"%s\" in to clause\n", path, line, type);
            access_usage();
        }
        if (strcasecmp(type, "filter") == 0) {
            // As with the dn, a second filter= replaces the first.
            filter_free(rule->filter);
            rule->filter = str2filter(value);
            if (rule->filter == nullptr) {
                trace_reason("%s: line %d: bad filter \"%s\" in to clause\n", path, line, value);
                access_usage();
            }
        } else if (strcasecmp(type, "dn") == 0) {
            // A null result means the pattern compiled, otherwise it is the text of the error. The
            // compiled form is not used here.
            const char *message = re_comp(value);
            if (message) {
                trace_reason("%s: line %d: regular expression \"%s\" bad", path, line, value);
                trace_reason("because of %s\n", message);
                access_usage();
            }
            free(rule->dn_pattern);
            // Stored in upper case, so code that matches this pattern has to supply the DN in the
            // same form.
            rule->dn_pattern = ascii_upper(string_copy(value));
        } else if (strncasecmp(type, "attr", 4) == 0) {
            StrArray names = strarray_split(value, ",");
            strarray_merge(&rule->attributes, names);
            // Releases the array block alone; the strings split out of the value are not freed
            // here.
            free(names);
        } else {
            trace_reason("%s: line %d: expecting <what> got \"%s\"\n", path, line, type);
            access_usage();
        }
    }
    return i;
}

// Compiles a who-word's pattern; refuses it with the two-part message, whose
// space stands after the quote for dn= and before "bad" for the others.
static void check_who_pattern(const char *path, int line, const char *value, int is_dn)
{
    const char *message = re_comp(value);
    if (message == nullptr)
        return;
    if (is_dn) {
        trace_reason("%s: line %d: regular expression \"%s\" ", path, line, value);
        trace_reason("bad: %s\n", message);
    } else {
        trace_reason("%s: line %d: regular expression \"%s\"", path, line, value);
        trace_reason(" bad: %s\n", message);
    }
    access_usage();
}

// Fills clause from the who-word token.
static void parse_who(AccessClause *clause, const char *path, int line, char *token)
{
    char *type;
    char *value;
    split_at_char(token, '=', &type, &value);
    // Each path sets exactly one of the clause's four text fields and leaves the others null,
    // which is how the kind of who can be told later.
    if (strcmp(type, "*") == 0) {
        clause->dn_pattern = string_copy(".*");
        return;
    }
    if (strcasecmp(type, "self") == 0) {
        // Kept in lower case as a keyword. A pattern written as dn=self is stored as "SELF", so
        // the two stay distinct.
        clause->dn_pattern = string_copy("self");
        return;
    }
    int has_value_type = strcasecmp(type, "dn") == 0 || strcasecmp(type, "dnattr") == 0 ||
                         strcasecmp(type, "domain") == 0 || strcasecmp(type, "addr") == 0;
    // The type is checked before the value, so an unknown word such as "foo" is reported as a bad
    // <who> and not as a missing "=".
    if (!has_value_type) {
        trace_reason("%s: line %d: expecting <who> got \"%s\"\n", path, line, type);
        access_usage();
    }
    // Only a missing value is refused: an empty pattern means the previous
    // one, as re_comp has it, and an empty dnattr is stored as written.
    if (value == nullptr) {
        trace_reason("%s: line %d: missing \"=\" in (or value after) \"%s\" in by clause\n", path, line, type);
        access_usage();
    }
    if (strcasecmp(type, "dn") == 0) {
        check_who_pattern(path, line, value, 1);
        clause->dn_pattern = ascii_upper(string_copy(value));
    } else if (strcasecmp(type, "dnattr") == 0) {
        clause->dnattr = string_copy(value);
    } else if (strcasecmp(type, "domain") == 0) {
        check_who_pattern(path, line, value, 0);
        // Domain patterns are stored in lower case, DN patterns in upper case and address patterns
        // exactly as written.
        clause->domain_pattern = ascii_lower(string_copy(value));
    } else {
        check_who_pattern(path, line, value, 0);
        clause->address_pattern = string_copy(value);
    }
}

// Frees a whole list with everything its rules own; a null list is accepted. Each next pointer is
// read before its node is freed. The caller's head pointer is left unchanged and must not be used
// afterwards.
void access_rules_free(AccessRule *rules)
{
    while (rules != nullptr) {
        AccessRule *next = rules->next;
        filter_free(rules->filter);
        free(rules->dn_pattern);
        strarray_free(rules->attributes);
        for (AccessClause *c = rules->clauses; c != nullptr;) {
            AccessClause *after = c->next;
            free(c->dn_pattern);
            free(c->address_pattern);
            free(c->domain_pattern);
            free(c->dnattr);
            free(c);
            c = after;
        }
        free(rules);
        rules = next;
    }
}

void access_parse(Backend *be, const char *path, int line, int count, char **tokens)
{
    AccessRule *rule = nullptr;
    // Starts at 1 because tokens[0] is the directive word itself.
    for (int i = 1; i < count; i++) {
        if (strcasecmp(tokens[i], "to") == 0) {
            // Reached only after a by clause, as in "to * by * read to ...". A second "to"
            // directly within the what-part is read by parse_what, which rejects it for having no
            // "=".
            if (rule) {
                trace_reason("%s: line %d: only one to clause allowed in access line\n", path, line);
                access_usage();
            }
            rule = (AccessRule *)checked_calloc(1, sizeof(AccessRule));
            // Steps back by one so that the loop's own increment lands on the "by". For "access to
            // * by self write", parse_what returns 3, i becomes 2 and the next turn sees token 3.
            i = parse_what(rule, path, line, i + 1, count, tokens) - 1;
        } else if (strcasecmp(tokens[i], "by") == 0) {
            if (rule == nullptr) {
                trace_reason("%s: line %d: to clause required before by clause in access line\n", path, line);
                access_usage();
            }
            AccessClause *clause = (AccessClause *)checked_calloc(1, sizeof(AccessClause));
            // Each increment moves to the next required word, and reaching count means the line
            // ended too early.
            if (++i == count) {
                trace_reason("%s: line %d: premature eol: expecting <who>\n", path, line);
                access_usage();
            }
            parse_who(clause, path, line, tokens[i]);
            if (++i == count) {
                trace_reason("%s: line %d: premature eol: expecting <access>\n", path, line);
                access_usage();
            }
            char *word;
            char *rest;
            split_at_char(tokens[i], '=', &word, &rest);
            clause->access = access_level_parse(word);
            if (clause->access == ACCESS_UNKNOWN) {
                trace_reason("%s: line %d: expecting <access> got \"%s\"\n", path, line, word);
                access_usage();
            }
            // Linked in only once who and access are both valid; from here on the rule owns the
            // clause.
            access_clause_append(&rule->clauses, clause);
        } else {
            trace_reason("%s: line %d: expecting \"to\" or \"by\" got \"%s\"\n", path, line, tokens[i]);
            access_usage();
        }
    }

    // Happens when the line holds nothing after the directive word. It is only a warning, and no
    // rule is added.
    if (rule == nullptr) {
        trace_write("%s: line %d: warning: no access clause(s) specified in access line\n", path, line);
        return;
    }
    // A rule without clauses is still added to the list after this warning.
    if (rule->clauses == nullptr)
        trace_write("%s: line %d: warning: no by clause(s) specified in access line\n", path, line);
    access_rule_append(be ? &be->access_rules : &global_access_rules, rule);
}

// Adds at the tail, so clauses keep the order in which they were written. Walking the address of
// each link makes the empty list an ordinary case. The new node's next must be null, as
// checked_calloc leaves it, or whatever follows it would be linked in too.
void access_clause_append(AccessClause **head, AccessClause *clause)
{
    while (*head)
        head = &(*head)->next;
    *head = clause;
}

// Works like access_clause_append and keeps rules in configuration order. The list takes
// ownership, and access_rules_free releases it.
void access_rule_append(AccessRule **head, AccessRule *rule)
{
    while (*head)
        head = &(*head)->next;
    *head = rule;
}
