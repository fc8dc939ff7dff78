// Filter text parser: recursive descent over the text form of a filter. The
// text is cut in place with end-of-text bytes that are put back before each
// function returns, so the caller's text is unchanged afterwards. Nesting
// deeper than FILTER_MAX_DEPTH is refused so that hostile text cannot
// exhaust the stack.
#include "config/filter.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "support/debug.h"
#include "support/strhelp.h"
#include "support/trace.h"

// Nesting of str2filter calls on this thread.
static thread_local int filter_depth;

// The do/while wrapper makes the macro a single statement, so it can stand before an else, and the
// arguments are evaluated only when the filter debugging bit is set.
#define FILTER_TRACE(...)                  \
    do {                                   \
        if (debug_level & DEBUG_FILTER)    \
            trace_write(__VA_ARGS__);      \
    } while (0)

// Text without a leading parenthesis goes to str2simple as one item. Otherwise the matching
// parenthesis is cut off, the character after the opening one picks the kind, and str2list calls
// back here for each sub-filter.
Filter *str2filter(char *text)
{
    FILTER_TRACE("str2filter \"%s\"\n", text ? text : "");
    if (text == nullptr || *text == '\0')
        return nullptr;
    if (*text != '(') {
        FILTER_TRACE("str2filter: default\n");
        return str2simple(text);
    }
    // The bound is tested before the counter is raised or the text cut, so a refusal has nothing
    // to undo. Only parenthesised filters count towards it.
    if (filter_depth >= FILTER_MAX_DEPTH)
        return nullptr;
    char *end = filter_close_paren(text);
    if (end == nullptr)
        return nullptr;
    // No return may be placed between here and the decrement below, or the thread would keep a
    // raised depth and later parses would be refused too early.
    filter_depth++;

    *end = '\0';
    Filter *f;
    switch (text[1]) {
    case '!':
        FILTER_TRACE("put_filter: NOT\n");
        f = str2list(text + 2, FILTER_NOT);
        break;
    case '&':
        FILTER_TRACE("str2filter: AND\n");
        f = str2list(text + 2, FILTER_AND);
        break;
    case '|':
        FILTER_TRACE("put_filter: OR\n");
        f = str2list(text + 2, FILTER_OR);
        break;
    // For "()" the cut leaves text[1] as the end-of-text byte, so str2simple gets an empty text,
    // finds no "=" and the result is null.
    default:
        FILTER_TRACE("str2filter: simple\n");
        f = str2simple(text + 1);
        break;
    }
    *end = ')';

    filter_depth--;
    return f;
}

// The depth is tested after every character, so a text that does not start with "(" returns its
// own first position.
char *filter_close_paren(char *text)
{
    int depth = 0;
    int escaped = 0;
    for (char *p = text; *p; p++) {
        if (!escaped) {
            if (*p == '(')
                depth++;
            else if (*p == ')')
                depth--;
        }
        if (depth == 0)
            return p;
        // A backslash that is itself escaped does not escape the next character: after two
        // backslashes a parenthesis counts again.
        escaped = *p == '\\' && !escaped;
    }
    return nullptr;
}

Filter *str2list(char *text, int choice)
{
    FILTER_TRACE("str2list \"%s\"\n", text);
    Filter *f = (Filter *)checked_calloc(1, sizeof(Filter));
    f->choice = choice;
    // The tail points at the link to fill next, so sub-filters keep their text order and the first
    // needs no special case.
    Filter **tail = &f->operands.list;

    char *p = text;
    for (;;) {
        while (*p && isspace((unsigned char)*p))
            p++;
        if (*p == '\0')
            break;
        char *end = filter_close_paren(p);
        if (end == nullptr) {
            // Sub-filters parsed so far are already linked into f, so freeing f releases them too.
            filter_free(f);
            return nullptr;
        }
        // The byte after the closing parenthesis is cut so that str2filter sees one sub-filter
        // only. It is kept because it may be the next "(" or the end of text, which also ends the
        // loop below.
        char saved = end[1];
        end[1] = '\0';
        Filter *sub = str2filter(p);
        end[1] = saved;
        if (sub == nullptr) {
            filter_free(f);
            return nullptr;
        }
        *tail = sub;
        tail = &sub->next;
        if (saved == '\0')
            break;
        p = end + 1;
    }
    return f;
}

