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
    t->db = nullptr;
    t->opened_ahead = 0;
    t->write_hint = 0;
    t->next_batch_number = 0;
    t->next_to_take = 0;
    t->keys_ready = new std::map<uint64_t, KeysJob *>();
    t->idle_groups = new std::vector<QuickGroup *>();
    t->full_snapshot_used = 0;
    if (t->mask != 0) {
        load->indexed_types.push_back(t);
        if (t->unsafe == nullptr) {
            t->table = quick_load_table(load);
            t->group = new QuickGroup();
            t->chain = quick_chain_new(load->pool, 0);
            load->live_tables++;
        }
    }
    load->types[name] = t;
    return t;
}

// Where index_value_keys sends the keys of one value: local to the call,
// on the thread that holds `group` (and `table`).
typedef struct KeySink {
    QuickGroup *group;
    ID id;
    uint32_t *rank;
    // When set, the group goes to this table every group_items keys, so
    // that the keys of one big value never pile up.
    QuickTable *table;
    QuickLoad *load;
} KeySink;

static void add_key(void *arg, int index_type, const char *text)
{
    KeySink *s = (KeySink *)arg;
    QuickStamp when = {s->id, (*s->rank)++};
    char prefix = index_type_prefix(index_type);
    // Most keys (substring pieces above all) are short: their word is made
    // as they are bytes_counted.
    uint64_t word = (unsigned char)prefix;
    size_t total = prefix != 0;
    for (const char *p = text; *p != 0 && total <= QUICK_SHORT_KEY; p++, total++)
        word |= (uint64_t)(unsigned char)*p << (8 * total);
    if (total <= QUICK_SHORT_KEY && total > 0) {
        quick_group_add_short(s->group, word, total, when);
        return;
    }
    size_t n = 0;
    while (n < SHORT_KEY && text[n] != 0)
        n++;
    if (n == SHORT_KEY)
        n += strlen(text + n);
    if (prefix == 0) {
        quick_group_add(s->group, text, n, when);
        return;
    }
    char buf[INDEX_BUFFER_SIZE];
    if (n + 1 < sizeof buf) {
        buf[0] = prefix;
        memcpy(buf + 1, text, n);
        quick_group_add(s->group, buf, n + 1, when);
        return;
    }
    size_t length;
    char *key = index_make_key(index_type, text, buf, &length);
    quick_group_add(s->group, key, length, when);
    index_free_key(key, buf);
}

static void add_key_in_pieces(void *arg, int index_type, const char *text)
{
    add_key(arg, index_type, text);
    KeySink *s = (KeySink *)arg;
    if (s->group->items.size() >= s->load->group_items) {
        quick_group_flush(s->group, s->table);
        quick_budget_check(s->load, s->table);
    }
}

static void index_value_into(QuickGroup *g, QuickType *type, const char *value, size_t length,
                             ID id, uint32_t *rank)
{
    KeySink sink = {g, id, rank, nullptr, nullptr};
    index_value_keys(value, length, type->mask, type->syntax, add_key, &sink);
}

// The same into the type's own group, moved to its table piece by piece;
// for the thread that holds the table.
static void index_value_in_pieces(QuickLoad *load, QuickType *type, const char *value,
                                  size_t length, ID id, uint32_t *rank)
{
    KeySink sink = {type->group, id, rank, type->table, load};
    index_value_keys(value, length, type->mask, type->syntax, add_key_in_pieces, &sink);
}

void quick_index_value(QuickLoad *load, QuickType *type, const char *value, size_t length, ID id,
                       uint32_t *rank)
{
    index_value_in_pieces(load, type, value, length, id, rank);
}

// The most keys a value of `length` bytes can give: a substring piece per
// byte, an approximate key per word, presence and equality.
static size_t value_keys_bound(size_t length)
{
    return 2 * length + 4;
}

// Keys of the values of one batch and type from job->rest on, in order.
static void make_rest_in_pieces(KeysJob *job, QuickType *type)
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
        index_value_in_pieces(job->batch->load, type, item.value, item.length, item.id, &rank);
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
    if (quick_table_spill(t, load->li->directory) == 0) {
        quick_memory_trim();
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

// The keys of a batch's values go to the type's group in batch order, one
// batch at a time (the type's chain), so that the ids of every list ascend.
static void take_job(void *arg)
{
    KeysJob *job = (KeysJob *)arg;
    QuickBatch *b = job->batch;
    QuickType *type = b->types[job->type].type;
    quick_group_take(type->group, job->keys);
    {
        std::lock_guard<std::mutex> hold(type->order_lock);
        type->idle_groups->push_back(job->keys);
    }
    make_rest_in_pieces(job, type);
    // Several batches go to the table at once: a list met in many of them is
    // visited once for all.
    if (type->group->items.size() >= b->load->group_items) {
        quick_group_flush(type->group, type->table);
        quick_budget_check(b->load, type->table);
        QuickTable *t = type->table;
        type->write_hint.store(t->used * QUICK_PUT_BYTES + t->arena.bytes + t->block_bytes,
                               std::memory_order_relaxed);
        // Keys under lists full by now are dropped as they are made.
        if (type->group->full_used != type->full_snapshot_used) {
            auto copy = std::make_shared<const std::vector<uint64_t>>(type->group->full);
            type->full_snapshot_used = type->group->full_used;
            std::lock_guard<std::mutex> hold(type->order_lock);
            type->full_snapshot = std::move(copy);
        }
    }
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
        if (!type->idle_groups->empty()) {
            job->keys = type->idle_groups->back();
            type->idle_groups->pop_back();
        }
        if (job->keys == nullptr)
            job->keys = new QuickGroup();
        job->keys->known_full = type->full_snapshot;
    }
    QuickLoad *load = b->load;
    // What one job gathers stays within a few flushes of the type's group:
    // a big value goes to the table in pieces, in the take.
    size_t most = load->group_items * PIECE_GROUPS;
    ID current = 0;
    uint32_t rank = 0;
    job->rest = bt->items.size();
    for (size_t i = 0; i < bt->items.size(); i++) {
        const QuickItem &item = bt->items[i];
        if (item.id != current) {
            current = item.id;
            rank = 0;
        }
        if (job->keys->items.size() + value_keys_bound(item.length) > most) {
            job->rest = i;
            job->rest_rank = rank;
            break;
        }
        index_value_into(job->keys, type, item.value, item.length, item.id, &rank);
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
            quick_chain_push_first(type->chain, take_job, it->second);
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
        job->keys = nullptr;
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
