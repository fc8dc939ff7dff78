// Filter text parser: turns the text form of a search filter, such as
// (&(objectclass=person)(cn=Ba*)), into a tree of Filter records, and frees
// such trees. The choice codes are the context tags of the protocol's
// Filter type, so the tree can be encoded and evaluated as it stands.
#pragma once

#include "support/alloc.h"
#include "support/strarray.h"

enum {
    FILTER_AND = 0xa0,
    FILTER_OR = 0xa1,
    FILTER_NOT = 0xa2,
    FILTER_EQUALITY = 0xa3,
    FILTER_SUBSTRINGS = 0xa4,
    FILTER_GE = 0xa5,
    FILTER_LE = 0xa6,
    FILTER_PRESENT = 0x87,
    FILTER_APPROX = 0xa8,
    FILTER_MAX_DEPTH = 256,   // deepest nesting of parentheses accepted
};

// An attribute-value assertion; value bytes end with a zero byte that the
// length does not count.
typedef struct Ava {
    char *ava_type;
    BerValue ava_value;
} Ava;

// Operands of a substrings filter.
typedef struct SubstringsAssertion {
    char *sub_type;
    char *sub_initial;        // "" when the value begins with "*"; null never
    StrArray sub_any;         // null when there is no middle piece
    char *sub_final;          // null when the value ends with "*"
} SubstringsAssertion;

typedef struct Filter {
    int choice;               // FILTER_*
    union {
        struct Filter *list;  // and, or, not: first sub-filter
        Ava ava;              // equality, ge, le, approx
        SubstringsAssertion sub;
        char *type;           // present
    } operands;
    struct Filter *next;      // next sibling in a list
} Filter;

/* API */
// Parses a filter text (changed during the call, restored after); null when
// malformed. Text after the first complete filter is ignored.
Filter *str2filter(char *text);
// A filter of the given and/or/not choice over the parenthesised filters of
// text; null when one of them fails.
Filter *str2list(char *text, int choice);
// A filter for one item attr<op>value; null without "=".
Filter *str2simple(char *text);
// Fills the initial, any and final pieces of f from value; 0.
int str2subvals(char *value, Filter *f);
// Position of the parenthesis closing the one at text[0], or null.
char *filter_close_paren(char *text);
// Frees a tree; null accepted.
void filter_free(Filter *f);
// Frees the type and value bytes of ava, and ava itself when also_record.
void ava_release(Ava *ava, int also_record);
