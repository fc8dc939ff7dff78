// Gathered ID lists: an open-addressing hash table of key texts (linear
// probing, kept below 70 % load), each with a growing block of its ids, and
// the sorted runs a table spills to when memory runs short.
//
// Run record: key length (u32), key bytes, count (u32), stored (u32), stored
// ids, stored ranks, has-big byte, then a QuickBig when it is 1. Every run is
// sorted by key; a key is in a run at most once.
#include "loader/quick_table.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "support/alloc.h"

// Slot counts start at a power of two and only double, since a position is taken as hash & mask.
// The load limit keeps empty slots in the table, at which the probing loops stop: of 1024 slots
// 716 are filled, and the 717th new key (71700 > 71680) doubles the table first.
enum {
    FIRST_SLOTS = 1024,
    LOAD_PERCENT = 70,
    WRITE_BUFFER = 1 << 20,
    READ_BUFFER = 1 << 16,
    NODE_BYTES = 64,            // rough cost of one entry of a std map or set
};

static const char TEMP_NAME[] = "/.dbforge-quick-XXXXXX";

// Sum over the tables of the bytes each last reported through quick_table_account; a table's share
// is in its `counted`.
std::atomic<size_t> quick_memory_used;

void quick_arena_init(QuickArena *a)
{
    a->chunks.clear();
    a->used = 0;
    a->size = 0;
    a->bytes = 0;
}

// Hands out copies with a NUL from the end of the last chunk. Chunks are never moved or resized,
// so a returned text keeps its address until quick_arena_free; the slots and the map `big`, which
// is keyed by address, rely on that.
char *quick_arena_copy(QuickArena *a, const char *bytes, size_t n)
{
    if (a->chunks.empty() || a->size - a->used < n + 1) {
        size_t size = n + 1 > (size_t)QUICK_CHUNK_BYTES ? n + 1 : (size_t)QUICK_CHUNK_BYTES;
        a->chunks.push_back((char *)checked_malloc(size));
        a->used = 0;
        a->size = size;
        a->bytes += size;
    }
    char *p = a->chunks.back() + a->used;
    memcpy(p, bytes, n);
    p[n] = 0;
    a->used += n + 1;
    return p;
}

void quick_arena_free(QuickArena *a)
{
    for (char *c : a->chunks)
        free(c);
    quick_arena_init(a);
}

// The length goes into the start value and the words are read in the machine's byte order; the
// result serves tables in memory only, and a run stores its keys without it.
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
        // Five bytes give a = bytes 0 to 3 and b = bytes 1 to 4; below four, the first, middle and
        // last byte cover all of them, with repeats for n = 1 or 2.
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
    // The capacity of a block is not stored but worked out from its count, so the two must agree:
    // 4 ids give 4, 5 give 1 << (32 - 29) = 8. Counts 0 and 1 are taken apart because
    // __builtin_clz(0) is undefined.
    return count <= 1 ? 1u : 1u << (32 - __builtin_clz(count - 1));
}

static void slots_alloc(QuickTable *t, size_t n)
{
    t->slots = (QuickSlot *)checked_calloc(n, sizeof(QuickSlot));
    t->mask = n - 1;
    t->used = 0;
}

// Starts an empty table without freeing the old slots or texts, so release_contents comes first on
// a used table. The runs, their offsets and full_keys stay.
static void table_reset(QuickTable *t)
{
    slots_alloc(t, FIRST_SLOTS);
    quick_arena_init(&t->arena);
    t->block_bytes = 0;
    t->big->clear();
}

void quick_table_init(QuickTable *t)
{
    t->arena.chunks.clear();
    t->big = new std::unordered_map<const char *, QuickBig>();
    t->full_keys = new std::unordered_set<std::string>();
    t->run_offsets = new std::vector<uint64_t>();
    table_reset(t);
    t->rank_mode = 0;
    t->runs = 0;
    t->spill_fd = -1;
    t->counted = 0;
}

// Moves the slots into an array of twice the size by their stored hashes; the keys are distinct,
// so no text is compared. QuickSlot pointers taken before are dead afterwards, while key texts and
// id blocks stay where they are.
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
    free(old);
}

