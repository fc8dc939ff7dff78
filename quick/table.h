// Gathered ID lists of quick mode: for one database file, every key met and
// the ascending ids inserted under it, kept in a hash table until the file is
// written in key order. A list keeps at most QUICK_KEEP_IDS ids: an insertion
// past the 4093rd changes nothing in the file (the list is allids by then).
// Insertions are stamped with a QuickStamp (entry id, rank of the insertion
// among the entry's insertions into this file), which the clash rule of the
// writer needs for the 2047th and 4093rd ids of a list.
//
// A table is owned by one thread at a time: the jobs of its type's chain
// (or the main thread before they start, or after they are waited for).
// Nothing in it is locked; only the load's memory count is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quick/arena.h"
#include "store/ldbm.h"

enum {
    QUICK_SPLIT_AT = LDBM_MAXIDS + 1,            // 2047th id: the block splits
    QUICK_KEEP_IDS = 2 * LDBM_MAXIDS + 1,        // 4093rd id: the list is allids
    QUICK_SHORT_KEY = 7,        // keys of up to 7 bytes are compared as one word
    // Bytes per list that sorting a table for its spill or its writing
    // takes beside it (quick_table_sorted: two arrays of sort keys, then
    // one of them and the copies of the slots); counted with the table.
    QUICK_SORT_BYTES = 64,
};

#define QUICK_RANK_UNKNOWN 0xffffffffu
#define QUICK_NONE 0xffffffffu

// When one insertion happened in its file: insertions are ordered by entry,
// then by rank within the entry.
typedef struct QuickStamp {
    ID id;
    uint32_t rank;
} QuickStamp;

// One place of the hash table. key == null: empty. count == 1 keeps the id
// in `one` (outside rank mode); otherwise `ids` points to a block of
// capacity_of(count) ids, followed in rank mode by as many ranks.
typedef struct QuickSlot {
    const char *key;      // NUL-terminated, in the arena
    uint32_t hash;
    uint32_t count;       // distinct ids, at most QUICK_KEEP_IDS
    union {
        ID one;
        ID *ids;
    };
} QuickSlot;

// Where a list reached its 2047th and 4093rd ids (run-local positions):
// the marks of its split and of its becoming allids.
typedef struct QuickSplitMarks {
    ID first;             // its first id
    QuickStamp split;     // 2047th id
    QuickStamp full;      // 4093rd id
} QuickSplitMarks;

// The lists of one file.
typedef struct QuickTable {
    QuickSlot *slots;
    size_t mask;          // slot count - 1 (a power of two minus one)
    size_t used;
    QuickArena arena;
    size_t block_bytes;   // bytes of the id blocks
    int rank_mode;        // after the first spill: every id keeps its rank
    int runs;             // runs spilled so far
    // Lists that reached QUICK_SPLIT_AT in this run; a list full in the
    // first run keeps only this (its block is freed).
    std::unordered_map<const char *, QuickSplitMarks> *split_marks;
    // Keys whose list was full in a spilled run: later runs ignore them.
    std::unordered_set<std::string> *full_keys;
    int spill_fd;         // temporary file of the runs, -1 until the first spill
    std::vector<uint64_t> *run_offsets;  // start of each run, then the end
    // The load's count of the bytes all tables hold (atomic; null: not
    // counted), and this table's share of it as last added.
    std::atomic<size_t> *memory_used;
    size_t bytes_counted;
} QuickTable;

// One list as quick_merge_next gives it, valid until the next call.
typedef struct QuickList {
    const char *key;
    uint32_t count;       // distinct ids, at most QUICK_KEEP_IDS
    const ID *ids;        // count ids when count < QUICK_KEEP_IDS
    ID first;
    QuickStamp split;     // count >= QUICK_SPLIT_AT
    QuickStamp full;      // count == QUICK_KEEP_IDS
} QuickList;

// The bytes of a short key (n <= QUICK_SHORT_KEY) as one little-endian word,
// zeros after them: two short keys are equal when their words are.
static inline uint64_t quick_short_word(const char *bytes, size_t n)
{
    uint64_t w = 0;
    for (size_t i = 0; i < n; i++)
        w |= (uint64_t)(unsigned char)bytes[i] << (8 * i);
    return w;
}

// Hash of a short key's word; quick_hash of its bytes is the same.
static inline uint32_t quick_short_hash(uint64_t w)
{
    uint64_t h = (w + 0x9e3779b97f4a7c15ull) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    h *= 0x94d049bb133111ebull;
    return (uint32_t)(h >> 32);
}

/* API */
// Hash of a key text.
uint32_t quick_hash(const char *bytes, size_t n);
// Zeroed memory for the places of a hash table (big ones mapped apart, in
// huge pages where the system has them); freed with the same size.
void *quick_table_memory(size_t bytes);
void quick_table_memory_free(void *p, size_t bytes);
// Empty table, its bytes counted in *memory_used (or nowhere: null).
void quick_table_init(QuickTable *t, std::atomic<size_t> *memory_used);
// Notes that `id` was inserted under key (length n) at `when`; ids arrive in
// ascending order (equal ids for the insertions of one entry).
void quick_table_add(QuickTable *t, const char *key, size_t n, QuickStamp when);
// Bytes the table holds, with what sorting it would take.
size_t quick_table_bytes(const QuickTable *t);
// Bytes the table may take at once beyond quick_table_bytes while `keys`
// new keys go in: its places grow by doubling, the old ones freed only once
// the new ones are filled.
size_t quick_table_growth(const QuickTable *t, size_t keys);
// Brings the memory count up to date with this table.
void quick_table_account(QuickTable *t);
// Empties a table after a spill: later insertions keep their ranks, and the
// lists full in a run stay full.
void quick_table_restart(QuickTable *t);
// The ranks of a slot's ids, or null when the table keeps none (first run).
const ID *quick_slot_ranks(const QuickTable *t, const QuickSlot *s);
// The list of one slot (for a table that never spilled).
void quick_slot_list(const QuickTable *t, const QuickSlot *s, QuickList *out);
// Frees everything, the temporary file of its runs included, and takes its
// share out of the memory count.
void quick_table_free(QuickTable *t);
