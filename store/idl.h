// ID lists: ascending sets of entry ids stored under one key, as a plain
// block, an indirect header over continuation blocks, or the allids form.
// The same little-endian block layout is used in memory and on disk.
#pragma once

#include "store/ldbm.h"

struct Backend;

// One block: 8 + 4 * max bytes. max == 0 is allids ({0, next id}); count
// == 0 with max >= 1 is an indirect header (first ids of the continuation
// blocks, then NOID); otherwise ids[0..count-1] strictly ascending, rest 0.
typedef struct IdList {
    ID max;
    ID count;
    ID ids[];
} IdList;

// One stored record of a list: its key (owned, with its size counting the
// NUL) and its block (owned).
typedef struct IdlRecord {
    char *key;
    int size;
    IdList *block;
} IdlRecord;

enum {
    IDL_HEADER_BYTES = 8,        // the max and count words
    IDL_ALLIDS_SLOTS = 4000,     // slots tried by idl_and_not on allids
    IDL_CONT_EXTRA = 12,         // backslash, sign and 10 digits beyond the key
};
#define IDL_CONT_CHAR '\\'

// Form tests.
static inline int idl_is_allids(const IdList *b) { return b->max == 0; }
static inline int idl_is_indirect(const IdList *b) { return b->max != 0 && b->count == 0; }
static inline unsigned int idl_bytes(const IdList *b) { return IDL_HEADER_BYTES + 4u * b->max; }

/* API */
// New block with n zero slots, count 0.
IdList *idl_create(int n);
// New allids list {0, next_id_peek(be)}.
IdList *idl_make_allids(struct Backend *be);
// Frees a list; null is ignored.
void idl_release(IdList *idl);
// The record stored under exactly this key, or null (absent or damaged).
IdList *idl_fetch_one(struct Backend *be, CachedDb *db, const char *key, int size);
// The whole list under key (continuation blocks joined; allids with the
// current next id), or null when the key has no record.
IdList *idl_fetch(struct Backend *be, CachedDb *db, const char *key, int size);
// Replace-mode store of the block under key: 0 stored, non-zero failure.
int idl_store(struct Backend *be, CachedDb *db, const char *key, int size, IdList *idl);
// Adds id to the list under key: 0 when the id is covered afterwards,
// non-zero on failure.
int insert_key(struct Backend *be, CachedDb *db, const char *key, int size, ID id);
// Adds id to a block in memory (may move it): 0 added, 1 added as first id,
// 2 already there or allids, 3 block full at maxids.
int idl_add_id(IdList **idl, ID id, int maxids);
// Splits a full block at id (not a member) into new lower and upper blocks.
void idl_split_at(IdList *b, ID id, IdList **lower, IdList **upper);
// Moves block (first id changed) from its old continuation key bkey to the
// key of its new first id, rebuilt in bkey (room for size + IDL_CONT_EXTRA
// bytes), and updates header slot pos: 0 or the failed step's status.
int idl_rekey_block(struct Backend *be, CachedDb *db, const char *key, int size,
                    IdList *header, int pos, char *bkey, int bkeysize, IdList *block);
// Writes the continuation key of key and first id into buf (size +
// IDL_CONT_EXTRA bytes at least); returns its size including the NUL.
int idl_cont_key(char *buf, const char *key, ID first);
// The records that inserting ids[0..n-1] (n >= 1, ascending, distinct) one
// by one under an absent key leaves, key record first, allids records
// carrying allids_count; out needs maxindirect + 1 places. Returns how many.
int idl_encode_ascending(const char *key, const ID *ids, int n, int maxids, int maxindirect,
                         ID allids_count, IdlRecord *out);
// Frees the keys and blocks of n records.
void idl_records_release(IdlRecord *records, int n);
// Intersection, union, difference a \ b: new lists or null.
IdList *idl_and(struct Backend *be, IdList *a, IdList *b);
IdList *idl_or(struct Backend *be, IdList *a, IdList *b);
IdList *idl_and_not(struct Backend *be, IdList *a, IdList *b);
// Exact copy (8 + 4 * max bytes) or null.
IdList *idl_copy(IdList *idl);
// The argument with the smaller count, a when equal.
IdList *idl_smaller(IdList *a, IdList *b);
// First member or NOID.
ID idl_first(IdList *idl);
// The member after id, or NOID.
ID idl_next(IdList *idl, ID id);