// The slot of key, found or made empty-handed (key null) for the caller.
static QuickSlot *find(QuickTable *t, const char *key, size_t n, uint32_t h)
{
    size_t i = h & t->mask;
    for (;;) {
        QuickSlot *s = &t->slots[i];
        if (s->key == nullptr)
            return s;
        // The key need not end in a NUL. The last test rejects a longer stored key that begins
        // with it, such as "abc" for "ab".
        if (s->hash == h && memcmp(s->key, key, n) == 0 && s->key[n] == 0)
            return s;
        i = (i + 1) & t->mask;
    }
}

// In rank mode a block holds its ids in the first half and their ranks in the second: with
// capacity 4, the rank of ids[1] is at ids[5].
static ID *block_new(QuickTable *t, uint32_t capacity)
{
    size_t bytes = sizeof(ID) * capacity * (t->rank_mode ? 2 : 1);
    t->block_bytes += bytes;
    return (ID *)checked_malloc(bytes);
}

// A lone id outside rank mode lies in the slot itself, and a null block is a list whose ids were
// given up. The size taken off follows from count and rank_mode, so rank_mode must still be the
// one the block was made in.
static void block_free(QuickTable *t, QuickSlot *s)
{
    if (s->count == 1 && !t->rank_mode)
        return;
    if (s->ids == nullptr)
        return;
    t->block_bytes -= sizeof(ID) * capacity_of(s->count) * (t->rank_mode ? 2 : 1);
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
    ID *b = (ID *)checked_realloc(s->ids, sizeof(ID) * ncap * factor);
    // The second half starts later in the larger block: growing from 4 to 8, the ranks move from
    // 4..7 to 8..11.
    if (t->rank_mode)
        memmove(b + ncap, b + cap, sizeof(ID) * cap);
    t->block_bytes += sizeof(ID) * (ncap - cap) * factor;
    s->ids = b;
}

// Null for a list whose ids were given up; for a lone id outside rank mode the result points into
// the slot and dies with it when the table grows.
static const ID *slot_ids(const QuickTable *t, const QuickSlot *s)
{
    if (s->count == 1 && !t->rank_mode)
        return &s->one;
    return s->ids;
}

// The slot of key, made with its first insertion when new (then *fresh = 1).
static QuickSlot *slot_for(QuickTable *t, const char *key, size_t n, uint32_t h,
                           QuickEvent when, int *fresh)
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
static void append(QuickTable *t, QuickSlot *s, QuickEvent when)
{
    // A full list takes no more ids, and this also covers the markers without ids that a spill
    // leaves.
    if (s->count >= QUICK_KEEP_IDS)
        return;
    const ID *ids = slot_ids(t, s);
    // Only the last id is compared, so repeats must follow each other: 7, 7, 9 becomes 7, 9.
    if (ids[s->count - 1] == when.id)
        return;
    block_reserve(t, s);
    s->ids[s->count] = when.id;
    if (t->rank_mode)
        s->ids[capacity_of(s->count + 1) + s->count] = when.rank;
    s->count++;
    if (s->count == QUICK_SPLIT_AT) {
        QuickBig big = {s->ids[0], when, {0, 0}};
        (*t->big)[s->key] = big;
    } else if (s->count == QUICK_KEEP_IDS) {
        (*t->big)[s->key].full = when;
        // The list is allids; in the first run its ids are no longer needed.
        if (!t->rank_mode) {
            // In later runs the block is kept: an earlier run may hold the start of the list, and
            // the merge then finds the limits by position among these ids and ranks.
            t->block_bytes -= sizeof(ID) * capacity_of(s->count);
            free(s->ids);
            s->ids = nullptr;
        }
    }
}

void quick_table_add(QuickTable *t, const char *key, size_t n, QuickEvent when)
{
    int fresh;
    QuickSlot *s = slot_for(t, key, n, quick_hash(key, n), when, &fresh);
    if (!fresh)
        append(t, s, when);
}

// A slot counts as taken only while its stamp equals the group's; fresh slots get 0 and the group
// 1, so they start empty.
static void group_resize(QuickGroup *g, size_t size)
{
    g->slots.assign(size, QuickGroupSlot{0, 0, 0});
    g->stamp = 1;
    for (size_t k = 0; k < g->keys.size(); k++) {
        size_t i = g->keys[k].hash & (size - 1);
        while (g->slots[i].stamp == g->stamp)
            i = (i + 1) & (size - 1);
        g->slots[i] = {g->stamp, g->keys[k].hash, (uint32_t)k};
    }
}

