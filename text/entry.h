// Directory entries in memory (Entry, Attribute), their text form as the
// entry store holds it (str2entry, entry_to_text), and the attribute list
// operations.
#pragma once

#include <stdint.h>

#include "support/alloc.h"

// One attribute; a member of its entry's singly linked list.
typedef struct Attribute {
    char *attr_type;          // lower-cased copy of the first spelling met
    BerValue **attr_values;   // null-terminated, owned
    int32_t attr_syntax;      // syntax_of(type) when made
    struct Attribute *attr_next;
} Attribute;

// One entry. Allocated zeroed; owns its DN and attributes.
typedef struct Entry {
    char *dn_text;            // as it appeared in the text, not normalized
    Attribute *attribute_list;
    uint32_t entry_id;        // 0 until set
    uint8_t cache_state;      // entry-cache state (values belong to the cache)
    int32_t ref_count;        // entry-cache references held
    struct Entry *lru_older;  // entry-cache recency list, toward the oldest
    struct Entry *lru_newer;  // toward the newest
} Entry;

enum {
    ENTRY_TEXT_STEP = 512,    // the shared entry_to_text buffer grows in these steps
};

/* API */
// Parses an entry text (optional id line, then LDIF lines) in place; a new
// Entry, or null when the text has no "dn" line.
Entry *str2entry(char *text);
// Text form of e in the process-wide buffer (valid until the next call;
// hold entry_text_lock); *length gets its length without the NUL.
char *entry_to_text(Entry *e, int *length, int with_id);
// Frees the DN, every attribute and the entry; null accepted.
void entry_destroy(Entry *e);
// Appends n values to e's attribute of this type (made if missing). *count
// is the number of values in the attribute so far and is updated; *capacity
// and *link are hints kept across one run of a type (0 and null to start).
// Returns 0.
int attr_merge(Entry *e, const char *type, BerValue **values, int *count,
               int n, int *capacity, Attribute ***link);
// Appends copies of the non-empty values (null-terminated) to the attribute
// of this type, made if missing. Returns 0.
int attr_add_values(Entry *e, const char *type, BerValue **values);
// Attribute of the list whose type equals type ignoring ASCII case, or null.
Attribute *attr_lookup(Attribute *first, const char *type);
// Removes and destroys the attribute of this type: 0, or 1 when none.
int attr_remove(Attribute **first, const char *type);
// Frees the type, the values and the record; null accepted.
void attr_destroy(Attribute *a);
// ASCII upper-case letters made lower case in place; returns text.
char *ascii_lower(char *text);
// *first = text; cuts text at the first c and sets *rest after it, or null.
void split_at_char(char *text, int c, char **first, char **rest);
