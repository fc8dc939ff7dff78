// Attribute syntaxes: the "attribute" directive fills one program-wide tree
// of declarations keyed by first name; lookups also find aliases. Values are
// normalized in place and compared under a syntax.
#include "config/syntax.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/debug.h"
#include "support/strarray.h"
#include "support/trace.h"
#include "text/dn.h"

// Keeps attribute declarations in one tree and compares attribute values by the rules of their
// syntax. syntax_directive checks a line, builds a declaration and offers it to the tree, which
// syntax_of later searches by key and then by alias. compare_values optionally works on normalized
// copies and picks its comparison from the syntax; find_value applies it along an array. The two
// array helpers grow null-terminated arrays with copies of non-empty values.
TreeNode *syntax_table = nullptr;

typedef struct SyntaxKeyword {
    const char *word;
    int syntax;
} SyntaxKeyword;

// Tried in this order.
static const SyntaxKeyword syntax_keywords[] = {
    {"caseignorestring", SYNTAX_CIS},
    {"cis", SYNTAX_CIS},
    {"telephone", SYNTAX_TEL | SYNTAX_CIS},
    {"tel", SYNTAX_TEL | SYNTAX_CIS},
    {"dn", SYNTAX_DN | SYNTAX_CIS},
    {"caseexactstring", SYNTAX_CES},
    {"ces", SYNTAX_CES},
    {"binary", SYNTAX_BIN},
    {"bin", SYNTAX_BIN},
};

// Must order names exactly as decl_name_cmp does, or lookups would descend into a different branch
// than the insertion did.
static int decl_cmp(const void *added, const void *item)
{
    return strcasecmp(((const AttributeSyntax *)added)->names[0],
                      ((const AttributeSyntax *)item)->names[0]);
}

static int decl_name_cmp(const void *name, const void *item)
{
    return strcasecmp((const char *)name, ((const AttributeSyntax *)item)->names[0]);
}

// Reports only match (0) or no match (1), not an order, so it suits the linear walk but cannot
// steer a descent through the tree.
static int decl_lists_name(const void *name, const void *item)
{
    const AttributeSyntax *decl = (const AttributeSyntax *)item;
    return strarray_contains(decl->names, (const char *)name) ? 0 : 1;
}

// The result comes back through tree_insert: 1 for a repeat with the same syntax, which the
// directive drops silently, and -1 for a conflicting syntax, which it traces. With sx_cn stored as
// cis, "SX_CN ces" gives -1.
static int decl_duplicate(void *old_item, void *new_item)
{
    return ((AttributeSyntax *)old_item)->syntax == ((AttributeSyntax *)new_item)->syntax ? 1 : -1;
}

void syntax_directive(const char *source, int line, int count, char **words)
{
    // The count covers the names and the syntax word. A single word would be taken as the syntax
    // and leave no names[0], which the tree comparisons dereference.
    if (count < 2) {
        if (debug_level & DEBUG_ANY)
            trace_write("%s: line %d: missing name in \"attribute <name>+ <syntax>\" (ignored)\n",
                        source, line);
        return;
    }
    AttributeSyntax *decl = (AttributeSyntax *)checked_calloc(1, sizeof(AttributeSyntax));
    const char *keyword = words[count - 1];
    const SyntaxKeyword *match = nullptr;
    for (const SyntaxKeyword &k : syntax_keywords)
        if (strcasecmp(k.word, keyword) == 0) {
            match = &k;
            break;
        }
    if (match == nullptr) {
        if (debug_level & DEBUG_ANY) {
            trace_write("%s: line %d: unknown syntax \"%s\" in attribute line (ignored)\n",
                        source, line, keyword);
            trace_write("possible syntaxes are \"cis\", \"ces\", \"tel\", \"dn\", or \"bin\"\n");
        }
        // The names are not built yet at this point, so freeing the struct alone is enough.
        free(decl);
        return;
    }
    decl->syntax = match->syntax;

    // The words of a line are not null-terminated before the keyword, so
    // build the names from the first count - 1 of them.
    char *last = words[count - 1];
    words[count - 1] = nullptr;
    decl->names = strarray_dup(words);
    // Puts the keyword back so the caller's array is unchanged. From "sx_cn sx_commonname CIS" the
    // copy holds the two names.
    words[count - 1] = last;

    // On 0 the tree keeps the declaration. On other results it is still owned here and is released
    // below, along with its aliases.
    int rc = tree_insert(&syntax_table, decl, decl_cmp, decl_duplicate);
    if (rc == 0)
        return;
    if (rc != 1 && (debug_level & DEBUG_DETAIL))
        trace_write("%s: line %d: duplicate attribute\n", source, line);
    syntax_decl_release(decl);
}

int syntax_of(const char *name)
{
    // Keys win over aliases: the walk through the tree runs only when no first name matches, so a
    // name that is one declaration's key and another's alias gets the syntax of the key.
    AttributeSyntax *decl = (AttributeSyntax *)tree_find(syntax_table, name, decl_name_cmp);
    if (decl == nullptr)
        decl = (AttributeSyntax *)tree_find_linear(syntax_table, name, decl_lists_name);
    return decl != nullptr ? decl->syntax : DEFAULT_SYNTAX;
}

int syntax_decl_release(AttributeSyntax *decl)
{
    if (decl == nullptr)
        return 0;
    strarray_free(decl->names);
    free(decl);
    return 0;
}

