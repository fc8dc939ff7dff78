// Attribute syntaxes: the "attribute" directive and its program-wide table,
// the syntax of an attribute type, and normalization and comparison of
// values under a syntax, with the value-array helpers of the entry code.
#pragma once

#include "support/alloc.h"
#include "support/avl.h"

// Syntax bits; the values in use are 1, 2, 4, 9 and 17.
enum {
    SYNTAX_CIS = 1,     // case-ignore
    SYNTAX_CES = 2,     // case-exact
    SYNTAX_BIN = 4,     // binary
    SYNTAX_TEL = 8,     // telephone, only with SYNTAX_CIS
    SYNTAX_DN = 16,     // distinguished name, only with SYNTAX_CIS
    DEFAULT_SYNTAX = SYNTAX_CIS,
};

// Flags of compare_values: compare normalized copies.
enum {
    NORMALIZE_A = 1,
    NORMALIZE_B = 2,
};

// One declaration of the table.
typedef struct AttributeSyntax {
    char **names;       // string array; names[0] is the key, the rest aliases
    int syntax;
} AttributeSyntax;

// Tree of AttributeSyntax ordered by first name ignoring ASCII case.
extern TreeNode *syntax_table;

/* API */
// Handles one "attribute" line: words are the names then the syntax keyword.
void syntax_directive(const char *source, int line, int count, char **words);
// Syntax of a type: its declaration (key or alias), else DEFAULT_SYNTAX.
int syntax_of(const char *name);
// Frees a declaration; null accepted. Returns 0.
int syntax_decl_release(AttributeSyntax *decl);
// Rewrites a NUL-terminated value in place under the syntax.
void normalize_value(char *text, int syntax);
// Negative, 0 or positive; flags NORMALIZE_A / NORMALIZE_B.
int compare_values(BerValue *a, BerValue *b, int syntax, int flags);
// 0 when an entry of values (null-terminated, may be null) equals v, else 1.
int find_value(BerValue **values, BerValue *v, int syntax, int flags);
// Copies the n values of added behind the first have entries of *values,
// growing *values to *capacity pointers; values of length 0 are left out.
// Always 0.
int values_append(BerValue ***values, BerValue **added, int have, int n,
                  int *capacity);
// Appends copies of the non-empty values of the null-terminated added.
// Always 0.
int values_merge(BerValue ***values, BerValue **added);