// Gathers insertions by key in a small table before they go to the large one. Texts and postings
// are named by offset and index, not by pointer, since the vectors move as they grow; each key's
// postings form a list from `head` to `tail` in the order of arrival.
void quick_group_add(QuickGroup *g, const char *key, size_t n, QuickEvent when)
{
    // At most half the slots are used: 1024 slots take 512 keys, and the next call doubles them.
    if ((g->keys.size() + 1) * 2 > g->slots.size())
        group_resize(g, g->slots.empty() ? (size_t)FIRST_SLOTS : 2 * g->slots.size());
    uint32_t h = quick_hash(key, n);
    size_t mask = g->slots.size() - 1;
    size_t i = h & mask;
    QuickGroupKey *k = nullptr;
    for (;; i = (i + 1) & mask) {
        QuickGroupSlot *s = &g->slots[i];
        if (s->stamp != g->stamp)
            break;
        if (s->hash != h)
            continue;
        QuickGroupKey *c = &g->keys[s->key];
        if (c->length == n && memcmp(&g->text[c->offset], key, n) == 0) {
            k = c;
            break;
        }
    }
    uint32_t p = (uint32_t)g->postings.size();
    if (k == nullptr) {
        g->slots[i] = {g->stamp, h, (uint32_t)g->keys.size()};
        QuickGroupKey nk = {(uint32_t)g->text.size(), (uint32_t)n, h, p, p, when.id};
        size_t at = g->text.size();
        g->text.resize(at + n);
        memcpy(&g->text[at], key, n);
        g->keys.push_back(nk);
    } else {
        // Only the first insertion of an id under a key counts.
        if (k->last == when.id)
            return;
        g->postings[k->tail].next = p;
        k->tail = p;
        k->last = when.id;
    }
    g->postings.push_back({when, QUICK_NONE});
}

enum {
    PREFETCH_SLOT = 16,       // keys ahead whose slot is fetched
    PREFETCH_LIST = 8,        // keys ahead whose text and ids are fetched
};

void quick_group_flush(QuickGroup *g, QuickTable *t)
{
    // Room for every key first: the slots fetched ahead must not move.
    while ((t->used + g->keys.size()) * 100 > (t->mask + 1) * LOAD_PERCENT)
        grow(t);
    size_t n = g->keys.size();
    for (size_t j = 0; j < n; j++) {
        // The table is far bigger than the cache: ask for its lines early.
        if (j + PREFETCH_SLOT < n)
            __builtin_prefetch(&t->slots[g->keys[j + PREFETCH_SLOT].hash & t->mask]);
        if (j + PREFETCH_LIST < n) {
            // From the ninth key on, this slot was asked for 8 keys earlier. Only the first
            // position is looked at, without a probe: a wrong guess costs a useless fetch and
            // nothing else.
            const QuickSlot *a = &t->slots[g->keys[j + PREFETCH_LIST].hash & t->mask];
            if (a->key != nullptr) {
                __builtin_prefetch(a->key);
                if (a->count > 1 && a->ids != nullptr)
                    __builtin_prefetch(&a->ids[a->count - 1]);
            }
        }
        const QuickGroupKey &k = g->keys[j];
        const char *key = &g->text[k.offset];
        QuickEvent first = g->postings[k.head].when;
        int fresh;
        // The slot is looked up with a NUL-less text: find compares n bytes.
        QuickSlot *s = slot_for(t, key, k.length, k.hash, first, &fresh);
        // A new slot already holds the first posting, so only the rest are appended; an existing
        // one is offered them all, and append skips a first id that the list already ends with.
        uint32_t p = fresh ? g->postings[k.head].next : k.head;
        for (; p != QUICK_NONE; p = g->postings[p].next)
            append(t, s, g->postings[p].when);
    }
    g->keys.clear();
    g->text.clear();
    g->postings.clear();
    // A new stamp empties every slot at once.
    if (++g->stamp == 0)
        group_resize(g, g->slots.size());
}

size_t quick_table_bytes(const QuickTable *t)
{
    return (t->mask + 1) * sizeof(QuickSlot) + t->arena.bytes + t->block_bytes +
           (t->big->size() + t->full_keys->size()) * NODE_BYTES;
}

