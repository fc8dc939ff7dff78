// Keys of quick mode: the types met and their tables, the making of the
// keys of a value (as the index code makes them), the keys jobs, which work
// on several batches of a type side by side, and the take, which hands
// their keys to the type's group in batch order on the type's chain.
#include "quick/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "store/ldbm_config.h"
#include "store/index.h"
#include "quick/runs.h"
#include "store/index_rule.h"

enum {
    SPILL_FLOOR = 256 << 10,      // tables below this (or 1/64 of the budget) never spill
    SPILL_FLOOR_SHARE = 64,
    TRIM_SHARE = 16,              // spills free this share of the budget before a give-back
    SHORT_KEY = 16,
    PIECE_GROUPS = 8,             // a keys job makes at most this many group_items keys
};

QuickTable *quick_load_table(QuickLoad *load)
{
    QuickTable *t = new QuickTable();
    quick_table_init(t, &load->memory_used);
    return t;
}

QuickType *quick_type_register(QuickLoad *load, const std::string &name,
                               const std::string &spelling)
{
    auto it = load->types.find(name);
    if (it != load->types.end())
        return it->second;
    QuickType *t = new QuickType();
    t->name = name;
    t->spelling = spelling;
    ldbm_index_lookup(load->li, name.c_str(), &t->mask, &t->syntax);
    t->unsafe = t->mask != 0 ? index_pass_refusal(spelling.c_str()) : nullptr;
    t->table = nullptr;
    t->group = nullptr;
    t->chain = nullptr;
    t->parts = std::min<int>(std::max(load->type_parts, 1), QUICK_MAX_PARTS);
    t->part = nullptr;
    t->db = nullptr;
    t->opened_ahead = 0;
    t->next_batch_number = 0;
    t->next_to_take = 0;
    t->keys_ready = new std::map<uint64_t, KeysJob *>();
    if (t->mask != 0) {
        load->indexed_types.push_back(t);
        t->part = new QuickPart[t->parts];
        for (int k = 0; k < t->parts; k++) {
            QuickPart *p = &t->part[k];
            p->table = nullptr;
            p->group = nullptr;
            p->chain = nullptr;
            p->write_hint = 0;
            p->full_snapshot_used = 0;
            if (t->unsafe == nullptr) {
                p->table = quick_load_table(load);
                p->group = new QuickGroup();
                p->chain = quick_chain_new(load->pool, 0);
                load->live_tables++;
            }
        }
        t->table = t->part[0].table;
        t->group = t->part[0].group;
        t->chain = t->part[0].chain;
    }
    load->types[name] = t;
    return t;
}

size_t quick_type_write_hint(const QuickType *t)
{
    size_t sum = 0;
    for (int k = 0; k < t->parts; k++)
        sum += t->part[k].write_hint.load(std::memory_order_relaxed);
    return sum;
}

// Where index_value_keys sends the keys of one value: local to the call,
// on the thread that holds the groups (and `table`).
typedef struct KeySink {
    QuickGroup **groups;      // by part
    int parts;
    int only;                 // the one part kept, or -1: every part
    ID id;
    uint32_t *rank;
    // When set, the group of `only` goes to this table every `items` keys,
    // so that the keys of one big value never pile up.
    QuickTable *table;
    size_t items;
    QuickLoad *load;
} KeySink;

// The group of a key of this hash, or null when the sink keeps another part.
static inline QuickGroup *sink_group(const KeySink *s, uint32_t hash)
{
    if (s->parts == 1)
        return s->groups[0];
    int p = quick_part_of(hash, s->parts);
    if (s->only >= 0 && p != s->only)
        return nullptr;
    return s->groups[p];
}

static void sink_add(KeySink *s, const char *key, size_t n, QuickStamp when)
{
    if (n >= 1 && n <= QUICK_SHORT_KEY) {
        uint64_t word = quick_short_word(key, n);
        uint32_t hash = quick_short_hash(word);
        QuickGroup *g = sink_group(s, hash);
        if (g != nullptr)
            quick_group_add_short_hashed(g, word, hash, n, when);
        return;
    }
    uint32_t hash = quick_hash(key, n);
    QuickGroup *g = sink_group(s, hash);
    if (g != nullptr)
        quick_group_add_hashed(g, key, n, hash, when);
}

