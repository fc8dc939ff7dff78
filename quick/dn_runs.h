// Sorted runs of DN records on disk: a DN set past its share of the budget
// keeps its DNs this way. Records (text, id, aux) are buffered, sorted by
// text, then id, and written as one run each time the buffer is full; a
// merge reads every run back as one sorted sequence. Owned by one thread at
// a time, as the DN set is; a full buffer is sorted and written by a thread
// of its own while the owner fills the next (each buffer within half the
// limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "store/ldbm.h"

// One record; text is not NUL-terminated in the runs, but is in a merge.
typedef struct QuickDnRecord {
    const char *text;
    uint32_t length;
    ID id;
    uint32_t aux;
} QuickDnRecord;

typedef struct QuickDnRuns {
    const char *directory;            // where the temporary file goes
    int fd;                           // -1 until the first run
    std::vector<char> bytes;          // records not yet written: length, id, aux, text
    std::vector<size_t> starts;       // offset of each buffered record
    size_t limit;                     // buffered bytes that make a run
    std::vector<uint64_t> run_offsets;  // start of each run, then the end
    int failed;                       // errno of the first failed write, or 0
    // The run being sorted and written: its records, read by the writer
    // thread until the owner joins it (null: none); then the writer's
    // failure goes to `failed`. The vectors keep their room for the next run.
    std::thread *writer;
    std::vector<char> writing_bytes;
    std::vector<size_t> writing_starts;
    int writer_failed;                // the writer's, read once it is joined
} QuickDnRuns;

typedef struct QuickDnSource QuickDnSource;

// Local to the thread that reads the runs.
typedef struct QuickDnMerge {
    std::vector<QuickDnSource *> sources;
    std::vector<int> heap;            // source numbers, smallest record on top
    QuickDnRecord record;
    std::string text;
    int failed;                       // errno of the first failed read, or 0
} QuickDnMerge;

/* API */
// Empty runs of temporary file in directory, `limit` bytes buffered at most.
void quick_dn_runs_init(QuickDnRuns *r, const char *directory, size_t limit);
// Adds a record; writes a run when the buffer is full: 0, or -1 when the
// temporary file cannot be made or written (r->failed says why).
int quick_dn_runs_add(QuickDnRuns *r, const char *text, size_t n, ID id, uint32_t aux);
// Writes what is buffered as the last run: 0 or -1 as above.
int quick_dn_runs_finish(QuickDnRuns *r);
// Bytes held in memory.
size_t quick_dn_runs_bytes(const QuickDnRuns *r);
// Closes the file and frees everything.
void quick_dn_runs_free(QuickDnRuns *r);
// Starts reading the finished runs in order of (text, id).
void quick_dn_merge_start(QuickDnMerge *m, const QuickDnRuns *r);
// The next record, valid until the next call; null at the end or when a
// read fails (m->failed set).
const QuickDnRecord *quick_dn_merge_next(QuickDnMerge *m);
void quick_dn_merge_end(QuickDnMerge *m);
