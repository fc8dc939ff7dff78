// Writing gathered lists in key order. Lists below the split size are put as
// they come out of the merge; the few that reach 2047 ids are kept back,
// because whether their continuation records can be made depends on the
// other lists: two key texts can give the same continuation key (=1 with
// first id 2047 and =120 with first id 47), and the list that splits while
// another holds the key becomes allids. The lists whose continuation keys
// coincide are replayed in the order their 2047th and 4093rd insertions
// happened, which decides, as it did for insert_key, who gets the key.
#include "quick/write.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "quick/pool.h"
#include "quick/put_queue.h"
#include "quick/runs.h"
#include "quick/sort.h"
#include "quick/table.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/idl.h"

enum {
    CLAIM_TAKE = 0,
    CLAIM_GIVE_BACK = 1,
    WRITE_AHEAD = 8,          // lists ahead whose key and ids are fetched
};

// The records below are local to one quick_write_lists call, on the thread
// that writes the file.

// A list of 2047 ids or more, kept back until the clashes are known.
typedef struct HeldList {
    std::string key;
    uint32_t count;
    std::vector<ID> ids;          // all of them when count < QUICK_KEEP_IDS
    QuickStamp split, full;
    std::string cont[2];          // continuation keys of its two blocks
    int clashed;
} HeldList;

// One step of the replay: at its 2047th insertion a list takes its two
// continuation keys (CLAIM_TAKE); at its 4093rd it becomes allids and gives
// them back (CLAIM_GIVE_BACK).
typedef struct ContinuationClaim {
    QuickStamp when;
    int kind;
    int list;                     // index in the held lists
} ContinuationClaim;

// One record of a held list, to be put in key order.
typedef struct Record {
    std::string key;
    IdList *block;
    const std::string *list_key;  // key of the list the record belongs to
} Record;

int quick_put(Backend *be, CachedDb *db, const void *key, size_t key_size, const void *data,
              size_t data_size)
{
    Datum k = {const_cast<void *>(key), key_size};
    Datum d = {const_cast<void *>(data), data_size};
    return ldbm_cache_put(be, db, k, d, LDBM_REPLACE) == 0 ? 0 : -1;
}

static int put_block(Backend *be, CachedDb *db, const char *key, size_t key_size,
                     const IdList *b)
{
    return quick_put(be, db, key, key_size, b, idl_bytes(b));
}

// Counts a put as a read of the file would count its record: a key that
// does not begin as a continuation key is put once (the parts hold no key in
// common; only a continuation record may replace another), so the puts
// counted are the file's records.
static void count_put(QuickWriteCounts *c, const char *key, ID max)
{
    if (key[0] == IDL_CONT_CHAR)
        return;
    c->keys++;
    if (max == 0)
        c->allids++;
}

static std::string cont_key(const std::string &key, ID first)
{
    std::vector<char> buf(key.size() + IDL_CONT_EXTRA);
    int n = idl_cont_key(buf.data(), key.c_str(), first);
    return std::string(buf.data(), (size_t)n - 1);
}

static bool earlier(const ContinuationClaim &a, const ContinuationClaim &b)
{
    if (a.when.id != b.when.id)
        return a.when.id < b.when.id;
    if (a.when.rank != b.when.rank)
        return a.when.rank < b.when.rank;
    return a.kind < b.kind;
}

// Marks the lists that lose a continuation key to another list.
static void resolve_clashes(std::vector<HeldList> &big)
{
    std::map<std::string, std::vector<int>> users;
    for (size_t i = 0; i < big.size(); i++) {
        big[i].cont[0] = cont_key(big[i].key, big[i].ids.empty() ? 0 : big[i].ids[0]);
        big[i].cont[1] = cont_key(big[i].key, big[i].split.id);
        users[big[i].cont[0]].push_back((int)i);
        users[big[i].cont[1]].push_back((int)i);
    }
    std::vector<ContinuationClaim> events;
    std::vector<char> shared(big.size(), 0);
    for (auto &u : users)
        if (u.second.size() > 1)
            for (int i : u.second)
                shared[i] = 1;
    for (size_t i = 0; i < big.size(); i++) {
        if (!shared[i])
            continue;
        events.push_back({big[i].split, CLAIM_TAKE, (int)i});
        if (big[i].count >= QUICK_KEEP_IDS)
            events.push_back({big[i].full, CLAIM_GIVE_BACK, (int)i});
    }
    std::sort(events.begin(), events.end(), earlier);
    std::map<std::string, int> held;
    for (const ContinuationClaim &e : events) {
        HeldList &b = big[e.list];
        if (e.kind == CLAIM_TAKE) {
            if (held.count(b.cont[0]) != 0 || held.count(b.cont[1]) != 0) {
                b.clashed = 1;
                continue;
            }
            held[b.cont[0]] = e.list;
            held[b.cont[1]] = e.list;
        } else if (!b.clashed) {
            held.erase(b.cont[0]);
            held.erase(b.cont[1]);
        }
    }
}

