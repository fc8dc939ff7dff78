// Gathered ID lists: an open-addressing hash table of key texts (linear
// probing, kept below 70 % load), each with a growing block of its ids. The
// flush of an insertion group lives here too: it walks the table's places
// with the table's own probes, inline. Spilled runs: runs.cpp.
#include "quick/table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "quick/group.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/trace.h"

enum {
    FIRST_SLOTS = 1024,
    LOAD_PERCENT = 70,
    NODE_BYTES = 64,            // rough cost of one entry of a std map or set
};

uint32_t quick_hash(const char *bytes, size_t n)
{
    // Eight bytes at a time, each step a multiply and a shift.
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    while (n >= sizeof(uint64_t)) {
        uint64_t w;
        memcpy(&w, bytes, sizeof w);
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
        bytes += sizeof w;
        n -= sizeof w;
    }
    if (n > 0) {
        // The last 1 to 7 bytes, read in (overlapping) pieces: no byte past
        // the end is touched.
        const unsigned char *p = (const unsigned char *)bytes;
        uint64_t w;
        if (n >= 4) {
            uint32_t a, b;
            memcpy(&a, p, 4);
            memcpy(&b, p + n - 4, 4);
            w = (uint64_t)a | (uint64_t)b << 32;
        } else {
            w = (uint64_t)p[0] | (uint64_t)p[n / 2] << 8 | (uint64_t)p[n - 1] << 16;
        }
        h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 29;
    return (uint32_t)h;
}

// Slots of a block holding count ids: a power of two, at least 1.
static inline uint32_t capacity_of(uint32_t count)
{
    return count <= 1 ? 1u : 1u << (32 - __builtin_clz(count - 1));
}

enum {
    BIG_TABLE = 4 << 20,          // bytes from which a table's places are mapped apart
    HUGE_PAGE = 2 << 20,
};

void *quick_table_memory(size_t bytes)
{
    if (bytes < BIG_TABLE) {
        // Written, not calloc'd: calloc leaves fresh heap pages untouched, the
        // first read of a place then maps the shared zero page, and the write
        // after it costs every thread a flush of its address translations.
        void *p = checked_malloc(bytes);
        memset(p, 0, bytes);
        return p;
    }
    size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        // Out of memory, as a checked allocator ends it.
        if (debug_level & DEBUG_ANY)
            trace_write("mmap of %zu bytes failed\n", size);
        alloc_out_of_memory_exit();
    }
    // Its places are read all over: huge pages save most address translations.
    madvise(p, size, MADV_HUGEPAGE);
    // Each page is written once now: a page read first would map the shared
    // zero page, and its first write then costs every thread of the process a
    // flush of its address translations.
    long page = sysconf(_SC_PAGESIZE);
    for (size_t at = 0; at < size; at += (size_t)(page > 0 ? page : 4096))
        ((volatile char *)p)[at] = 0;
    return p;
}

void quick_table_memory_free(void *p, size_t bytes)
{
    if (p == nullptr)
        return;
    if (bytes < BIG_TABLE) {
        free(p);
        return;
    }
    munmap(p, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE);
}

static void slots_alloc(QuickTable *t, size_t n)
{
    t->slots = (QuickSlot *)quick_table_memory(n * sizeof(QuickSlot));
    t->mask = n - 1;
    t->used = 0;
}

static void table_reset(QuickTable *t)
{
    slots_alloc(t, FIRST_SLOTS);
    quick_arena_init(&t->arena);
    t->block_bytes = 0;
    t->split_marks->clear();
}

void quick_table_init(QuickTable *t, std::atomic<size_t> *memory_used)
{
    t->memory_used = memory_used;
    t->arena.chunks.clear();
    t->split_marks = new std::unordered_map<const char *, QuickSplitMarks>();
    t->full_keys = new std::unordered_set<std::string>();
    t->run_offsets = new std::vector<uint64_t>();
    table_reset(t);
    t->rank_mode = 0;
    t->runs = 0;
    t->spill_fd = -1;
    t->bytes_counted = 0;
}

