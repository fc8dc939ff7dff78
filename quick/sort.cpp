// The sort of quick mode: each text's first 16 bytes as two numbers, spread
// byte by byte (most significant first) into shares, down to shares small
// enough for a comparison sort.
#include "quick/sort.h"

#include <algorithm>
#include <cstring>
#include <memory>

// A text's first 16 bytes as two big-endian numbers (zeros after its end),
// so that most comparisons of a sort touch no text.
typedef struct SortKey {
    uint64_t high, low;
    const char *text;
    uint32_t index;
    uint32_t length;
} SortKey;

enum {
    SORT_PREFIX = 16,
    SORT_SMALL = 32,          // shares of at most this many keys are sorted by comparison
    SORT_AHEAD = 8,           // texts ahead fetched while the keys are made
};

static uint64_t big_endian_at(const char *key, size_t length, size_t at)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (length >= at + 8) {
        uint64_t w;
        memcpy(&w, key + at, sizeof w);
        return __builtin_bswap64(w);
    }
#endif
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

static SortKey sort_key(const char *text, size_t length, size_t index)
{
    return {big_endian_at(text, length, 0), big_endian_at(text, length, 8), text,
            (uint32_t)index, (uint32_t)length};
}

// Byte `at` (0 to 15) of a key's first 16 bytes.
static inline unsigned sort_digit(const SortKey &k, int at)
{
    uint64_t w = at < 8 ? k.high : k.low;
    return (unsigned)(w >> (56 - 8 * (at & 7))) & 0xff;
}

// Byte order of the keys v[0..n), whose bytes before `at` are all alike:
// spread by byte `at` (through tmp), then each share on its own, down to
// shares small enough for a comparison sort.
static void radix_sort(SortKey *v, SortKey *tmp, size_t n, int at)
{
    while (n > SORT_SMALL && at < SORT_PREFIX) {
        uint32_t count[256] = {0};
        for (size_t i = 0; i < n; i++)
            count[sort_digit(v[i], at)]++;
        unsigned first = sort_digit(v[0], at);
        if (count[first] == n) {
            at++;  // one share: nothing moves
            continue;
        }
        uint32_t start[256];
        uint32_t sum = 0;
        for (int d = 0; d < 256; d++) {
            start[d] = sum;
            sum += count[d];
        }
        uint32_t put[256];
        memcpy(put, start, sizeof put);
        for (size_t i = 0; i < n; i++)
            tmp[put[sort_digit(v[i], at)]++] = v[i];
        memcpy(v, tmp, n * sizeof *v);
        for (int d = 0; d < 256; d++)
            if (count[d] > 1)
                radix_sort(v + start[d], tmp, count[d], at + 1);
        return;
    }
    if (n > 1)
        std::sort(v, v + n, sort_key_less);
}

static void sort_keys(std::vector<SortKey> &v)
{
    if (v.size() < 2)
        return;
    // Left unset: every key of it is written before it is read.
    std::unique_ptr<SortKey[]> tmp(new SortKey[v.size()]);
    radix_sort(v.data(), tmp.get(), v.size(), 0);
}

void quick_sort_texts(std::vector<QuickText> *texts)
{
    std::vector<SortKey> v(texts->size());
    for (size_t i = 0; i < v.size(); i++) {
        const QuickText &t = (*texts)[i];
        v[i] = sort_key(t.text, t.length, t.tag);
    }
    sort_keys(v);
    for (size_t i = 0; i < v.size(); i++)
        (*texts)[i] = {v[i].text, v[i].length, v[i].index};
}

// The sort keys of the table's slots that hold a list, in key order.
static std::vector<SortKey> table_keys(const QuickTable *t)
{
    std::vector<SortKey> keys;
    keys.reserve(t->used);
    for (size_t i = 0; i <= t->mask; i++) {
        if (i + SORT_AHEAD <= t->mask && t->slots[i + SORT_AHEAD].key != nullptr)
            __builtin_prefetch(t->slots[i + SORT_AHEAD].key);
        const QuickSlot *s = &t->slots[i];
        if (s->key == nullptr)
            continue;
        if (t->rank_mode && s->count == QUICK_KEEP_IDS && s->ids == nullptr)
            continue;  // a marker of a list full in an earlier run
        keys.push_back(sort_key(s->key, strlen(s->key), i));
    }
    sort_keys(keys);
    return keys;
}

std::vector<QuickSorted> quick_table_sorted(QuickTable *t)
{
    std::vector<SortKey> keys = table_keys(t);
    std::vector<QuickSorted> out(keys.size());
    for (size_t i = 0; i < keys.size(); i++) {
        if (i + SORT_AHEAD < keys.size())
            __builtin_prefetch(&t->slots[keys[i + SORT_AHEAD].index]);
        const SortKey &k = keys[i];
        out[i].slot = t->slots[k.index];
        out[i].length = k.length;
    }
    return out;
}

int quick_table_visit_sorted(QuickTable *t, QuickSlotVisit visit, void *arg)
{
    std::vector<SortKey> keys = table_keys(t);
    for (size_t i = 0; i < keys.size(); i++) {
        if (i + SORT_AHEAD < keys.size())
            __builtin_prefetch(&t->slots[keys[i + SORT_AHEAD].index]);
        const SortKey &k = keys[i];
        if (visit(arg, &t->slots[k.index], k.length) != 0)
            return -1;
    }
    return 0;
}
