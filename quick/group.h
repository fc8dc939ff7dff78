// Insertion groups of quick mode: the insertions of a batch of entries into
// one file, noted in a plain array and added to the file's table at a flush
// region by region, so that the big table is visited once per key and batch
// instead of once per insertion at random.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quick/table.h"

enum {
    QUICK_FULL_FILTER_WORDS = 1024,   // 65536 bits: 8 KB, which stays in the cache
};

// A set of full keys as the jobs making keys see it: the words (as
// QuickGroup::full) and a filter of one bit per hash (its low 16 bits), set
// for every word, which rules most keys out at one look.
typedef struct QuickFullSet {
    std::vector<uint64_t> words;
    std::vector<uint64_t> filter;
} QuickFullSet;

// One insertion noted by a QuickGroup.
typedef struct QuickGroupItem {
    uint64_t word;        // short key: quick_short_word; longer: offset of its text
    uint32_t hash;
    uint32_t length;
    QuickStamp when;
} QuickGroupItem;

// A key met in one part of a flush.
typedef struct QuickGroupKey {
    uint32_t head, tail;  // its insertions (positions in `sorted`), chained by `next`
    ID last;              // id of its last insertion
} QuickGroupKey;

// The insertions of a batch of entries into one file. They are noted in a
// plain array and, at the flush, partitioned by the region of the table
// their key falls in: each part is grouped by key in a small table that
// stays in the processor's cache. A group is owned by one thread at a time:
// a type's own group by the thread that holds its table, a job's group by
// the job that makes its keys until its take moves them.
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
    // Set by quick_group_know_full, which keeps its words and filter at hand.
    std::shared_ptr<const QuickFullSet> known_full;
    const uint64_t *known_words, *known_filter;
    size_t known_mask;
} QuickGroup;

/* API */
// Notes an insertion in the group (same contract as quick_table_add).
void quick_group_add(QuickGroup *g, const char *key, size_t n, QuickStamp when);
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

// The set of full keys of a group (a copy of g's `full`, with its filter).
std::shared_ptr<const QuickFullSet> quick_full_set_of(const QuickGroup *g);
// The group drops the keys of `set` (null: none) from now on.
void quick_group_know_full(QuickGroup *g, std::shared_ptr<const QuickFullSet> set);

// quick_group_add of a short key (n bytes, 1 to QUICK_SHORT_KEY) given as
// its word and its hash (quick_short_hash).
static inline void quick_group_add_short_hashed(QuickGroup *g, uint64_t word, uint32_t hash,
                                                size_t n, QuickStamp when)
{
    if (g->full_used != 0 && g->full[quick_full_place(g->full, word)] == word)
        return;
    if (g->known_words != nullptr &&
        (g->known_filter[(hash >> 6) % QUICK_FULL_FILTER_WORDS] >> (hash & 63) & 1) != 0) {
        size_t i = (size_t)((word * 0x9e3779b97f4a7c15ull) >> 32) & g->known_mask;
        while (g->known_words[i] != 0 && g->known_words[i] != word)
            i = (i + 1) & g->known_mask;
        if (g->known_words[i] == word)
            return;
    }
    g->items.push_back({word, hash, (uint32_t)n, when});
}

// quick_group_add of a short key (n bytes, 1 to QUICK_SHORT_KEY) given as its word.
static inline void quick_group_add_short(QuickGroup *g, uint64_t word, size_t n,
                                         QuickStamp when)
{
    quick_group_add_short_hashed(g, word, quick_short_hash(word), n, when);
}
// quick_group_add of a longer key with its hash (quick_hash).
void quick_group_add_hashed(QuickGroup *g, const char *key, size_t n, uint32_t hash,
                            QuickStamp when);
// Adds the group's insertions to the table and empties the group.
void quick_group_flush(QuickGroup *g, QuickTable *t);
// Moves the insertions noted in `from` (a group of their own, which ends
// empty) to the end of g's, dropping those under lists g knows full.
void quick_group_take(QuickGroup *g, QuickGroup *from);
// Gives back the memory of an empty group.
void quick_group_release(QuickGroup *g);