static void grow(QuickTable *t)
{
    QuickSlot *old = t->slots;
    size_t n = t->mask + 1;
    slots_alloc(t, 2 * n);
    for (size_t i = 0; i < n; i++) {
        if (old[i].key == nullptr)
            continue;
        size_t j = old[i].hash & t->mask;
        while (t->slots[j].key != nullptr)
            j = (j + 1) & t->mask;
        t->slots[j] = old[i];
        t->used++;
    }
    quick_table_memory_free(old, n * sizeof(QuickSlot));
}

// The slot of key, found or made empty-handed (key null) for the caller.
static QuickSlot *find(QuickTable *t, const char *key, size_t n, uint32_t h)
{
    size_t i = h & t->mask;
    for (;;) {
        QuickSlot *s = &t->slots[i];
        if (s->key == nullptr)
            return s;
        if (s->hash == h && memcmp(s->key, key, n) == 0 && s->key[n] == 0)
            return s;
        i = (i + 1) & t->mask;
    }
}

enum {
    HEAP_HEAD = 8,                // the allocator's own bytes in front of a block
    HEAP_ALIGN = 16,
    HEAP_LEAST = 32,              // its smallest block
    SMALL_BLOCK = 512,            // blocks up to this size come from the thread's cache of them
};

// What a block of `bytes` costs in the heap: small ones cost several times
// their ids, and most lists are small.
static inline size_t heap_cost(size_t bytes)
{
    size_t n = (bytes + HEAP_HEAD + HEAP_ALIGN - 1) / HEAP_ALIGN * HEAP_ALIGN;
    return n < (size_t)HEAP_LEAST ? (size_t)HEAP_LEAST : n;
}

static inline size_t block_cost(const QuickTable *t, uint32_t capacity)
{
    return heap_cost(sizeof(ID) * capacity * (t->rank_mode ? 2 : 1));
}

static ID *block_new(QuickTable *t, uint32_t capacity)
{
    size_t bytes = sizeof(ID) * capacity * (t->rank_mode ? 2 : 1);
    t->block_bytes += heap_cost(bytes);
    return (ID *)checked_malloc(bytes);
}

static void block_free(QuickTable *t, QuickSlot *s)
{
    if (s->count == 1 && !t->rank_mode)
        return;
    if (s->ids == nullptr)
        return;
    t->block_bytes -= block_cost(t, capacity_of(s->count));
    free(s->ids);
    s->ids = nullptr;
}

// Makes room for one more id in the slot's block.
static void block_reserve(QuickTable *t, QuickSlot *s)
{
    uint32_t cap = capacity_of(s->count);
    if (s->count == 1 && !t->rank_mode) {
        ID id = s->one;
        s->ids = block_new(t, 2);
        s->ids[0] = id;
        return;
    }
    if (s->count < cap)
        return;
    uint32_t ncap = cap * 2;
    size_t factor = t->rank_mode ? 2 : 1;
    ID *b;
    if (sizeof(ID) * ncap * factor <= SMALL_BLOCK) {
        // Most blocks are small: a new one and a copy are taken from the
        // thread's own cache of free blocks, where realloc would lock the heap.
        b = (ID *)checked_malloc(sizeof(ID) * ncap * factor);
        memcpy(b, s->ids, sizeof(ID) * cap);
        if (t->rank_mode)
            memcpy(b + ncap, s->ids + cap, sizeof(ID) * cap);
        free(s->ids);
    } else {
        b = (ID *)checked_realloc(s->ids, sizeof(ID) * ncap * factor);
        if (t->rank_mode)
            memmove(b + ncap, b + cap, sizeof(ID) * cap);
    }
    t->block_bytes += block_cost(t, ncap) - block_cost(t, cap);
    s->ids = b;
}

static const ID *slot_ids(const QuickTable *t, const QuickSlot *s)
{
    if (s->count == 1 && !t->rank_mode)
        return &s->one;
    return s->ids;
}

