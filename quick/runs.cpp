// Spilled runs of a table and the merge that reads a table back. A run is
// one segment of the table's temporary file, sorted by key, a key at most
// once: key length (u32), key bytes, count (u32), stored (u32), stored ids,
// stored ranks, has-marks byte, then a QuickSplitMarks when it is 1.
#include "quick/runs.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "quick/sort.h"
#include "quick/temp_file.h"

enum {
    WRITE_BUFFER = 1 << 20,
    // A merge reads each run in pieces of READ_BUFFER, or less when the
    // table has many runs: its read buffers together stay near
    // MERGE_READ_BYTES (a load under a small budget spills hundreds of runs
    // per table, and every file is merged at once at the end).
    READ_BUFFER = 1 << 16,
    READ_BUFFER_MIN = 8 << 10,
    MERGE_READ_BYTES = 2 << 20,
};

static void put_u32(std::string &b, uint32_t v)
{
    b.append((const char *)&v, sizeof v);
}

// Appends the buffer to the run file at `offset` and empties it.
static int flush_at(int fd, std::string &b, uint64_t offset)
{
    if (quick_write_at(fd, b.data(), b.size(), offset) != 0)
        return -1;
    b.clear();
    return 0;
}

static int open_spill(QuickTable *t, const char *directory)
{
    t->spill_fd = quick_temp_file(directory);
    if (t->spill_fd < 0)
        return -1;
    t->run_offsets->push_back(0);
    return 0;
}

// The run being spilled: its buffer and the bytes of the file before it.
typedef struct SpillWrite {
    QuickTable *table;
    std::string b;
    uint64_t written;
} SpillWrite;

static int spill_slot(void *arg, const QuickSlot *s, size_t length)
{
    SpillWrite *w = (SpillWrite *)arg;
    QuickTable *t = w->table;
    std::string &b = w->b;
    QuickList l;
    quick_slot_list(t, s, &l);
    const ID *ranks = quick_slot_ranks(t, s);
    uint32_t stored = l.ids == nullptr ? 0 : s->count;
    put_u32(b, (uint32_t)length);
    b.append(s->key, length);
    put_u32(b, s->count);
    put_u32(b, stored);
    b.append((const char *)l.ids, sizeof(ID) * stored);
    for (uint32_t i = 0; i < stored; i++)
        put_u32(b, ranks != nullptr ? ranks[i] : QUICK_RANK_UNKNOWN);
    auto marks = t->split_marks->find(s->key);
    b.push_back(marks != t->split_marks->end() ? 1 : 0);
    if (marks != t->split_marks->end())
        b.append((const char *)&marks->second, sizeof(QuickSplitMarks));
    if (s->count == QUICK_KEEP_IDS)
        t->full_keys->insert(s->key);
    if (b.size() >= WRITE_BUFFER) {
        uint64_t at = w->written;
        w->written += b.size();
        if (flush_at(t->spill_fd, b, at) != 0)
            return -1;
    }
    return 0;
}

int quick_table_spill(QuickTable *t, const char *directory)
{
    if (t->spill_fd < 0 && open_spill(t, directory) != 0)
        return -1;
    SpillWrite w;
    w.table = t;
    w.b.reserve(WRITE_BUFFER + 4 * sizeof(ID) * QUICK_KEEP_IDS);
    w.written = t->run_offsets->back();
    if (quick_table_visit_sorted(t, spill_slot, &w) != 0)
        return -1;
    uint64_t at = w.written;
    w.written += w.b.size();
    if (flush_at(t->spill_fd, w.b, at) != 0)
        return -1;
    t->run_offsets->push_back(w.written);
    t->runs++;
    quick_table_restart(t);
    return 0;
}

// One sorted input of a merge: a run of the file or the table in memory.
// The current record is decoded into the fields below.
struct QuickMergeSource {
    int fd;                       // -1: the table in memory
    uint64_t pos, end;            // run bytes not yet read
    std::vector<char> buf;
    size_t at, have;              // unread bytes buf[at .. have)
    std::vector<QuickSorted> slots;
    size_t next_slot;
    const QuickTable *table;
    // current record
    int valid;
    std::string key;
    uint32_t count, stored;
    std::vector<ID> ids, ranks;
    int has_marks;                // marks: where the list split and filled
    QuickSplitMarks marks;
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
        size_t want = std::min<uint64_t>(s->buf.size() - s->have, s->end - s->pos);
        if (quick_read_at(s->fd, s->buf.data() + s->have, want, s->pos) != 0)
            return -1;
        s->have += want;
        s->pos += want;
    }
    return 0;
}