// add_key of a key longer than QUICK_SHORT_KEY bytes (or empty), apart so
// that the short keys' path needs no frame for its buffer.
static __attribute__((noinline)) void add_long_key(KeySink *s, int index_type, char prefix,
                                                   const char *text, QuickStamp when)
{
    size_t n = 0;
    while (n < SHORT_KEY && text[n] != 0)
        n++;
    if (n == SHORT_KEY)
        n += strlen(text + n);
    if (prefix == 0) {
        sink_add(s, text, n, when);
        return;
    }
    char buf[INDEX_BUFFER_SIZE];
    if (n + 1 < sizeof buf) {
        buf[0] = prefix;
        memcpy(buf + 1, text, n);
        sink_add(s, buf, n + 1, when);
        return;
    }
    size_t length;
    char *key = index_make_key(index_type, text, buf, &length);
    sink_add(s, key, length, when);
    index_free_key(key, buf);
}

static void add_key(void *arg, int index_type, const char *text)
{
    KeySink *s = (KeySink *)arg;
    QuickStamp when = {s->id, (*s->rank)++};
    char prefix = index_type_prefix(index_type);
    uint64_t word;
    size_t total;
    if (index_type == INDEX_SUB && text[0] != 0 && text[1] != 0 && text[2] != 0 &&
        text[3] == 0) {
        // A substring piece, most keys of all: its word without a loop.
        word = (unsigned char)prefix | (uint64_t)(unsigned char)text[0] << 8 |
               (uint64_t)(unsigned char)text[1] << 16 | (uint64_t)(unsigned char)text[2] << 24;
        total = 4;
    } else {
        // Most other keys are short too: their word is made as they are counted.
        word = (unsigned char)prefix;
        total = prefix != 0;
        for (const char *p = text; *p != 0 && total <= QUICK_SHORT_KEY; p++, total++)
            word |= (uint64_t)(unsigned char)*p << (8 * total);
        if (total > QUICK_SHORT_KEY || total == 0) {
            add_long_key(s, index_type, prefix, text, when);
            return;
        }
    }
    uint32_t hash = quick_short_hash(word);
    QuickGroup *g = sink_group(s, hash);
    if (g != nullptr)
        quick_group_add_short_hashed(g, word, hash, total, when);
}

static void add_key_in_pieces(void *arg, int index_type, const char *text)
{
    add_key(arg, index_type, text);
    KeySink *s = (KeySink *)arg;
    QuickGroup *g = s->groups[s->only];
    if (g->items.size() >= s->items) {
        quick_group_flush(g, s->table);
        quick_budget_check(s->load, s->table);
    }
}

// The keys of a value into groups by part (a keys job's).
static void index_value_into(QuickGroup **groups, QuickType *type, const char *value,
                             size_t length, ID id, uint32_t *rank)
{
    KeySink sink = {groups, type->parts, -1, id, rank, nullptr, 0, nullptr};
    index_value_keys(value, length, type->mask, type->syntax, add_key, &sink);
}

// Insertions of one part that go to its table at a flush.
static size_t part_items(const QuickLoad *load, const QuickType *type)
{
    return std::max<size_t>(load->group_items / (size_t)type->parts, 1);
}

// The keys of one part into its own group, moved to its table piece by
// piece; for the thread that holds the part's table.
static void index_value_in_pieces(QuickLoad *load, QuickType *type, int part,
                                  const char *value, size_t length, ID id, uint32_t *rank)
{
    QuickGroup *groups[QUICK_MAX_PARTS];
    QuickPart *p = &type->part[part];
    groups[part] = p->group;
    KeySink sink = {groups, type->parts, part, id, rank, p->table, part_items(load, type), load};
    index_value_keys(value, length, type->mask, type->syntax, add_key_in_pieces, &sink);
}

void quick_index_value(QuickLoad *load, QuickType *type, const char *value, size_t length, ID id,
                       uint32_t *rank)
{
    // Each part makes all the keys and keeps its own; the ranks count them all.
    uint32_t start = *rank;
    for (int k = 0; k < type->parts; k++) {
        *rank = start;
        index_value_in_pieces(load, type, k, value, length, id, rank);
    }
}

// The most keys a value of `length` bytes can give: a substring piece per
// byte, an approximate key per word, presence and equality.
static size_t value_keys_bound(size_t length)
{
    return 2 * length + 4;
}