// Adds or takes off only the change since the last call; as the sizes are unsigned, the smaller is
// subtracted from the larger: from 100 to 70, 30 go off the total.
void quick_table_account(QuickTable *t)
{
    size_t now = quick_table_bytes(t);
    if (now >= t->counted)
        quick_memory_used += now - t->counted;
    else
        quick_memory_used -= t->counted - now;
    t->counted = now;
}

// A text's first 16 bytes as two big-endian numbers (zeros after its end),
// so that most comparisons of a sort touch no text.
typedef struct SortKey {
    uint64_t high, low;
    const char *text;
    size_t index;
} SortKey;

enum { SORT_PREFIX = 16 };

// Bytes past the end count as zero, so "ab" at 0 gives 0x6162000000000000 and at 8 gives 0. As
// numbers, these compare like the bytes do in strcmp, the order the merge expects.
static uint64_t big_endian_at(const char *key, size_t length, size_t at)
{
    unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    if (at < length)
        memcpy(b, key + at, std::min<size_t>(8, length - at));
    uint64_t v = 0;
    for (unsigned char c : b)
        v = v << 8 | c;
    return v;
}

static bool sort_key_less(const SortKey &a, const SortKey &b)
{
    if (a.high != b.high)
        return a.high < b.high;
    if (a.low != b.low)
        return a.low < b.low;
    // Equal first 16 bytes: both texts are longer (a text holds no NUL).
    return strcmp(a.text + SORT_PREFIX, b.text + SORT_PREFIX) < 0;
}

void quick_sort_texts(const std::vector<const char *> &texts, const std::vector<size_t> &lengths,
                      std::vector<size_t> *order)
{
    std::vector<SortKey> v(texts.size());
    for (size_t i = 0; i < texts.size(); i++)
        v[i] = {big_endian_at(texts[i], lengths[i], 0), big_endian_at(texts[i], lengths[i], 8),
                texts[i], i};
    std::sort(v.begin(), v.end(), sort_key_less);
    order->resize(v.size());
    for (size_t i = 0; i < v.size(); i++)
        (*order)[i] = v[i].index;
}

// The result holds copies of the slots, sorted by key, but their texts and id blocks still belong
// to the table, so it is good only until the table is changed.
std::vector<QuickSorted> quick_table_sorted(QuickTable *t)
{
    std::vector<QuickSorted> slots;
    std::vector<const char *> texts;
    std::vector<size_t> lengths;
    slots.reserve(t->used);
    texts.reserve(t->used);
    lengths.reserve(t->used);
    for (size_t i = 0; i <= t->mask; i++) {
        QuickSlot *s = &t->slots[i];
        if (s->key == nullptr)
            continue;
        if (t->rank_mode && s->count == QUICK_KEEP_IDS && s->ids == nullptr)
            continue;  // a marker of a list full in an earlier run
        size_t n = strlen(s->key);
        slots.push_back({*s, n});
        texts.push_back(s->key);
        lengths.push_back(n);
    }
    std::vector<size_t> order;
    quick_sort_texts(texts, lengths, &order);
    std::vector<QuickSorted> out(order.size());
    for (size_t i = 0; i < order.size(); i++)
        out[i] = slots[order[i]];
    return out;
}

static std::vector<QuickSlot *> sorted_slots(QuickTable *t)
{
    std::vector<QuickSlot *> v;
    for (const QuickSorted &s : quick_table_sorted(t))
        v.push_back(find(t, s.slot.key, s.length, s.slot.hash));
    return v;
}

void quick_slot_list(const QuickTable *t, const QuickSlot *s, QuickList *out)
{
    memset(out, 0, sizeof *out);
    out->key = s->key;
    out->count = s->count;
    // More than one id and no block means the ids were dropped; the count is tested because a lone
    // id may lie in the slot instead.
    const ID *ids = s->ids == nullptr && s->count > 1 ? nullptr : slot_ids(t, s);
    out->ids = ids;
    if (ids != nullptr)
        out->first = ids[0];
    if (s->count < QUICK_SPLIT_AT)
        return;
    // Lists of 2047 ids or more always have their QuickBig.
    const QuickBig &big = t->big->at(s->key);
    if (ids == nullptr)
        out->first = big.first;
    out->split = big.split;
    out->full = big.full;
}