// The slot of key, made with its first insertion when new (then *fresh = 1).
static QuickSlot *slot_for(QuickTable *t, const char *key, size_t n, uint32_t h,
                           QuickStamp when, int *fresh)
{
    QuickSlot *s = find(t, key, n, h);
    *fresh = s->key == nullptr;
    if (!*fresh)
        return s;
    if ((t->used + 1) * 100 > (t->mask + 1) * LOAD_PERCENT) {
        grow(t);
        s = find(t, key, n, h);
    }
    s->key = quick_arena_copy(&t->arena, key, n);
    s->hash = h;
    s->count = 1;
    t->used++;
    if (t->rank_mode) {
        s->ids = block_new(t, 1);
        s->ids[0] = when.id;
        s->ids[1] = when.rank;
    } else {
        s->one = when.id;
    }
    return s;
}

// One more insertion under an existing list.
static void append(QuickTable *t, QuickSlot *s, QuickStamp when)
{
    if (s->count >= QUICK_KEEP_IDS)
        return;
    const ID *ids = slot_ids(t, s);
    if (ids[s->count - 1] == when.id)
        return;
    block_reserve(t, s);
    s->ids[s->count] = when.id;
    if (t->rank_mode)
        s->ids[capacity_of(s->count + 1) + s->count] = when.rank;
    s->count++;
    if (s->count == QUICK_SPLIT_AT) {
        QuickSplitMarks marks = {s->ids[0], when, {0, 0}};
        (*t->split_marks)[s->key] = marks;
    } else if (s->count == QUICK_KEEP_IDS) {
        (*t->split_marks)[s->key].full = when;
        // The list is allids; in the first run its ids are no longer needed.
        if (!t->rank_mode) {
            t->block_bytes -= block_cost(t, capacity_of(s->count));
            free(s->ids);
            s->ids = nullptr;
        }
    }
}

void quick_table_add(QuickTable *t, const char *key, size_t n, QuickStamp when)
{
    int fresh;
    QuickSlot *s = slot_for(t, key, n, quick_hash(key, n), when, &fresh);
    if (!fresh)
        append(t, s, when);
}

static void full_put(QuickGroup *g, uint64_t word)
{
    if ((g->full_used + 1) * 2 > g->full.size()) {
        std::vector<uint64_t> old;
        old.swap(g->full);
        g->full.assign(old.empty() ? (size_t)FIRST_SLOTS : 2 * old.size(), 0);
        g->full_used = 0;
        for (uint64_t w : old)
            if (w != 0)
                g->full[quick_full_place(g->full, w)] = w, g->full_used++;
    }
    size_t i = quick_full_place(g->full, word);
    if (g->full[i] == 0) {
        g->full[i] = word;
        g->full_used++;
    }
}

enum {
    REGION_BITS = 8,          // the table is cut into at most 256 regions
    LOCAL_MIN = 16,           // least places of a region's small table
    PREFETCH_AHEAD = 16,      // keys ahead whose place and ids are fetched
    PREFETCH_PROBES = 4,      // places looked at for a key fetched ahead
};

static inline bool same_key(const QuickGroup *g, const QuickGroupItem &a, const QuickGroupItem &b)
{
    if (a.hash != b.hash || a.length != b.length)
        return false;
    if (a.length <= QUICK_SHORT_KEY)
        return a.word == b.word;
    return memcmp(&g->text[a.word], &g->text[b.word], a.length) == 0;
}