// Keys of one part of the values of one batch and type from job->rest on,
// in order.
static void make_rest_in_pieces(KeysJob *job, QuickType *type, int part)
{
    const std::vector<QuickItem> &items = job->batch->types[job->type].items;
    if (job->rest >= items.size())
        return;
    ID current = items[job->rest].id;
    uint32_t rank = job->rest_rank;
    for (size_t i = job->rest; i < items.size(); i++) {
        const QuickItem &item = items[i];
        if (item.id != current) {
            current = item.id;
            rank = 0;
        }
        index_value_in_pieces(job->batch->load, type, part, item.value, item.length, item.id,
                              &rank);
    }
}

void quick_budget_check(QuickLoad *load, QuickTable *t)
{
    quick_table_account(t);
    // The next insertions may double the table's places: that growth counts now.
    size_t growth = quick_table_growth(t, load->group_items);
    size_t used = load->memory_used.load() + growth;
    if (used <= load->budget)
        return;
    size_t mine = quick_table_bytes(t) + growth;
    int tables = load->live_tables.load();
    size_t floor = std::min<size_t>(SPILL_FLOOR, load->budget / SPILL_FLOOR_SHARE);
    if (mine < floor || mine * 2 * (size_t)(tables > 0 ? tables : 1) < used)
        return;
    size_t before = quick_table_bytes(t);
    if (quick_table_spill(t, load->li->directory) == 0) {
        size_t after = quick_table_bytes(t);
        size_t freed = before > after ? before - after : 0;
        if (load->spilled_since_trim.fetch_add(freed) + freed >= load->budget / TRIM_SHARE) {
            load->spilled_since_trim = 0;
            quick_memory_trim();
        }
        return;
    }
    std::lock_guard<std::mutex> hold(load->flow_lock);
    if (!load->spill_warned) {
        load->spill_warned = 1;
        fflush(stdout);
        fprintf(stderr, "dbforge: cannot write a temporary file in \"%s\" (%s); "
                        "going on in memory\n", load->li->directory, strerror(errno));
    }
}

// The keys of a batch's values of one part go to the part's group in batch
// order, one batch at a time (the part's chain), so that the ids of every
// list ascend.
static void take_job(void *arg)
{
    KeysTake *take = (KeysTake *)arg;
    KeysJob *job = take->job;
    QuickBatch *b = job->batch;
    QuickType *type = b->types[job->type].type;
    QuickPart *p = &type->part[take->part];
    quick_group_take(p->group, job->keys[take->part]);
    {
        std::lock_guard<std::mutex> hold(type->order_lock);
        p->idle_groups.push_back(job->keys[take->part]);
    }
    make_rest_in_pieces(job, type, take->part);
    // Several batches go to the table at once: a list met in many of them is
    // visited once for all.
    if (p->group->items.size() >= part_items(b->load, type)) {
        quick_group_flush(p->group, p->table);
        quick_budget_check(b->load, p->table);
        QuickTable *t = p->table;
        // The runs spilled count too: they are written with the rest.
        size_t spilled = t->runs > 0 ? (size_t)t->run_offsets->back() : 0;
        p->write_hint.store(t->used * QUICK_PUT_BYTES + t->arena.bytes + t->block_bytes + spilled,
                            std::memory_order_relaxed);
        // Keys under lists full by now are dropped as they are made.
        if (p->group->full_used != p->full_snapshot_used) {
            std::shared_ptr<const QuickFullSet> copy = quick_full_set_of(p->group);
            p->full_snapshot_used = p->group->full_used;
            std::lock_guard<std::mutex> hold(type->order_lock);
            p->full_snapshot = std::move(copy);
        }
    }
    if (--job->takes_left > 0)
        return;
    delete job;
    quick_batch_release(b);
}

