// Writing of quick mode: the gathered lists of a table stored once each, in
// key order, in the very records that inserting their ids one at a time
// would leave, and the record put of every quick write.
#pragma once

#include <string>

#include "store/ldbm.h"

struct Backend;
struct QuickPool;
struct QuickTable;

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
// merged in key order.
int quick_write_parts(QuickTable *const *tables, size_t n, Backend *be, CachedDb *db,
                      ID allids_count, std::string *failed_key);
// quick_write_parts with the workers of a pool helping (null: none): the
// parts are made ready side by side, and the lists are put by another
// worker while the next ones are merged. Any thread that holds the tables.
int quick_write_parts_shared(QuickTable *const *tables, size_t n, Backend *be, CachedDb *db,
                             ID allids_count, std::string *failed_key, QuickPool *pool);
// Puts one record (replace mode) into db, a file of be, through
// ldbm_cache_put (which never returns once the exit handler has stopped the
// writes): 0 or -1.
int quick_put(Backend *be, CachedDb *db, const void *key, size_t key_size, const void *data,
              size_t data_size);