// Groups the items [from, to) of `sorted` (one region) by key, adding the
// keys to g->keys in order of first insertion, each with its chain of
// distinct ids.
static void group_region(QuickGroup *g, uint32_t from, uint32_t to)
{
    size_t size = LOCAL_MIN;
    while (size < 2 * (size_t)(to - from))
        size *= 2;
    if (g->local.size() < size)
        g->local.resize(size);
    std::fill(g->local.begin(), g->local.begin() + (long)size, 0u);
    size_t mask = size - 1;
    for (uint32_t p = from; p < to; p++) {
        const QuickGroupItem &it = g->sorted[p];
        // The region took the low bits of the hash: probe with the high ones.
        size_t i = (it.hash >> 16 ^ it.hash) & mask;
        for (;; i = (i + 1) & mask) {
            uint32_t k = g->local[i];
            if (k == 0) {
                g->local[i] = (uint32_t)g->keys.size() + 1;
                g->keys.push_back({p, p, it.when.id});
                g->next[p] = QUICK_NONE;
                break;
            }
            QuickGroupKey &key = g->keys[k - 1];
            if (!same_key(g, g->sorted[key.head], it))
                continue;
            // Only the first insertion of an id under a key counts.
            if (key.last != it.when.id) {
                g->next[key.tail] = p;
                g->next[p] = QUICK_NONE;
                key.tail = p;
                key.last = it.when.id;
            }
            break;
        }
    }
}

// Adds the keys of g->keys, region after region, to the table: one pass, so
// that the fetches ahead run on across the regions' ends.
static void visit_keys(QuickGroup *g, QuickTable *t)
{
    size_t n = g->keys.size();
    for (size_t j = 0; j < n; j++) {
        // Places far ahead, then the ids of nearer ones (their place is in
        // the cache by then).
        if (j + 2 * PREFETCH_AHEAD < n)
            __builtin_prefetch(
                &t->slots[g->sorted[g->keys[j + 2 * PREFETCH_AHEAD].head].hash & t->mask]);
        if (j + PREFETCH_AHEAD < n) {
            // The key's own place, a few probes on (those places are in the
            // cache by now): its text, which the lookup compares, and the
            // end of its ids, which the next insertion reads.
            uint32_t h = g->sorted[g->keys[j + PREFETCH_AHEAD].head].hash;
            size_t i = h & t->mask;
            for (int probe = 0; probe < PREFETCH_PROBES; probe++, i = (i + 1) & t->mask) {
                const QuickSlot *a = &t->slots[i];
                if (a->key == nullptr)
                    break;
                if (a->hash != h)
                    continue;
                __builtin_prefetch(a->key);
                if (a->count > 1 && a->ids != nullptr)
                    __builtin_prefetch(&a->ids[a->count - 1]);
                break;
            }
        }
        const QuickGroupKey &k = g->keys[j];
        const QuickGroupItem &it = g->sorted[k.head];
        char bytes[QUICK_SHORT_KEY + 1];
        const char *key;
        if (it.length <= QUICK_SHORT_KEY) {
            for (size_t b = 0; b < sizeof bytes; b++)
                bytes[b] = (char)(it.word >> (8 * b));
            key = bytes;
        } else {
            key = &g->text[it.word];
        }
        int fresh;
        // The slot is looked up with a NUL-less text: find compares n bytes.
        QuickSlot *s = slot_for(t, key, it.length, it.hash, it.when, &fresh);
        uint32_t p = fresh ? g->next[k.head] : k.head;
        for (; p != QUICK_NONE; p = g->next[p])
            append(t, s, g->sorted[p].when);
        if (s->count >= QUICK_KEEP_IDS && it.length <= QUICK_SHORT_KEY)
            full_put(g, it.word);
    }
}

void quick_group_flush(QuickGroup *g, QuickTable *t)
{
    size_t n = g->items.size();
    if (n == 0) {
        g->text.clear();
        return;
    }
    // The regions are cut from the present size; should the table grow on
    // the way, they only lose their order, not a key.
    int bits = __builtin_ctzll((unsigned long long)t->mask + 1);
    int shift = bits > REGION_BITS ? bits - REGION_BITS : 0;
    size_t regions = (t->mask >> shift) + 1;
    g->starts.assign(regions + 1, 0);
    for (const QuickGroupItem &it : g->items)
        g->starts[((it.hash & t->mask) >> shift) + 1]++;
    for (size_t r = 0; r < regions; r++)
        g->starts[r + 1] += g->starts[r];
    g->sorted.resize(n);
    g->next.resize(n);
    {
        // Stable: within a region the items keep their order.
        std::vector<uint32_t> &at = g->local;
        at.assign(g->starts.begin(), g->starts.end() - 1);
        for (const QuickGroupItem &it : g->items)
            g->sorted[at[(it.hash & t->mask) >> shift]++] = it;
    }
    g->keys.clear();
    for (size_t r = 0; r < regions; r++)
        if (g->starts[r] != g->starts[r + 1])
            group_region(g, g->starts[r], g->starts[r + 1]);
    visit_keys(g, t);
    g->items.clear();
    g->text.clear();
}