static bool record_less(const Record &a, const Record &b)
{
    return a.key < b.key;
}

// Capacities of the single block that n ascending insertions leave, for
// every n, as the ID-list code computes them.
static std::vector<ID> single_capacities(int maxids, int maxindirect)
{
    std::vector<ID> known((size_t)maxids + 1, 0);
    std::vector<ID> ids((size_t)maxids);
    for (int i = 0; i < maxids; i++)
        ids[(size_t)i] = (ID)i + 1;
    IdlRecord out[LDBM_MAXINDIRECT + 1];
    for (int k = 1; k <= maxids; k++) {
        int m = idl_encode_ascending("k", ids.data(), k, maxids, maxindirect, 0, out);
        known[(size_t)k] = out[0].block->max;
        idl_records_release(out, m);
    }
    return known;
}

// The state of one quick_write_lists call.
typedef struct Writer {
    Backend *be;
    CachedDb *db;
    ID allids_count;
    std::vector<HeldList> held;    // lists of 2047 ids or more, in key order
    std::vector<ID> capacity;      // of a single block, by id count
    int rc;                        // -1 once a put failed
    std::string *failed_key;       // the list of the first failure
    QuickPutQueue *puts;           // of the lists below the split size
    QuickWriteCounts counts;
} Writer;

static void fail(Writer *w, const std::string &key)
{
    if (w->rc == 0) {
        w->rc = -1;
        *w->failed_key = key;
    }
}

// A list below the split size is put at once; a larger one waits.
static void take_list(Writer *w, const QuickList *l, size_t key_length)
{
    if (l->count >= QUICK_SPLIT_AT) {
        HeldList b;
        b.key = l->key;
        b.count = l->count;
        if (l->count < QUICK_KEEP_IDS)
            b.ids.assign(l->ids, l->ids + l->count);
        else
            b.ids.assign(1, l->first);
        b.split = l->split;
        b.full = l->full;
        b.clashed = 0;
        w->held.push_back(std::move(b));
        return;
    }
    // The block as an IdList: its capacity, its count, the ids, zeros up to
    // the capacity.
    ID max = w->capacity[l->count];
    char *data = quick_put_queue_add(w->puts, l->key, key_length + 1, sizeof(ID) * (2 + (size_t)max));
    ID head[2] = {max, l->count};
    memcpy(data, head, sizeof head);
    memcpy(data + sizeof head, l->ids, sizeof(ID) * l->count);
    memset(data + sizeof head + sizeof(ID) * l->count, 0, sizeof(ID) * (max - l->count));
    count_put(&w->counts, l->key, max);
}

// The lists of one part's table in key order (runs merged with memory).
typedef struct PartLists {
    QuickTable *table;
    std::vector<QuickSorted> sorted;  // a table that never spilled
    std::vector<QuickSorted> *given;  // its sort made ahead, or null
    size_t next;
    QuickMerge merge;                 // one that did
    QuickList list;                   // the present list
    const QuickList *now;             // null at the end
    size_t length;                    // of its key
} PartLists;

static void part_advance(PartLists *s)
{
    if (s->table->runs == 0) {
        if (s->next >= s->sorted.size()) {
            s->now = nullptr;
            return;
        }
        // The lists are read in key order, all over the memory: ask for
        // the next ones early.
        if (s->next + WRITE_AHEAD < s->sorted.size()) {
            const QuickSlot &ahead = s->sorted[s->next + WRITE_AHEAD].slot;
            __builtin_prefetch(ahead.key);
            if (ahead.count > 1 && ahead.ids != nullptr)
                __builtin_prefetch(ahead.ids);
        }
        quick_slot_list(s->table, &s->sorted[s->next].slot, &s->list);
        s->length = s->sorted[s->next].length;
        s->next++;
        s->now = &s->list;
        return;
    }
    s->now = quick_merge_next(&s->merge);
    if (s->now != nullptr)
        s->length = strlen(s->now->key);
}

