// Gathered ID lists of quick mode: for one database file, every key met and
// the ascending ids inserted under it, kept in a hash table until the file is
// written in key order. A list keeps at most QUICK_KEEP_IDS ids: an insertion
// past the 4093rd changes nothing in the file (the list is allids by then).
// Insertions are timed by QuickEvent (entry id, rank of the insertion among
// the entry's insertions into this file), which the clash rule of the writer
// needs for the 2047th and 4093rd ids of a list.
//
// Above the memory budget a table spills: its lists go, sorted, to a run of a
// temporary file, and it starts again empty. quick_merge_* reads the runs and
// the table left in memory back as one sorted sequence of merged lists.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/ldbm.h"

enum {
    QUICK_SPLIT_AT = LDBM_MAXIDS + 1,            // 2047th id: the block splits
    QUICK_KEEP_IDS = 2 * LDBM_MAXIDS + 1,        // 4093rd id: the list is allids
    QUICK_CHUNK_BYTES = 1 << 20,                 // arena chunk
};

#define QUICK_RANK_UNKNOWN 0xffffffffu
#define QUICK_NONE 0xffffffffu

// When one insertion happened in its file: insertions are ordered by entry,
// then by rank within the entry.
typedef struct QuickEvent {
    ID id;
    uint32_t rank;
} QuickEvent;

// Byte store for key texts; chunks never move, so pointers into it stay valid
// until quick_arena_free.
typedef struct QuickArena {
    std::vector<char *> chunks;
    size_t used;          // bytes used in the last chunk
    size_t size;          // capacity of the last chunk
    size_t bytes;         // all chunk bytes, for the memory count
} QuickArena;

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

// Where a list reached its 2047th and 4093rd ids (run-local positions).
typedef struct QuickBig {
    ID first;             // its first id
    QuickEvent split;     // 2047th id
    QuickEvent full;      // 4093rd id
} QuickBig;

// The lists of one file. Owned by one thread at a time.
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
    std::unordered_map<const char *, QuickBig> *big;
    // Keys whose list was full in a spilled run: later runs ignore them.
    std::unordered_set<std::string> *full_keys;
    int spill_fd;         // temporary file of the runs, -1 until the first spill
    std::vector<uint64_t> *run_offsets;  // start of each run, then the end
    size_t counted;       // bytes last added to quick_memory_used
} QuickTable;

// One insertion noted by a QuickGroup.
typedef struct QuickGroupItem {
    uint64_t word;        // short key: quick_short_word; longer: offset of its text
    uint32_t hash;
    uint32_t length;
    QuickEvent when;
} QuickGroupItem;

// A key met in one part of a flush.
typedef struct QuickGroupKey {
    uint32_t head, tail;  // its insertions (positions in `sorted`), chained by `next`
    ID last;              // id of its last insertion
} QuickGroupKey;

// The insertions of a batch of entries into one file. They are noted in a
// plain array and, at the flush, partitioned by the region of the table
// their key falls in: each part is grouped by key in a small table that
// stays in the processor's cache, and the big table is visited once per key
// and batch, region after region, instead of once per insertion at random.
typedef struct QuickGroup {
    std::vector<QuickGroupItem> items;   // in insertion order
    std::vector<char> text;              // texts of the longer keys
    // work space of the flush
    std::vector<QuickGroupItem> sorted;  // items by region, in insertion order within one
    std::vector<uint32_t> next;          // next insertion of the same key, or QUICK_NONE
    std::vector<uint32_t> starts;        // first item of each region
    std::vector<uint32_t> local;         // small table of a region: key number + 1, 0 empty
    std::vector<QuickGroupKey> keys;
    // Words of the short keys whose list the table holds as full (allids):
    // their later insertions change nothing and are dropped as they come.
    // Open addressing, 0 empty (no key has the word 0).
    std::vector<uint64_t> full;
    size_t full_used;
    // For a group that only notes keys (made by a job for a type's group):
    // a copy of that group's `full` taken when the job began. A list full
    // then is full when the keys arrive, as they arrive in batch order.
    std::shared_ptr<const std::vector<uint64_t>> known_full;
} QuickGroup;

// One list as quick_merge_next gives it, valid until the next call.
typedef struct QuickList {
    const char *key;
    uint32_t count;       // distinct ids, at most QUICK_KEEP_IDS
    const ID *ids;        // count ids when count < QUICK_KEEP_IDS
    ID first;
    QuickEvent split;     // count >= QUICK_SPLIT_AT
    QuickEvent full;      // count == QUICK_KEEP_IDS
} QuickList;

typedef struct QuickMergeSource QuickMergeSource;

// Sorted merge of a table's runs and what it holds in memory.
typedef struct QuickMerge {
    std::vector<QuickMergeSource *> sources;
    std::vector<int> heap;           // source numbers, smallest key on top
    std::string key;
    std::vector<ID> ids;
    QuickList list;
} QuickMerge;