static uint32_t take_u32(QuickMergeSource *s)
{
    uint32_t v;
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
        const QuickSlot *q = &s->slots[s->next_slot++].slot;
        QuickList l;
        quick_slot_list(t, q, &l);
        const ID *ranks = quick_slot_ranks(t, q);
        s->key = q->key;
        s->count = q->count;
        s->stored = l.ids == nullptr ? 0 : q->count;
        s->ids.assign(l.ids, l.ids + s->stored);
        if (ranks != nullptr)
            s->ranks.assign(ranks, ranks + s->stored);
        else
            s->ranks.assign(s->stored, QUICK_RANK_UNKNOWN);
        auto marks = t->split_marks->find(q->key);
        s->has_marks = marks != t->split_marks->end();
        if (s->has_marks)
            s->marks = marks->second;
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
    if (need(s, 2 * sizeof(ID) * s->stored + 1) != 0)
        return;
    read_ids(s, s->ids, s->stored);
    read_ids(s, s->ranks, s->stored);
    s->has_marks = s->buf[s->at++];
    if (s->has_marks) {
        if (need(s, sizeof(QuickSplitMarks)) != 0)
            return;
        memcpy(&s->marks, s->buf.data() + s->at, sizeof(QuickSplitMarks));
        s->at += sizeof(QuickSplitMarks);
    }
    s->valid = 1;
}

// Heap order: smaller key first, earlier source first among equal keys.
static bool heap_after(const QuickMerge *m, int a, int b)
{
    int c = strcmp(m->sources[a]->key.c_str(), m->sources[b]->key.c_str());
    return c != 0 ? c > 0 : a > b;
}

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

void quick_merge_start(QuickMerge *m, QuickTable *t)
{
    m->sources.clear();
    m->heap.clear();
    size_t piece = t->runs > 0 ? MERGE_READ_BYTES / (size_t)t->runs : (size_t)READ_BUFFER;
    piece = std::min<size_t>(READ_BUFFER, std::max<size_t>(READ_BUFFER_MIN, piece));
    for (int r = 0; r < t->runs; r++) {
        QuickMergeSource *s = new QuickMergeSource();
        s->fd = t->spill_fd;
        s->pos = (*t->run_offsets)[r];
        s->end = (*t->run_offsets)[r + 1];
        s->buf.resize(piece);
        s->at = s->have = 0;
        m->sources.push_back(s);
    }
    QuickMergeSource *mem = new QuickMergeSource();
    mem->fd = -1;
    mem->slots = quick_table_sorted(t);
    mem->next_slot = 0;
    mem->table = t;
    m->sources.push_back(mem);
    for (size_t i = 0; i < m->sources.size(); i++) {
        advance(m->sources[i]);
        if (m->sources[i]->valid)
            heap_push(m, (int)i);
    }
}

// The event of the list's p-th id, which lies in part s after cum ids (the
// part's first `skip` ids left out).
static QuickStamp stamp_at(const QuickMergeSource *s, uint32_t cum, uint32_t skip, uint32_t p)
{
    if (cum == 0)
        return p == QUICK_SPLIT_AT ? s->marks.split : s->marks.full;
    uint32_t q = p - cum - 1 + skip;
    QuickStamp e = {s->ids[q], s->ranks[q]};
    return e;
}

const QuickList *quick_merge_next(QuickMerge *m)
{
    if (m->heap.empty())
        return nullptr;
    // Kept from list to list: a merge gives millions of them.
    std::vector<int> &parts = m->parts;
    parts.clear();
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
                l->first = s->stored > 0 ? s->ids[0] : s->marks.first;
            // A spill within one entry leaves its id at the end of one run
            // and at the start of the next: it counts once. (Below the
            // allids count every part before this one kept all its ids.)
            uint32_t skip =
                !m->ids.empty() && s->stored > 0 && s->ids[0] == m->ids.back() ? 1 : 0;
            uint32_t top = std::min<uint32_t>(cum + s->count - skip, QUICK_KEEP_IDS);
            if (cum < QUICK_SPLIT_AT && QUICK_SPLIT_AT <= top)
                l->split = stamp_at(s, cum, skip, QUICK_SPLIT_AT);
            if (QUICK_KEEP_IDS <= top)
                l->full = stamp_at(s, cum, skip, QUICK_KEEP_IDS);
            for (uint32_t i = skip; i < s->stored && m->ids.size() < QUICK_KEEP_IDS; i++)
                m->ids.push_back(s->ids[i]);
            cum = top;
        }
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
    std::vector<int>().swap(m->parts);
}