// Makes the keys of one batch's values of one type (any worker, batches of
// a type side by side), then hands the batches made, in order, to the chain.
void quick_keys_job(void *arg)
{
    KeysJob *job = (KeysJob *)arg;
    QuickBatch *b = job->batch;
    BatchType *bt = &b->types[job->type];
    QuickType *type = bt->type;
    {
        // A group of an earlier job has room already: no growth, no new pages.
        std::lock_guard<std::mutex> hold(type->order_lock);
        for (int k = 0; k < type->parts; k++) {
            QuickPart *p = &type->part[k];
            if (!p->idle_groups.empty()) {
                job->keys[k] = p->idle_groups.back();
                p->idle_groups.pop_back();
            }
            if (job->keys[k] == nullptr)
                job->keys[k] = new QuickGroup();
            quick_group_know_full(job->keys[k], p->full_snapshot);
            job->takes[k] = {job, k};
        }
    }
    QuickLoad *load = b->load;
    // What one job gathers stays within a few flushes of the type's group:
    // a big value goes to the table in pieces, in the take.
    size_t most = load->group_items * PIECE_GROUPS;
    ID current = 0;
    uint32_t rank = 0;
    size_t made = 0;
    job->rest = bt->items.size();
    for (size_t i = 0; i < bt->items.size(); i++) {
        const QuickItem &item = bt->items[i];
        if (item.id != current) {
            current = item.id;
            rank = 0;
        }
        if (made + value_keys_bound(item.length) > most) {
            job->rest = i;
            job->rest_rank = rank;
            break;
        }
        index_value_into(job->keys, type, item.value, item.length, item.id, &rank);
        made = 0;
        for (int k = 0; k < type->parts; k++)
            made += job->keys[k]->items.size();
    }
    int handed = 0;
    {
        std::lock_guard<std::mutex> hold(type->order_lock);
        (*type->keys_ready)[job->batch_number] = job;
        for (auto it = type->keys_ready->begin();
             it != type->keys_ready->end() && it->first == type->next_to_take;
             it = type->keys_ready->erase(it)) {
            // Ahead of the writings: a type whose gathering lags behind
            // must not wait for every other file to be written.
            for (int k = 0; k < type->parts; k++)
                quick_chain_push_first(type->part[k].chain, take_job, &it->second->takes[k]);
            type->next_to_take++;
            handed++;
        }
    }
    std::lock_guard<std::mutex> hold(load->flow_lock);
    load->keys_making -= handed;
    load->flow.notify_all();
}

void quick_batch_queue_keys(QuickBatch *b)
{
    QuickLoad *load = b->load;
    for (size_t k = 0; k < b->types.size(); k++) {
        BatchType &bt = b->types[k];
        if (!bt.gathered || bt.items.empty() || bt.type->table == nullptr)
            continue;
        b->pending++;
        KeysJob *job = new KeysJob();
        job->batch = b;
        job->type = k;
        job->batch_number = bt.type->next_batch_number++;
        for (int part = 0; part < QUICK_MAX_PARTS; part++)
            job->keys[part] = nullptr;
        job->takes_left = bt.type->parts;
        job->rest = 0;
        job->rest_rank = 0;
        {
            std::lock_guard<std::mutex> hold(load->flow_lock);
            load->keys_making++;
        }
        quick_pool_submit(load->pool, quick_keys_job, job);
    }
}

void quick_keys_wait(QuickLoad *load)
{
    std::unique_lock<std::mutex> hold(load->flow_lock);
    while (load->keys_making > 0)
        load->flow.wait(hold);
}

void quick_part_end(QuickPart *p)
{
    quick_group_flush(p->group, p->table);
    quick_group_release(p->group);
    delete p->group;
    p->group = nullptr;
    for (QuickGroup *g : p->idle_groups)
        delete g;
    p->idle_groups.clear();
    p->full_snapshot.reset();
}

typedef struct PartJob {
    QuickType *type;
    int part;
} PartJob;

static void part_end_job(void *arg)
{
    PartJob *job = (PartJob *)arg;
    quick_part_end(&job->type->part[job->part]);
    delete job;
}

static void push_on(QuickChain *c, QuickJob job, void *arg, int first)
{
    if (first)
        quick_chain_push_first(c, job, arg);
    else
        quick_chain_push(c, job, arg);
}

void quick_type_queue_writing(QuickType *t, QuickJob write, void *arg, int first)
{
    if (t->parts == 1) {
        push_on(t->chain, write, arg, first);
        return;
    }
    QuickChain *after[QUICK_MAX_PARTS];
    for (int k = 1; k < t->parts; k++) {
        after[k - 1] = t->part[k].chain;
        push_on(after[k - 1], part_end_job, new PartJob{t, k}, first);
    }
    quick_chain_push_joined(t->chain, after, (size_t)t->parts - 1, write, arg, first);
}