// Bytes held by all tables, compared with the budget.
extern std::atomic<size_t> quick_memory_used;

enum {
    QUICK_SHORT_KEY = 7,        // keys of up to 7 bytes are compared as one word
};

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
// A temporary file in directory that has no name (nothing can be left
// behind, even by a kill): its descriptor, or -1.
int quick_temp_file(const char *directory);
// Writes / reads exactly n bytes at offset of a temporary file: 0, or -1
// (errno set; a read past the end is -1 too).
int quick_write_at(int fd, const void *bytes, size_t n, uint64_t offset);
int quick_read_at(int fd, void *bytes, size_t n, uint64_t offset);
// Empty arena.
void quick_arena_init(QuickArena *a);
// Copies n bytes and a NUL into the arena; returns the copy.
char *quick_arena_copy(QuickArena *a, const char *bytes, size_t n);
void quick_arena_free(QuickArena *a);
// Hash of a key text.
uint32_t quick_hash(const char *bytes, size_t n);

// Zeroed memory for the places of a hash table (big ones mapped apart, in
// huge pages where the system has them); freed with the same size.
void *quick_table_memory(size_t bytes);
void quick_table_memory_free(void *p, size_t bytes);
// Empty table.
void quick_table_init(QuickTable *t);
// Notes that `id` was inserted under key (length n) at `when`; ids arrive in
// ascending order (equal ids for the insertions of one entry).
void quick_table_add(QuickTable *t, const char *key, size_t n, QuickEvent when);
// Notes an insertion in the group (same contract as quick_table_add).
void quick_group_add(QuickGroup *g, const char *key, size_t n, QuickEvent when);
// The place of word in a set of full keys (a group's `full`): its own, or
// the empty one where it would go. One multiplication places it: most keys
// checked are found there and need no hash of their own.
static inline size_t quick_full_place(const std::vector<uint64_t> &set, uint64_t word)
{
    size_t mask = set.size() - 1;
    size_t i = (size_t)((word * 0x9e3779b97f4a7c15ull) >> 32) & mask;
    while (set[i] != 0 && set[i] != word)
        i = (i + 1) & mask;
    return i;
}

// quick_group_add of a short key (n bytes, 1 to QUICK_SHORT_KEY) given as its word.
static inline void quick_group_add_short(QuickGroup *g, uint64_t word, size_t n,
                                         QuickEvent when)
{
    if (g->full_used != 0 && g->full[quick_full_place(g->full, word)] == word)
        return;
    if (g->known_full != nullptr &&
        (*g->known_full)[quick_full_place(*g->known_full, word)] == word)
        return;
    g->items.push_back({word, quick_short_hash(word), (uint32_t)n, when});
}
// Adds the group's insertions to the table and empties the group.
void quick_group_flush(QuickGroup *g, QuickTable *t);
// Moves the insertions noted in `from` (a group of their own, which ends
// empty) to the end of g's, dropping those under lists g knows full.
void quick_group_take(QuickGroup *g, QuickGroup *from);
// Gives back the memory of an empty group.
void quick_group_release(QuickGroup *g);
// Bytes the table holds.
size_t quick_table_bytes(const QuickTable *t);
// Brings quick_memory_used up to date with this table.
void quick_table_account(QuickTable *t);
// Writes the lists as a sorted run into the table's temporary file in
// `directory` and empties the table; 0, or -1 when the file cannot be written.
int quick_table_spill(QuickTable *t, const char *directory);
// Empties a table after a spill: later insertions keep their ranks, and the
// lists full in a run stay full.
void quick_table_restart(QuickTable *t);
// The ranks of a slot's ids, or null when the table keeps none (first run).
const ID *quick_slot_ranks(const QuickTable *t, const QuickSlot *s);
// Frees everything, the temporary file included.
void quick_table_free(QuickTable *t);

// A copy of a slot (read in table order, so that walking the sorted ones
// touches no slot again) with the length of its key.
typedef struct QuickSorted {
    QuickSlot slot;
    size_t length;
} QuickSorted;

// The slots that hold a list, in key order.
std::vector<QuickSorted> quick_table_sorted(QuickTable *t);
// A text to sort, with its length and a number of the caller's.
typedef struct QuickText {
    const char *text;
    uint32_t length;
    uint32_t tag;
} QuickText;

// Sorts the texts in byte order (the btree order of keys with their NUL).
void quick_sort_texts(std::vector<QuickText> *texts);
// The list of one slot (for a table that never spilled).
void quick_slot_list(const QuickTable *t, const QuickSlot *s, QuickList *out);
// Starts reading the table's lists in key order (runs merged with memory).
void quick_merge_start(QuickMerge *m, QuickTable *t);
// The next merged list, or null at the end.
const QuickList *quick_merge_next(QuickMerge *m);
void quick_merge_end(QuickMerge *m);