size_t quick_table_bytes(const QuickTable *t)
{
    return (t->mask + 1) * sizeof(QuickSlot) + t->used * QUICK_SORT_BYTES + t->arena.bytes +
           t->block_bytes +
           (t->split_marks->size() + t->full_keys->size()) * NODE_BYTES;
}

size_t quick_table_growth(const QuickTable *t, size_t keys)
{
    size_t slots = t->mask + 1;
    if ((t->used + keys) * 100 <= slots * LOAD_PERCENT)
        return 0;
    return 2 * slots * sizeof(QuickSlot);
}

void quick_table_account(QuickTable *t)
{
    if (t->memory_used == nullptr)
        return;
    size_t now = quick_table_bytes(t);
    if (now >= t->bytes_counted)
        *t->memory_used += now - t->bytes_counted;
    else
        *t->memory_used -= t->bytes_counted - now;
    t->bytes_counted = now;
}

void quick_slot_list(const QuickTable *t, const QuickSlot *s, QuickList *out)
{
    memset(out, 0, sizeof *out);
    out->key = s->key;
    out->count = s->count;
    const ID *ids = s->ids == nullptr && s->count > 1 ? nullptr : slot_ids(t, s);
    out->ids = ids;
    if (ids != nullptr)
        out->first = ids[0];
    if (s->count < QUICK_SPLIT_AT)
        return;
    // Lists of 2047 ids or more always have their QuickSplitMarks.
    const QuickSplitMarks &marks = t->split_marks->at(s->key);
    if (ids == nullptr)
        out->first = marks.first;
    out->split = marks.split;
    out->full = marks.full;
}

static void release_contents(QuickTable *t)
{
    for (size_t i = 0; i <= t->mask; i++)
        if (t->slots[i].key != nullptr)
            block_free(t, &t->slots[i]);
    quick_table_memory_free(t->slots, (t->mask + 1) * sizeof(QuickSlot));
    t->slots = nullptr;
    quick_arena_free(&t->arena);
}

void quick_table_restart(QuickTable *t)
{
    release_contents(t);
    t->rank_mode = 1;
    table_reset(t);
    // Full lists stay full: later runs need not gather them again.
    for (const std::string &k : *t->full_keys) {
        uint32_t h = quick_hash(k.data(), k.size());
        if ((t->used + 1) * 100 > (t->mask + 1) * LOAD_PERCENT)
            grow(t);
        QuickSlot *s = find(t, k.data(), k.size(), h);
        s->key = quick_arena_copy(&t->arena, k.data(), k.size());
        s->hash = h;
        s->count = QUICK_KEEP_IDS;
        s->ids = nullptr;
        t->used++;
    }
    quick_table_account(t);
}

const ID *quick_slot_ranks(const QuickTable *t, const QuickSlot *s)
{
    if (!t->rank_mode || s->ids == nullptr)
        return nullptr;
    return s->ids + capacity_of(s->count);
}

void quick_table_free(QuickTable *t)
{
    release_contents(t);
    delete t->split_marks;
    delete t->full_keys;
    delete t->run_offsets;
    t->split_marks = nullptr;
    t->full_keys = nullptr;
    t->run_offsets = nullptr;
    if (t->spill_fd >= 0)
        close(t->spill_fd);
    t->spill_fd = -1;
    size_t bytes_counted = t->bytes_counted;
    t->bytes_counted = 0;
    if (t->memory_used != nullptr)
        *t->memory_used -= bytes_counted;
}