static void put_u32(std::string &b, uint32_t v)
{
    b.append((const char *)&v, sizeof v);
}

static int flush_all(int fd, std::string &b)
{
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)n;
    }
    b.clear();
    return 0;
}

int quick_temp_file(const char *directory)
{
    int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = std::string(directory) + TEMP_NAME;
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    fd = mkstemp(name.data());
    if (fd >= 0)
        unlink(name.data());
    return fd;
}

static int open_spill(QuickTable *t, const char *directory)
{
    t->spill_fd = quick_temp_file(directory);
    if (t->spill_fd < 0)
        return -1;
    // Run r lies between offsets r and r + 1, so the list starts with 0: runs of 100 and 50 bytes
    // give 0, 100, 150.
    t->run_offsets->push_back(0);
    return 0;
}

static void release_contents(QuickTable *t)
{
    for (size_t i = 0; i <= t->mask; i++)
        if (t->slots[i].key != nullptr)
            block_free(t, &t->slots[i]);
    free(t->slots);
    t->slots = nullptr;
    quick_arena_free(&t->arena);
}

int quick_table_spill(QuickTable *t, const char *directory)
{
    if (t->spill_fd < 0 && open_spill(t, directory) != 0)
        return -1;
    std::vector<QuickSlot *> v = sorted_slots(t);
    std::string b;
    b.reserve(WRITE_BUFFER + 4 * sizeof(ID) * QUICK_KEEP_IDS);
    uint64_t written = t->run_offsets->back();
    for (QuickSlot *s : v) {
        uint32_t n = (uint32_t)strlen(s->key);
        const ID *ids = s->ids == nullptr && s->count > 1 ? nullptr : slot_ids(t, s);
        // A list that dropped its ids is written with its full count but 0 stored; the merge takes
        // its first id and its events from the QuickBig.
        uint32_t stored = ids == nullptr ? 0 : s->count;
        put_u32(b, n);
        b.append(s->key, n);
        put_u32(b, s->count);
        put_u32(b, stored);
        b.append((const char *)ids, sizeof(ID) * stored);
        // Ranks are kept only from the second run on; the first writes QUICK_RANK_UNKNOWN in their
        // place so that all records have one layout.
        for (uint32_t i = 0; i < stored; i++)
            put_u32(b, t->rank_mode ? ids[capacity_of(s->count) + i] : QUICK_RANK_UNKNOWN);
        auto big = t->big->find(s->key);
        b.push_back(big != t->big->end() ? 1 : 0);
        if (big != t->big->end())
            b.append((const char *)&big->second, sizeof(QuickBig));
        // Only a list that fills within one run is noted; one that fills across runs is cut to the
        // limit by quick_merge_next.
        if (s->count == QUICK_KEEP_IDS)
            t->full_keys->insert(s->key);
        if (b.size() >= WRITE_BUFFER) {
            written += b.size();
            if (flush_all(t->spill_fd, b) != 0)
                return -1;
        }
    }
    written += b.size();
    if (flush_all(t->spill_fd, b) != 0)
        return -1;
    t->run_offsets->push_back(written);
    t->runs++;

    // The blocks are freed before rank_mode changes, since their sizes depend on it.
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
        // This marker makes append return at once, and quick_table_sorted leaves it out, so the
        // key appears in no later run.
        s->count = QUICK_KEEP_IDS;
        s->ids = nullptr;
        t->used++;
    }
    quick_table_account(t);
    return 0;
}

void quick_table_free(QuickTable *t)
{
    release_contents(t);
    delete t->big;
    delete t->full_keys;
    delete t->run_offsets;
    t->big = nullptr;
    t->full_keys = nullptr;
    t->run_offsets = nullptr;
    if (t->spill_fd >= 0)
        close(t->spill_fd);
    t->spill_fd = -1;
    size_t counted = t->counted;
    t->counted = 0;
    quick_memory_used -= counted;
}