// A part's lists made ready to be read in key order: sorted, or the merge of
// its runs started (any thread, once the part's gathering is over).
static void part_start(void *arg)
{
    PartLists *s = (PartLists *)arg;
    s->next = 0;
    if (s->table->runs == 0 && s->given != nullptr)
        s->sorted.swap(*s->given);
    else if (s->table->runs == 0)
        s->sorted = quick_table_sorted(s->table);
    else
        quick_merge_start(&s->merge, s->table);
    part_advance(s);
}

int quick_write_lists(QuickTable *t, Backend *be, CachedDb *db, ID allids_count,
                      std::string *failed_key)
{
    return quick_write_parts_shared(&t, 1, be, db, allids_count, failed_key, nullptr);
}

int quick_write_parts_shared(QuickTable *const *tables, size_t n, Backend *be, CachedDb *db,
                             ID allids_count, std::string *failed_key, QuickPool *pool)
{
    QuickWriteCounts counts;
    return quick_write_parts_counted(tables, nullptr, n, be, db, allids_count, failed_key, pool,
                                     &counts);
}

int quick_write_parts_counted(QuickTable *const *tables, std::vector<QuickSorted> *sorted,
                              size_t n, Backend *be, CachedDb *db, ID allids_count,
                              std::string *failed_key, QuickPool *pool, QuickWriteCounts *counts)
{
    Writer w;
    w.be = be;
    w.db = db;
    w.allids_count = allids_count;
    w.rc = 0;
    w.failed_key = failed_key;
    w.counts = {0, 0};
    w.capacity = single_capacities(db->maxids, db->maxindirect);
    // The parts are sorted side by side when they all fit in memory; the
    // merges of spilled tables start one after the other, as the memory
    // their starts take at once is not counted.
    int spilled = 0;
    for (size_t k = 0; k < n; k++)
        spilled |= tables[k]->runs != 0;
    std::vector<PartLists> parts(n);
    std::vector<QuickSideJob *> starts(n, nullptr);
    for (size_t k = 0; k < n; k++) {
        parts[k].table = tables[k];
        parts[k].given = sorted != nullptr && tables[k]->runs == 0 ? &sorted[k] : nullptr;
        if (k > 0)
            starts[k] = quick_side_job_start(spilled ? nullptr : pool, part_start, &parts[k]);
    }
    part_start(&parts[0]);
    for (size_t k = 1; k < n; k++)
        quick_side_job_finish(starts[k]);
    // The puts of the lists run on another worker while the next are merged.
    w.puts = quick_put_queue_start(pool, be, db, 0);
    for (;;) {
        // The parts hold no key in common: the smallest present key is next.
        PartLists *least = nullptr;
        for (PartLists &s : parts)
            if (s.now != nullptr &&
                (least == nullptr || strcmp(s.now->key, least->now->key) < 0))
                least = &s;
        if (least == nullptr)
            break;
        take_list(&w, least->now, least->length);
        part_advance(least);
    }
    for (PartLists &s : parts)
        if (s.table->runs != 0)
            quick_merge_end(&s.merge);
    std::string put_failed;
    if (quick_put_queue_finish(w.puts, &put_failed) != 0)
        fail(&w, put_failed);

    std::vector<HeldList> &big = w.held;
    IdlRecord out[LDBM_MAXINDIRECT + 1];
    resolve_clashes(big);
    std::vector<Record> records;
    for (HeldList &b : big) {
        if (b.clashed || b.count >= QUICK_KEEP_IDS) {
            IdList *all = idl_create(0);
            all->count = allids_count;
            records.push_back({b.key, all, &b.key});
            continue;
        }
        int n = idl_encode_ascending(b.key.c_str(), b.ids.data(), (int)b.count, db->maxids,
                                     db->maxindirect, allids_count, out);
        for (int i = 0; i < n; i++) {
            records.push_back({std::string(out[i].key), out[i].block, &b.key});
            out[i].block = nullptr;
        }
        idl_records_release(out, n);
    }
    std::sort(records.begin(), records.end(), record_less);
    for (Record &r : records) {
        if (put_block(be, db, r.key.c_str(), r.key.size() + 1, r.block) != 0)
            fail(&w, *r.list_key);
        count_put(&w.counts, r.key.c_str(), r.block->max);
        idl_release(r.block);
    }
    *counts = w.counts;
    return w.rc;
}
