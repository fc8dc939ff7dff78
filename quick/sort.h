// Sorting of quick mode: texts in byte order, which is the btree order of
// keys stored with their NUL, by a radix sort over their first 16 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quick/table.h"

// A copy of a slot (read in table order, so that walking the sorted ones
// touches no slot again) with the length of its key.
typedef struct QuickSorted {
    QuickSlot slot;
    size_t length;
} QuickSorted;

// A text to sort, with its length and a number of the caller's.
typedef struct QuickText {
    const char *text;
    uint32_t length;
    uint32_t tag;
} QuickText;

// Called for a slot and the length of its key: 0 to go on, -1 to stop.
typedef int (*QuickSlotVisit)(void *arg, const QuickSlot *s, size_t length);

/* API */
// Sorts the texts in byte order.
void quick_sort_texts(std::vector<QuickText> *texts);
// The slots of the table that hold a list, in key order.
std::vector<QuickSorted> quick_table_sorted(QuickTable *t);
// Visits the same slots in the same order without copying them (a spill,
// which walks them once): 0, or -1 when a visit stopped the walk.
int quick_table_visit_sorted(QuickTable *t, QuickSlotVisit visit, void *arg);
