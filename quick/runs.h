// Spilled runs of quick mode and their merge. Above the memory budget a
// table spills: its lists go, sorted, to a run of a temporary file, and it
// starts again empty. The merge reads the runs and the table left in memory
// back as one sorted sequence of merged lists. Both belong to the thread that
// holds the table.
#pragma once

#include <string>
#include <vector>

#include "quick/table.h"

typedef struct QuickMergeSource QuickMergeSource;

// Sorted merge of a table's runs and what it holds in memory; local to the
// thread that writes the table.
typedef struct QuickMerge {
    std::vector<QuickMergeSource *> sources;
    std::vector<int> heap;           // source numbers, smallest key on top
    std::vector<int> parts;          // the sources of the list being merged
    std::string key;
    std::vector<ID> ids;
    QuickList list;
} QuickMerge;

/* API */
// Writes the lists as a sorted run into the table's temporary file in
// `directory` and empties the table; 0, or -1 when the file cannot be written.
int quick_table_spill(QuickTable *t, const char *directory);
// Starts reading the table's lists in key order (runs merged with memory).
void quick_merge_start(QuickMerge *m, QuickTable *t);
// The next merged list, or null at the end.
const QuickList *quick_merge_next(QuickMerge *m);
// Frees what the merge holds.
void quick_merge_end(QuickMerge *m);
