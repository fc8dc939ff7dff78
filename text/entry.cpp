// Entries in memory and their text form. str2entry parses an entry text in
// place (runs of one type merged through hints, so many values of one type
// cost linear time); entry_to_text writes into one process-wide buffer.
#include "text/entry.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/syntax.h"
#include "support/debug.h"
#include "support/trace.h"
#include "text/ldif.h"

enum {
    ID_LINE_MAX = 12,     // "4294967295\n" and the NUL snprintf adds
};

static char *heap_copy(const char *text)
{
    size_t n = strlen(text) + 1;
    char *copy = (char *)checked_malloc(n);
    memcpy(copy, text, n);
    return copy;
}

char *ascii_lower(char *text)
{
    for (char *p = text; *p; p++)
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p - 'A' + 'a');
    return text;
}

// Address of the link leading to the attribute of this type, or of the null
// link at the end of the list.
static Attribute **find_link(Attribute **link, const char *type)
{
    while (*link && strcasecmp((*link)->attr_type, type) != 0)
        link = &(*link)->attr_next;
    return link;
}

static Attribute *attr_new(const char *type)
{
    Attribute *a = (Attribute *)checked_calloc(1, sizeof *a);
    a->attr_type = ascii_lower(heap_copy(type));
    a->attr_syntax = syntax_of(type);
    return a;
}

static int count_values(BerValue **values)
{
    int n = 0;
    while (values && values[n])
        n++;
    return n;
}

int attr_merge(Entry *e, const char *type, BerValue **values, int *count,
               int n, int *capacity, Attribute ***link)
{
    if (*link == NULL)
        *link = find_link(&e->attribute_list, type);
    Attribute **l = *link;
    if (*l == NULL)
        *l = attr_new(type);
    else if (*count == 0 && *capacity == 0)
        *count = count_values((*l)->attr_values);

    // Values of length 0 are never stored; leave them out here so that the
    // count stays the number of values in the array.
    BerValue *one[2];
    BerValue **added = values;
    int kept = 0;
    for (int i = 0; i < n; i++)
        if (values[i]->value_length > 0)
            kept++;
    if (kept == 0)
        return 0;
    if (kept < n) {
        added = kept == 1 ? one : (BerValue **)checked_malloc((kept + 1) * sizeof *added);
        int k = 0;
        for (int i = 0; i < n; i++)
            if (values[i]->value_length > 0)
                added[k++] = values[i];
        added[k] = NULL;
    }
    values_append(&(*l)->attr_values, added, *count, kept, capacity);
    *count += kept;
    if (added != values && added != one)
        free(added);
    return 0;
}

int attr_add_values(Entry *e, const char *type, BerValue **values)
{
    Attribute **l = find_link(&e->attribute_list, type);
    if (*l == NULL)
        *l = attr_new(type);
    values_merge(&(*l)->attr_values, values);
    return 0;
}

Attribute *attr_lookup(Attribute *first, const char *type)
{
    return *find_link(&first, type);
}

int attr_remove(Attribute **first, const char *type)
{
    Attribute **l = find_link(first, type);
    if (*l == NULL)
        return 1;
    Attribute *a = *l;
    *l = a->attr_next;
    attr_destroy(a);
    return 0;
}

void attr_destroy(Attribute *a)
{
    if (a == NULL)
        return;
    free(a->attr_type);
    if (a->attr_values)
        ber_bvecfree(a->attr_values);
    free(a);
}

void entry_destroy(Entry *e)
{
    if (e == NULL)
        return;
    free(e->dn_text);
    Attribute *a = e->attribute_list;
    while (a) {
        Attribute *next = a->attr_next;
        attr_destroy(a);
        a = next;
    }
    free(e);
}

