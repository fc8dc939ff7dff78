// Handing a finished file to the system for writing: the system starts
// writing the file's dirty pages to the disk at once, so that the sync that
// closes the file later has little left to wait for. Asking may itself wait
// for the disk's queue, so the requests are carried out by a thread of
// their own and the caller goes on at once.
#pragma once

#include "store/ldbm.h"

/* API */
// Has the system start writing the place's file, without waiting. Works on
// a copy of the file's descriptor taken under the place lock, which stays
// valid whatever becomes of the place afterwards. Nothing for a place
// without a file. After ldbm_cache_stop_writes it waits for the end of the
// process, as a put does.
void ldbm_cache_writeback(CachedDb *db);
// Waits until every writeback asked for so far has been started.
void ldbm_writeback_wait(void);
