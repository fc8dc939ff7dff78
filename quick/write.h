// Writing of quick mode: the gathered lists of a table stored once each, in
// key order, in the very records that inserting their ids one at a time
// would leave, and the record put of every quick write, which a stop at exit
// can hold back.
#pragma once

#include <string>

#include "store/ldbm.h"

struct QuickTable;

/* API */
// Stores the lists of t into db (just truncated): a list of up to 2046 ids
// as one block, up to 4092 as a header and two continuation blocks, a larger
// one as allids with allids_count; a list whose continuation key another
// list holds at the moment of its split becomes allids there, as
// insert_key does. 0, or -1 with *failed_key naming the list whose store
// failed (the other lists are stored all the same).
int quick_write_lists(QuickTable *t, CachedDb *db, ID allids_count, std::string *failed_key);
// Puts one record (replace mode) under the place's lock: 0 or -1. Once
// quick_stop_writes has run, it blocks for good.
int quick_put(CachedDb *db, const void *key, size_t key_size, const void *data,
              size_t data_size);
// Has the system start writing a file whose writing is over to the disk,
// without waiting (a thread of its own asks): the sync of the close then has
// little left to wait for.
void quick_start_writeback(CachedDb *db);
// Waits until every writeback asked for has been started.
void quick_writeback_wait(void);
// Syncs every open file of the database and stops all further puts; for the
// exit handler. li may be null (database already closed).
void quick_stop_writes(LdbmInfo *li);
