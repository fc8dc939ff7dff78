// Writing of quick mode: the gathered lists of a table stored once each, in
// key order, in the very records that inserting their ids one at a time
// would leave, and the record put of every quick write.
#pragma once

#include <string>
#include <vector>

#include "store/ldbm.h"

struct Backend;
struct QuickPool;
struct QuickTable;
struct QuickSorted;

// What a writing stored, as a read of the new file would count it: records
// whose key is not a continuation key, and of them those in the allids form.
typedef struct QuickWriteCounts {
    long keys;
    long allids;
} QuickWriteCounts;

/* API */
// Stores the lists of t into db (just truncated): a list of up to 2046 ids
// as one block, up to 4092 as a header and two continuation blocks, a larger
// one as allids with allids_count; a list whose continuation key another
// list holds at the moment of its split becomes allids there, as
// insert_key does. 0, or -1 with *failed_key naming the list whose store
// failed (the other lists are stored all the same).
int quick_write_lists(QuickTable *t, Backend *be, CachedDb *db, ID allids_count,
                      std::string *failed_key);
// The same of the n tables of one file's parts (no key is in two of them),
// merged in key order, with the workers of a pool helping (null: none): the
// parts are made ready side by side, and the lists are put by another
// worker while the next ones are merged. Any thread that holds the tables.
int quick_write_parts_shared(QuickTable *const *tables, size_t n, Backend *be, CachedDb *db,
                             ID allids_count, std::string *failed_key, QuickPool *pool);
// quick_write_parts_shared that also counts into *counts what it stores.
// sorted, when not null, holds for each table that never spilled its
// quick_table_sorted, made ahead (on the part's own thread); it is used up.
int quick_write_parts_counted(QuickTable *const *tables, std::vector<QuickSorted> *sorted,
                              size_t n, Backend *be, CachedDb *db, ID allids_count,
                              std::string *failed_key, QuickPool *pool, QuickWriteCounts *counts);
// Puts one record (replace mode) into db, a file of be, through
// ldbm_cache_put (which never returns once the exit handler has stopped the
// writes): 0 or -1.
int quick_put(Backend *be, CachedDb *db, const void *key, size_t key_size, const void *data,
              size_t data_size);
