// The three kinds of pass of a quick load, in the order the load sequence
// runs them; each prints exactly what its pass without -q prints.
#pragma once

#include <string>
#include <unordered_set>

#include "quick/load.h"

/* API */
// Announces id2entry.dbb, runs the prologue, stores every record through the
// workers and writes NEXTID; sets progress_total.
void quick_entry_pass(QuickLoad *load);
// Both sweeps of the DN pass; dn2id.dbb and id2children.dbb are written
// before it returns.
void quick_dn_pass(QuickLoad *load);
// The driver's scan and one index pass per indexed type; the name of every
// index file written goes into *written. The files are written by the
// workers: quick_pool_wait before relying on them.
void quick_index_passes(QuickLoad *load, std::unordered_set<std::string> *written);
// Once every writing is done: a store into an index file that failed ends
// the program with the index pass's messages, as without -q.
void quick_index_failures_report(QuickLoad *load);