// One sorted input of a merge: a run of the file or the table in memory.
// The current record is decoded into the fields below.
struct QuickMergeSource {
    int fd;                       // -1: the table in memory
    uint64_t pos, end;            // run bytes not yet read
    std::vector<char> buf;
    size_t at, have;              // unread bytes buf[at .. have)
    std::vector<QuickSlot *> slots;
    size_t next_slot;
    const QuickTable *table;
    // current record
    int valid;
    std::string key;
    uint32_t count, stored;
    std::vector<ID> ids, ranks;
    int has_big;
    QuickBig big;
};

// Makes n bytes readable at buf[at]; 0, or -1 at the end of the run.
static int need(QuickMergeSource *s, size_t n)
{
    if (s->have - s->at >= n)
        return 0;
    memmove(s->buf.data(), s->buf.data() + s->at, s->have - s->at);
    s->have -= s->at;
    s->at = 0;
    if (s->buf.size() < n)
        s->buf.resize(n);
    while (s->have < n) {
        if (s->pos >= s->end)
            return -1;
        // Bounded by the end of the run, so the next run's bytes are never taken for this one's.
        // pread leaves the file offset alone, so all run sources can share one descriptor.
        size_t want = std::min<uint64_t>(s->buf.size() - s->have, s->end - s->pos);
        ssize_t got = pread(s->fd, s->buf.data() + s->have, want, (off_t)s->pos);
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            return -1;
        }
        s->have += (size_t)got;
        s->pos += (uint64_t)got;
    }
    return 0;
}

static uint32_t take_u32(QuickMergeSource *s)
{
    uint32_t v;
    // Keys have any length, so the number may lie unaligned and is copied out. The caller must
    // have made its bytes readable with need.
    memcpy(&v, s->buf.data() + s->at, sizeof v);
    s->at += sizeof v;
    return v;
}

static void read_ids(QuickMergeSource *s, std::vector<ID> &out, uint32_t n)
{
    out.resize(n);
    if (n > 0)
        memcpy(out.data(), s->buf.data() + s->at, sizeof(ID) * n);
    s->at += sizeof(ID) * n;
}

// Decodes the next record of a source into its current fields.
static void advance(QuickMergeSource *s)
{
    s->valid = 0;
    if (s->fd < 0) {
        if (s->next_slot >= s->slots.size())
            return;
        const QuickTable *t = s->table;
        const QuickSlot *q = s->slots[s->next_slot++];
        s->key = q->key;
        s->count = q->count;
        const ID *ids = q->ids == nullptr && q->count > 1 ? nullptr : slot_ids(t, q);
        s->stored = ids == nullptr ? 0 : q->count;
        s->ids.assign(ids, ids + s->stored);
        s->ranks.assign(s->stored, QUICK_RANK_UNKNOWN);
        if (t->rank_mode)
            for (uint32_t i = 0; i < s->stored; i++)
                s->ranks[i] = ids[capacity_of(q->count) + i];
        auto big = t->big->find(q->key);
        s->has_big = big != t->big->end();
        if (s->has_big)
            s->big = big->second;
        s->valid = 1;
        return;
    }
    if (need(s, sizeof(uint32_t)) != 0)
        return;
    uint32_t n = take_u32(s);
    if (need(s, n + 2 * sizeof(uint32_t)) != 0)
        return;
    s->key.assign(s->buf.data() + s->at, n);
    s->at += n;
    s->count = take_u32(s);
    s->stored = take_u32(s);
    // Ids and ranks, then the has-big byte: with four-byte ids, 3 stored ids need 2 * 4 * 3 + 1 =
    // 25 bytes.
    if (need(s, 2 * sizeof(ID) * s->stored + 1) != 0)
        return;
    read_ids(s, s->ids, s->stored);
    read_ids(s, s->ranks, s->stored);
    s->has_big = s->buf[s->at++];
    if (s->has_big) {
        if (need(s, sizeof(QuickBig)) != 0)
            return;
        memcpy(&s->big, s->buf.data() + s->at, sizeof(QuickBig));
        s->at += sizeof(QuickBig);
    }
    s->valid = 1;
}

// Heap order: smaller key first, earlier source first among equal keys.
static bool heap_after(const QuickMerge *m, int a, int b)
{
    // The standard heap functions keep the greatest element in front, so the order is turned round
    // to bring up the smallest key. Between equal keys the source number decides, and sources
    // stand in the order they were gathered.
    int c = strcmp(m->sources[a]->key.c_str(), m->sources[b]->key.c_str());
    return c != 0 ? c > 0 : a > b;
}