// The first "=" divides the item, so "a=b=c" has type "a" and value "b=c". Spaces and backslashes
// are copied as they stand.
Filter *str2simple(char *text)
{
    FILTER_TRACE("str2simple \"%s\"\n", text);
    char *equals = strchr(text, '=');
    if (equals == nullptr)
        return nullptr;
    char *value = equals + 1;
    *equals = '\0';

    Filter *f = (Filter *)checked_calloc(1, sizeof(Filter));
    // An "=" at the very start has no operator character before it.
    char *op = equals > text ? equals - 1 : nullptr;
    // For "age>=21" the operator character is ">", and it is overwritten so that the type copied
    // below is "age" and not "age>".
    char op_char = op ? *op : '\0';
    switch (op_char) {
    case '<':
        f->choice = FILTER_LE;
        *op = '\0';
        break;
    case '>':
        f->choice = FILTER_GE;
        *op = '\0';
        break;
    case '~':
        f->choice = FILTER_APPROX;
        *op = '\0';
        break;
    default:
        // No operator was cut here, so null keeps the restoring code below from writing one back.
        // Stars are looked at only in this branch: "age>=2*" keeps its star as part of the value.
        op = nullptr;
        if (strchr(value, '*') == nullptr) {
            f->choice = FILTER_EQUALITY;
        } else if (strcmp(value, "*") == 0) {
            f->choice = FILTER_PRESENT;
        } else {
            f->choice = FILTER_SUBSTRINGS;
            f->operands.sub.sub_type = string_copy(text);
            str2subvals(value, f);
            *equals = '=';
            return f;
        }
        break;
    }

    if (f->choice == FILTER_PRESENT) {
        f->operands.type = string_copy(text);
    } else {
        f->operands.ava.ava_type = string_copy(text);
        f->operands.ava.ava_value.value_bytes = string_copy(value);
        f->operands.ava.ava_value.value_length = (unsigned int)strlen(value);
    }
    if (op)
        *op = op_char;
    *equals = '=';
    return f;
}

// For "a*b*c" the loop stores "a" as initial, "b" as a middle piece and "c" as final. A trailing
// star leaves an empty rest, which ends the loop with sub_final still null from the zeroed record.
int str2subvals(char *value, Filter *f)
{
    FILTER_TRACE("str2subvals \"%s\"\n", value);
    SubstringsAssertion *sub = &f->operands.sub;
    int first = 1;
    char *piece = value;
    while (piece && *piece) {
        char *star = strchr(piece, '*');
        if (star)
            *star = '\0';
        if (first)
            sub->sub_initial = string_copy(piece);
        else if (star == nullptr)
            sub->sub_final = string_copy(piece);
        else
            strarray_add(&sub->sub_any, string_copy(piece));
        first = 0;
        if (star) {
            *star = '*';
            piece = star + 1;
        } else {
            piece = nullptr;
        }
    }
    return 0;
}

void ava_release(Ava *ava, int also_record)
{
    free(ava->ava_type);
    free(ava->ava_value.value_bytes);
    if (also_record)
        free(ava);
}

// Siblings are freed in a loop and only nesting recurses, so the stack depth follows the
// parenthesis depth and not the list length.
void filter_free(Filter *f)
{
    if (f == nullptr)
        return;
    switch (f->choice) {
    case FILTER_PRESENT:
        free(f->operands.type);
        break;
    case FILTER_AND:
    case FILTER_OR:
    case FILTER_NOT: {
        Filter *sub = f->operands.list;
        while (sub) {
            // The link is read first because the call frees the record holding it.
            Filter *next = sub->next;
            filter_free(sub);
            sub = next;
        }
        break;
    }
    case FILTER_EQUALITY:
    case FILTER_GE:
    case FILTER_LE:
    case FILTER_APPROX:
        // The assertion is embedded in the filter record, so only its texts are released here; the
        // record goes with f below.
        ava_release(&f->operands.ava, 0);
        break;
    case FILTER_SUBSTRINGS:
        free(f->operands.sub.sub_type);
        free(f->operands.sub.sub_initial);
        strarray_free(f->operands.sub.sub_any);
        free(f->operands.sub.sub_final);
        break;
    default:
        if (debug_level & DEBUG_ANY)
            trace_write("unknown filter type %d\n", f->choice);
        break;
    }
    free(f);
}