void normalize_value(char *text, int syntax)
{
    // Case-exact and binary values lack this bit and stay as they are.
    if (!(syntax & SYNTAX_CIS))
        return;
    if (syntax & SYNTAX_DN) {
        dn_normalize_upper(text);
        return;
    }
    // The write position never passes the read position, so a byte is read before it can be
    // overwritten. Under the telephone syntax "555 - 1234" shrinks to "5551234". Only a to z
    // change, so the bytes of a UTF-8 sequence are kept.
    char *out = text;
    for (const char *in = text; *in != '\0'; in++) {
        unsigned char c = (unsigned char)*in;
        if ((syntax & SYNTAX_TEL) && (c == ' ' || c == '-'))
            continue;
        if (c >= 'a' && c <= 'z')
            c = (unsigned char)(c - 'a' + 'A');
        *out++ = (char)c;
    }
    *out = '\0';
}

// Works on ASCII letters whatever the locale, and on unsigned bytes, so 0xE9 ranks above 'a'
// instead of turning negative.
static int lower_byte(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
}

static int compare_nocase(const char *a, const char *b)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    // Testing p for the end is enough: if q ends first, its 0 differs from p's byte and the loop
    // stops. For "smith" and "SMITHS" the result is 0 - 's', which is negative.
    while (*p != '\0' && lower_byte(*p) == lower_byte(*q)) {
        p++;
        q++;
    }
    return lower_byte(*p) - lower_byte(*q);
}

static int compare_bytes(const char *a, const char *b, size_t n)
{
    int rc = memcmp(a, b, n);
    return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
}

// A normalized copy of v, or v itself when the copy cannot be made.
static BerValue *normalized_copy(BerValue *v, int syntax)
{
    BerValue *copy = ber_bvdup(v);
    if (copy == nullptr)
        return nullptr;
    normalize_value(copy->value_bytes, syntax);
    return copy;
}

int compare_values(BerValue *a, BerValue *b, int syntax, int flags)
{
    // Normalization rewrites in place, so it runs on copies and leaves the arguments alone. A null
    // copy, whether not requested or not obtained, makes the comparison use the original value.
    BerValue *na = (flags & NORMALIZE_A) ? normalized_copy(a, syntax) : nullptr;
    BerValue *nb = (flags & NORMALIZE_B) ? normalized_copy(b, syntax) : nullptr;
    BerValue *x = na != nullptr ? na : a;
    BerValue *y = nb != nullptr ? nb : b;

    int rc;
    // Switches on the whole value, not on single bits: plain case-ignore, telephone (9) and
    // distinguished name (17) values all reach the default branch.
    switch (syntax) {
    case SYNTAX_CES: {
        int c = strcmp(x->value_bytes, y->value_bytes);
        rc = c < 0 ? -1 : (c > 0 ? 1 : 0);
        break;
    }
    case SYNTAX_BIN: {
        // Only the common length is compared, so "abc" and "abcd" give 0, while "abd" against
        // "abcd" is decided at the third byte.
        size_t n = x->value_length < y->value_length ? x->value_length : y->value_length;
        rc = compare_bytes(x->value_bytes, y->value_bytes, n);
        break;
    }
    default:
        rc = compare_nocase(x->value_bytes, y->value_bytes);
        break;
    }
    ber_bvfree(na);
    ber_bvfree(nb);
    return rc;
}

int find_value(BerValue **values, BerValue *v, int syntax, int flags)
{
    if (values == nullptr)
        return 1;
    // Entries are passed as a and v as b, so NORMALIZE_A governs the entries and NORMALIZE_B
    // governs v, which is then copied and normalized anew for each entry visited.
    for (BerValue **p = values; *p != nullptr; p++)
        if (compare_values(*p, v, syntax, flags) == 0)
            return 0;
    return 1;
}

int values_append(BerValue ***values, BerValue **added, int have, int n, int *capacity)
{
    // Doubling would never leave 0. The extra slot in the loop condition is for the closing null:
    // have 2 and n 1 need 4 pointers.
    if (*capacity == 0)
        *capacity = 1;
    while (*capacity < have + n + 1)
        *capacity *= 2;
    *values = (BerValue **)checked_realloc(*values, *capacity * sizeof(BerValue *));
    // Values of length 0 are not copied. The caller counts a position for
    // each value it passes, so earlier skips leave null positions just below
    // `have`: write over them, and null-fill up to have + n, so the array
    // holds no gap and no undefined entry.
    int at = have;
    // Example: "Xy" was stored at 0, then an empty value was skipped, and have is now 2. Slot 1 is
    // null, so at drops to 1 and the next value lands right behind "Xy".
    while (at > 0 && (*values)[at - 1] == nullptr)
        at--;
    for (int i = 0; i < n; i++)
        if (added[i]->value_length != 0)
            (*values)[at++] = ber_bvdup(added[i]);
    while (at <= have + n)
        (*values)[at++] = nullptr;
    return 0;
}

int values_merge(BerValue ***values, BerValue **added)
{
    // The count includes empty values, so the new array may be larger than what gets filled. The
    // added array itself must not be null, whereas *values may be.
    int k = 0, j = 0;
    while (added[k] != nullptr)
        k++;
    if (*values != nullptr)
        while ((*values)[j] != nullptr)
            j++;
    *values = (BerValue **)checked_realloc(*values, (j + k + 1) * sizeof(BerValue *));
    for (int i = 0; i < k; i++)
        if (added[i]->value_length != 0)
            (*values)[j++] = ber_bvdup(added[i]);
    (*values)[j] = nullptr;
    return 0;
}