Entry *str2entry(char *text)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> str2entry\n");
    if (text == NULL)
        return NULL;
    Entry *e = (Entry *)checked_calloc(1, sizeof *e);
    char *cursor = text;
    if (text[0] >= '0' && text[0] <= '9') {
        e->entry_id = (uint32_t)strtoul(text, NULL, 10);
        next_ldif_line(&cursor);
    }

    const char *run_type = NULL;
    int run_count = 0;
    int capacity = 0;
    Attribute **link = NULL;
    char *line;
    while ((line = next_ldif_line(&cursor)) != NULL) {
        char *type, *value;
        int length;
        if (parse_line(line, &type, &value, &length) != 0) {
            if (debug_level & DEBUG_DETAIL)
                trace_write("<= str2entry NULL (parse_line)\n");
            continue;
        }
        if (run_type == NULL || strcasecmp(type, run_type) != 0) {
            run_type = type;
            run_count = 0;
            capacity = 0;
            link = NULL;
        }
        if (strcasecmp(type, "dn") == 0) {
            if (e->dn_text == NULL)
                e->dn_text = heap_copy(value);
            else if (debug_level & DEBUG_ANY)
                trace_write("str2entry: entry %d has multiple dns \"%s\" and \"%s\" (second ignored)\n",
                            (int)e->entry_id, e->dn_text, value);
            continue;
        }
        BerValue bv = {(unsigned int)length, value};
        BerValue *vals[2] = {&bv, NULL};
        attr_merge(e, type, vals, &run_count, 1, &capacity, &link);
    }

    if (e->dn_text == NULL) {
        if (debug_level & DEBUG_ANY)
            trace_write("str2entry: entry %d has no dn\n", (int)e->entry_id);
        entry_destroy(e);
        return NULL;
    }
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= str2entry 0x%x\n", (unsigned)(uintptr_t)e);
    return e;
}

// The shared output buffer of entry_to_text; never freed.
static char *text_buffer;
static size_t text_capacity;

// Room for k more bytes after used, in whole 512-byte steps, grown at once.
static void make_room(size_t used, size_t k)
{
    if (text_capacity - used >= k)
        return;
    size_t need = used + k;
    text_capacity += (need - text_capacity + ENTRY_TEXT_STEP - 1) / ENTRY_TEXT_STEP * ENTRY_TEXT_STEP;
    text_buffer = (char *)checked_realloc(text_buffer, text_capacity);
}

// Room is reserved from the exact size of each line, so no value length or
// fold position can run past the buffer.
char *entry_to_text(Entry *e, int *length, int with_id)
{
    size_t used = 0;
    make_room(used, 1);
    if (with_id) {
        make_room(used, ID_LINE_MAX);
        used += (size_t)snprintf(text_buffer + used, ID_LINE_MAX, "%ld\n", (long)e->entry_id);
    }
    if (e->dn_text) {
        int dlen = (int)strlen(e->dn_text);
        make_room(used, ldif_line_size("dn", e->dn_text, dlen));
        char *cursor = text_buffer + used;
        put_ldif_line(&cursor, "dn", e->dn_text, dlen);
        used = (size_t)(cursor - text_buffer);
    }
    for (Attribute *a = e->attribute_list; a; a = a->attr_next) {
        for (BerValue **v = a->attr_values; v && *v; v++) {
            int vlen = (int)(*v)->value_length;
            make_room(used, ldif_line_size(a->attr_type, (*v)->value_bytes, vlen));
            char *cursor = text_buffer + used;
            put_ldif_line(&cursor, a->attr_type, (*v)->value_bytes, vlen);
            used = (size_t)(cursor - text_buffer);
        }
    }
    make_room(used, 1);
    text_buffer[used] = '\0';
    *length = (int)used;
    return text_buffer;
}

void split_at_char(char *text, int c, char **first, char **rest)
{
    *first = text;
    char *p = strchr(text, c);
    if (p == NULL || c == '\0') {
        *rest = NULL;
        return;
    }
    *p = '\0';
    *rest = p + 1;
}