// A source's key must not change while it is in the heap, so it is popped before advance and
// pushed after.
static void heap_push(QuickMerge *m, int src)
{
    m->heap.push_back(src);
    std::push_heap(m->heap.begin(), m->heap.end(),
                   [m](int a, int b) { return heap_after(m, a, b); });
}

static int heap_pop(QuickMerge *m)
{
    std::pop_heap(m->heap.begin(), m->heap.end(),
                  [m](int a, int b) { return heap_after(m, a, b); });
    int src = m->heap.back();
    m->heap.pop_back();
    return src;
}

// One source per run, then the table in memory, whose ids are the latest. The table must stay as
// it is until quick_merge_end, as the last source holds pointers to its slots.
void quick_merge_start(QuickMerge *m, QuickTable *t)
{
    m->sources.clear();
    m->heap.clear();
    for (int r = 0; r < t->runs; r++) {
        QuickMergeSource *s = new QuickMergeSource();
        s->fd = t->spill_fd;
        s->pos = (*t->run_offsets)[r];
        s->end = (*t->run_offsets)[r + 1];
        s->buf.resize(READ_BUFFER);
        s->at = s->have = 0;
        m->sources.push_back(s);
    }
    QuickMergeSource *mem = new QuickMergeSource();
    mem->fd = -1;
    mem->slots = sorted_slots(t);
    mem->next_slot = 0;
    mem->table = t;
    m->sources.push_back(mem);
    for (size_t i = 0; i < m->sources.size(); i++) {
        advance(m->sources[i]);
        if (m->sources[i]->valid)
            heap_push(m, (int)i);
    }
}

// The event of the list's p-th id, which lies in part s after cum ids.
static QuickEvent event_at(const QuickMergeSource *s, uint32_t cum, uint32_t p)
{
    // With nothing before it, the part holds the start of the list, so its own QuickBig is right.
    // Otherwise p counts from 1 over the whole list: with 1000 ids before, the 2047th is ids[2047
    // - 1000 - 1] = ids[1046]. Such a part comes from a later run, which knows its ranks.
    if (cum == 0)
        return p == QUICK_SPLIT_AT ? s->big.split : s->big.full;
    uint32_t q = p - cum - 1;
    QuickEvent e = {s->ids[q], s->ranks[q]};
    return e;
}

// Joins all parts of the smallest key into one list. The list, its key and its ids live in `m` and
// last until the next call.
const QuickList *quick_merge_next(QuickMerge *m)
{
    if (m->heap.empty())
        return nullptr;
    std::vector<int> parts;
    parts.push_back(heap_pop(m));
    m->key = m->sources[parts[0]]->key;
    while (!m->heap.empty() && m->sources[m->heap.front()]->key == m->key)
        parts.push_back(heap_pop(m));
    std::sort(parts.begin(), parts.end());

    QuickList *l = &m->list;
    memset(l, 0, sizeof *l);
    m->ids.clear();
    uint32_t cum = 0;
    for (int p : parts) {
        QuickMergeSource *s = m->sources[p];
        if (cum < QUICK_KEEP_IDS) {
            if (cum == 0)
                l->first = s->stored > 0 ? s->ids[0] : s->big.first;
            uint32_t top = std::min<uint32_t>(cum + s->count, QUICK_KEEP_IDS);
            if (cum < QUICK_SPLIT_AT && QUICK_SPLIT_AT <= top)
                l->split = event_at(s, cum, QUICK_SPLIT_AT);
            if (QUICK_KEEP_IDS <= top)
                l->full = event_at(s, cum, QUICK_KEEP_IDS);
            for (uint32_t i = 0; i < s->stored && m->ids.size() < QUICK_KEEP_IDS; i++)
                m->ids.push_back(s->ids[i]);
            cum = top;
        }
        // A part past the limit is still advanced, or its record would come up again as a list of
        // its own.
        advance(s);
        if (s->valid)
            heap_push(m, p);
    }
    l->key = m->key.c_str();
    l->count = cum;
    l->ids = m->ids.data();
    return l;
}

void quick_merge_end(QuickMerge *m)
{
    for (QuickMergeSource *s : m->sources)
        delete s;
    m->sources.clear();
    m->heap.clear();
}
