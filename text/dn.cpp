// Distinguished names as text. dn_normalize is a one-pass state machine that
// rewrites the DN in place (the output never outgrows the input); the parent
// of a DN is the text after its first unquoted, unescaped separator.
#include "text/dn.h"

#include <string.h>
#include <strings.h>

#include "config/backend.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/trace.h"

// Rewrites distinguished names into one canonical spelling and cuts them up by plain text scans,
// without building a parsed form. The normalizer walks these states with a read and a write
// pointer in the same buffer, going from type to value at '=' and back to type at a separator. The
// parent lookup keeps its own quote and escape tracking, so it does not need normalized text.
// Rewrites happen in the caller's buffer, while a parent is a new heap string that the caller
// frees.
typedef enum {
    BEFORE_TYPE,
    IN_TYPE,
    AFTER_TYPE,
    BEFORE_VALUE,
    IN_VALUE,
    IN_QUOTED_VALUE,
    AFTER_QUOTED_VALUE,
} DnState;

static int dn_blank(char c)
{
    return c == ' ' || c == '\n';
}

static int dn_separator(char c)
{
    return c == ',' || c == ';' || c == '+';
}

char *dn_normalize(char *dn)
{
    if (dn == NULL)
        return NULL;
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> dn_normalize \"%s\"\n", dn);
    DnState state = BEFORE_TYPE;
    char *w = dn;
    char prev = '\0';   // the input character before the current one
    for (char *r = dn; *r; r++) {
        char c = *r;
        // Must be worked out before prev takes the current character, or a backslash would count
        // as escaping itself.
        int escaped = prev == '\\';
        prev = c;
        switch (state) {
        case BEFORE_TYPE:
            if (!dn_blank(c)) {
                *w++ = c;
                state = IN_TYPE;
            }
            break;
        case IN_TYPE:
        case AFTER_TYPE:
            if (c == '=') {
                *w++ = c;
                state = BEFORE_VALUE;
            } else if (dn_blank(c)) {
                state = AFTER_TYPE;
            } else {
                *w++ = c;
            }
            break;
        case BEFORE_VALUE:
            if (c == '"') {
                *w++ = c;
                state = IN_QUOTED_VALUE;
            } else if (!dn_blank(c)) {
                *w++ = c;
                state = IN_VALUE;
            }
            break;
        case IN_VALUE:
            if (!escaped && dn_separator(c)) {
                // Blanks inside a value are copied as they come and turn out to be trailing only
                // here: for "a b , o" the output holds "a b " and backs up to "a b". Blanks at the
                // end of the text stay, as no separator follows.
                while (w > dn && dn_blank(w[-1]))
                    w--;
                *w++ = c == '+' ? '+' : ',';
                state = BEFORE_TYPE;
            } else if (escaped && !(c == '\\' || c == '"' || dn_separator(c))) {
                w[-1] = c;   // the backslash was written just before
            } else {
                *w++ = c;
            }
            break;
        case IN_QUOTED_VALUE:
            if (!escaped && c == '"') {
                *w++ = c;
                state = AFTER_QUOTED_VALUE;
            } else if (escaped && c != '\\' && c != '"') {
                w[-1] = c;
            } else {
                *w++ = c;
            }
            break;
        case AFTER_QUOTED_VALUE:
            if (dn_separator(c)) {
                *w++ = c;
                state = BEFORE_TYPE;
            }
            break;
        }
    }
    *w = '\0';
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= dn_normalize \"%s\"\n", dn);
    return dn;
}

char *ascii_upper(char *text)
{
    for (char *p = text; *p; p++)
        if (*p >= 'a' && *p <= 'z')
            *p = (char)(*p - 'a' + 'A');
    return text;
}

char *dn_normalize_upper(char *dn)
{
    return ascii_upper(dn_normalize(dn));
}

static char *heap_copy(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = (char *)checked_malloc(n);
    memcpy(copy, text, n);
    return copy;
}

char *dn_get_parent(Backend *be, const char *dn)
{
    if (dn == NULL || *dn == '\0')
        return NULL;
    if (be != NULL && backend_has_suffix(be, dn))
        return NULL;
    // Without '=' the parent is what follows the first '@', or the first '.' when there is no '@';
    // an empty tail counts as none.
    if (!dn_has_equals(dn)) {
        const char *at = strchr(dn, '@');
        if (at == NULL)
            at = strchr(dn, '.');
        if (at == NULL || at[1] == '\0')
            return NULL;
        return heap_copy(at + 1);
    }
    int quoted = 0;
    for (const char *p = dn; *p; p++) {
        if (*p == '\\') {
            // Skips the escaped character, so an escaped quote or comma has no effect; the test
            // keeps the loop from stepping over the terminator.
            if (p[1] != '\0')
                p++;
        } else if (*p == '"') {
            quoted = !quoted;
        } else if (!quoted && (*p == ',' || *p == ';')) {
            return heap_copy(p + 1);
        }
    }
    return NULL;
}

int dn_ends_with(const char *dn, const char *suffix)
{
    if (dn == NULL)
        return 0;
    size_t dlen = strlen(dn), slen = strlen(suffix);
    // The lengths are unsigned, so the subtraction below would wrap for a suffix longer than dn.
    if (dlen < slen)
        return 0;
    return strcasecmp(dn + dlen - slen, suffix) == 0;
}

int dn_has_equals(const char *dn)
{
    return strchr(dn, '=') != NULL;
}
