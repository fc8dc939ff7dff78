// Attribute index files: the keys made from the values of an attribute
// (presence, equality, approximate, substring), their insertion into the
// type's ".dbb" file and the read of one key's ID list. The key generation
// is a pure function so that it can run without a database.
#pragma once

#include <cstddef>

#include "store/ldbm.h"

struct Backend;
struct Entry;
struct BerValue;
struct IdList;

enum {
    INDEX_BUFFER_SIZE = 512,    // stack buffer of value copies and keys
};

// Operation codes of an attribute change.
enum {
    CHANGE_ADD = 0,
    CHANGE_DELETE = 1,
    CHANGE_REPLACE = 2,
    CHANGE_BVALUES = 0x80,      // flag bit, ignored here
};

// One change of a modify operation, in a singly linked list.
typedef struct AttrChange {
    int change_op;              // CHANGE_* code, maybe with CHANGE_BVALUES
    char *change_type;
    BerValue **change_values;   // null-terminated
    struct AttrChange *change_next;
} AttrChange;

// Receives one key of a value: its index type and its text without prefix
// (NUL-terminated, valid only during the call).
typedef void (*IndexKeySink)(void *arg, int index_type, const char *text);

/* API */
// Yields, in stored order, the keys of one value under an index mask and a
// syntax: "*" for presence, then (unless the syntax is bin) equality, one
// approximate key per word, and the substring pieces of the normalized value.
void index_value_keys(const char *bytes, size_t length, int mask, int syntax,
                      IndexKeySink sink, void *arg);
// Builds prefix + text in `buf` (INDEX_BUFFER_SIZE bytes) when it fits, else in
// a new block; *length gets the text length of the key (without its NUL).
char *index_make_key(int index_type, const char *text, char *buf, size_t *length);
// Frees a key from index_make_key when it is not `buf`.
void index_free_key(char *key, char *buf);

// Indexes the values of one attribute of entry `id`; 0, or -1 when the index
// file cannot be opened or a key could not be stored (the other keys are
// still stored).
int index_add_values(Backend *be, const char *type, BerValue **values, ID id);
// Inserts `id` under the key prefix(index_type) + text; the status of insert_key.
int add_value(Backend *be, CachedDb *db, const char *type, int index_type,
              const char *text, ID id);
// The ID list of one key (value already normalized); allids when the type has
// no such index, null when the key has no record. Lower-cases `type` in place.
IdList *index_read(Backend *be, char *type, int index_type, const char *value);
// Indexes the entry's DN (as type "dn") and every attribute; always 0.
int index_add(Backend *be, Entry *e);
// Indexes the values of added and replaced attributes; 0 or the first failure.
int index_add_changes(Backend *be, AttrChange *changes, ID id);
