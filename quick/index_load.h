// A quick load that only gathers index keys: the state quick_passes sets up
// for the index tables (memory budget, group sizes, worker pool, deferred
// syncs), for a program that hands the values of stored entries to
// quick_index_value on the types' chains and writes each table itself with
// quick_write_lists.
#pragma once

#include "quick/load.h"

struct Backend;

/* API */
// The load over the selected database `be`, with `jobs` worker threads (at
// least 1). Puts into the database's files are not synced as they are made:
// whoever writes a file syncs it once it is complete.
QuickLoad *quick_index_load_start(Backend *be, int jobs);
// Waits until no job is queued or running, then ends the threads. The load
// and its types stay for the caller to read.
void quick_index_load_stop(QuickLoad *load);
