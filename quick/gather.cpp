// The one read of a quick load. The main thread reads records exactly as the
// entry pass does, packs them into batches and keeps their texts aside for
// id2entry.dbb. When gathering, a batch is parsed (by the main thread, or by
// a worker when one is idle) and taken in by the main thread in input order
// (new types and the DN facts depend on what came before). The workers turn
// the values of every indexed type into keys, several batches at once, and
// each type's chain adds them to its table in batch order, so that the ids
// of each list ascend; once the input is read, id2entry.dbb is stored.
#include "quick/load.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>

#include "config/ldbm_config.h"
#include "loader/console.h"
#include "loader/driver.h"
#include "loader/phase.h"
#include "quick/spool.h"
#include "quick/write.h"
#include "store/index.h"
#include "store/index_rule.h"
#include "store/nextid.h"
#include "store/writeback.h"
#include "support/fatal.h"
#include "text/dn.h"
#include "text/ldif.h"

enum {
    BATCH_RECORDS = 1024,
    BATCH_BYTES = 1 << 20,
    IN_FLIGHT_PER_THREAD = 4,
    IN_FLIGHT_MIN = 8,
    IN_FLIGHT_MAX = 64,
    ID_LINE_SIZE = 16,
    SPILL_FLOOR = 256 << 10,      // tables below this (or 1/64 of the budget) never spill
    SPILL_FLOOR_SHARE = 64,
    SHORT_KEY = 16,
    COMMIT_BEHIND = 4,            // batches parsed ahead of the one taken in
    PIECE_GROUPS = 8,             // a keys job makes at most this many group_items keys
};

static const char DN_TYPE[] = "dn";

// One value of an indexed type.
typedef struct QuickItem {
    ID id;
    uint32_t length;
    const char *value;
} QuickItem;

// A type as one batch meets it.
typedef struct BatchType {
    std::string name;             // lower-cased
    std::string spelling;
    int indexed;                  // values are gathered
    int scanned;                  // the driver's scan would consider it
    QuickType *type;              // set when the batch is taken in
    std::vector<QuickItem> items;
} BatchType;

typedef struct QuickBatch {
    QuickLoad *load;
    ID first;
    std::vector<char> text;       // records with their id line, each NUL-ended (parsed in
                                  // place once spooled)
    std::vector<size_t> start;    // offset of each record in text
    std::vector<size_t> size;     // its stored size (to a NUL, the NUL included)
    std::vector<size_t> prefix;   // length of its id line
    std::vector<char> work;       // copies parsed in place (without a spool)
    std::vector<BatchType> types;
    std::vector<int> has_dn;
    std::vector<std::string> dn, parent;  // upper-cased normalized
    std::vector<char> root;       // the parent is the root (key =0)
    std::atomic<int> pending;     // jobs still using the batch
    int parsed;                   // its parse job is over (under the flow lock)
} QuickBatch;

// Batches parsed by the workers, taken in by the reader in input order.
typedef std::deque<QuickBatch *> CommitQueue;

typedef struct KeysJob {
    QuickBatch *batch;
    size_t type;                  // index in batch->types
    uint64_t seq;                 // the batch's number among the type's
    QuickGroup *made;             // its keys, until they go to the type's group
    // Values from `rest` on would have made too many keys at once: their
    // keys are made in the take, in pieces (`rest_rank`: the rank of the
    // entry's next insertion when that value's entry began before it).
    size_t rest;
    uint32_t rest_rank;
} KeysJob;

static std::atomic<int> live_tables;


static int in_flight_max(void)
{
    long n = IN_FLIGHT_PER_THREAD * (long)(job_count > 0 ? job_count : 1);
    return (int)std::max<long>(IN_FLIGHT_MIN, std::min<long>(n, IN_FLIGHT_MAX));
}

static void batch_release(QuickBatch *b)
{
    if (--b->pending > 0)
        return;
    QuickLoad *load = b->load;
    delete b;
    std::lock_guard<std::mutex> hold(load->flow_lock);
    load->in_flight--;
    load->flow.notify_all();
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
    t->early = 0;
    t->write_hint = 0;
    t->next_seq = 0;
    t->next_take = 0;
    t->made = new std::map<uint64_t, KeysJob *>();
    t->spare = new std::vector<QuickGroup *>();
    t->full_copied = 0;
    if (t->mask != 0) {
        load->scanned.push_back(t);
        if (t->unsafe == nullptr) {
            t->table = new QuickTable();
            quick_table_init(t->table);
            t->group = new QuickGroup();
            t->chain = quick_chain_new(load->pool, 0);
            live_tables++;
        }
    }
    load->types[name] = t;
    return t;
}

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
    QuickEvent when = {s->id, (*s->rank)++};
    char prefix = index_type_prefix(index_type);
    // Most keys (substring pieces above all) are short: their word is made
    // as they are counted.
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
    size_t used = quick_memory_used.load();
    if (used <= load->budget)
        return;
    size_t mine = quick_table_bytes(t);
    int tables = live_tables.load();
    size_t floor = std::min<size_t>(SPILL_FLOOR, load->budget / SPILL_FLOOR_SHARE);
    if (mine < floor || mine * 2 * (size_t)(tables > 0 ? tables : 1) < used)
        return;
    if (quick_table_spill(t, load->li->directory) == 0)
        return;
    std::lock_guard<std::mutex> hold(load->flow_lock);
    if (!load->spill_warned) {
        load->spill_warned = 1;
        fflush(stdout);
        fprintf(stderr, "dbforge: cannot write a temporary file in \"%s\" (%s); "
                        "going on in memory\n", load->li->directory, strerror(errno));
    }
}

static void store_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    QuickLoad *load = b->load;
    for (size_t i = 0; i < b->start.size() && !load->entry_failed; i++) {
        const char *text = b->text.data() + b->start[i];
        size_t size = b->size[i];
        ID id = b->first + (ID)i;
        unsigned char key[LDBM_ID_BYTES];
        ldbm_id_encode(id, key);
        if (quick_put(load->be, load->id2entry, key, sizeof key, text, size) != 0) {
            load->entry_failed_text = text;
            load->entry_failed = 1;
        }
    }
    batch_release(b);
}

static void spool_store_job(void *arg)
{
    QuickLoad *load = (QuickLoad *)arg;
    if (load->entry_failed)
        return;
    int rc = quick_spool_store(&load->spool, load->be, load->id2entry, &load->entry_failed_text);
    if (rc != 0)
        load->entry_failed = rc == -2 ? 2 : 1;
}

// The keys of a batch's values go to the type's group in batch order, one
// batch at a time (the type's chain), so that the ids of every list ascend.
static void take_job(void *arg)
{
    KeysJob *job = (KeysJob *)arg;
    QuickBatch *b = job->batch;
    QuickType *type = b->types[job->type].type;
    quick_group_take(type->group, job->made);
    {
        std::lock_guard<std::mutex> hold(type->order_lock);
        type->spare->push_back(job->made);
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
        if (type->group->full_used != type->full_copied) {
            auto copy = std::make_shared<const std::vector<uint64_t>>(type->group->full);
            type->full_copied = type->group->full_used;
            std::lock_guard<std::mutex> hold(type->order_lock);
            type->full_copy = std::move(copy);
        }
    }
    delete job;
    batch_release(b);
}

// Makes the keys of one batch's values of one type (any worker, batches of
// a type side by side), then hands the batches made, in order, to the chain.
static void keys_job(void *arg)
{
    KeysJob *job = (KeysJob *)arg;
    QuickBatch *b = job->batch;
    BatchType *bt = &b->types[job->type];
    QuickType *type = bt->type;
    {
        // A group of an earlier job has room already: no growth, no new pages.
        std::lock_guard<std::mutex> hold(type->order_lock);
        if (!type->spare->empty()) {
            job->made = type->spare->back();
            type->spare->pop_back();
        }
        if (job->made == nullptr)
            job->made = new QuickGroup();
        job->made->known_full = type->full_copy;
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
        if (job->made->items.size() + value_keys_bound(item.length) > most) {
            job->rest = i;
            job->rest_rank = rank;
            break;
        }
        index_value_into(job->made, type, item.value, item.length, item.id, &rank);
    }
    int handed = 0;
    {
        std::lock_guard<std::mutex> hold(type->order_lock);
        (*type->made)[job->seq] = job;
        for (auto it = type->made->begin();
             it != type->made->end() && it->first == type->next_take;
             it = type->made->erase(it)) {
            // Ahead of the writings: a type whose gathering lags behind
            // must not wait for every other file to be written.
            quick_chain_push_first(type->chain, take_job, it->second);
            type->next_take++;
            handed++;
        }
    }
    std::lock_guard<std::mutex> hold(load->flow_lock);
    load->keys_making -= handed;
    load->flow.notify_all();
}

// Takes a parsed batch in: new types, the DN facts, the keys jobs.
static void commit_batch(QuickBatch *b)
{
    QuickLoad *load = b->load;
    for (BatchType &bt : b->types)
        if (bt.scanned)
            bt.type = quick_type_register(load, bt.name, bt.spelling);
    for (size_t i = 0; i < b->start.size(); i++) {
        quick_dns_note(&load->dns, b->has_dn[i] ? b->dn[i].c_str() : nullptr);
        if (b->has_dn[i])
            quick_dns_set_parent(&load->dns, b->first + (ID)i,
                                 b->root[i] ? quick_dn_root : b->parent[i].c_str());
    }
    for (size_t k = 0; k < b->types.size(); k++) {
        BatchType &bt = b->types[k];
        if (!bt.indexed || bt.items.empty() || bt.type->table == nullptr)
            continue;
        b->pending++;
        KeysJob *job = new KeysJob();
        job->batch = b;
        job->type = k;
        job->seq = bt.type->next_seq++;
        job->made = nullptr;
        job->rest = 0;
        job->rest_rank = 0;
        {
            std::lock_guard<std::mutex> hold(load->flow_lock);
            load->keys_making++;
        }
        quick_pool_submit(load->pool, keys_job, job);
    }
}

// The batch's entry for a type name, made on first use.
static BatchType *batch_type(QuickBatch *b, std::unordered_map<std::string, size_t> &local,
                             const char *type)
{
    std::string name = type;
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    auto it = local.find(name);
    if (it != local.end())
        return &b->types[it->second];
    BatchType bt;
    bt.name = name;
    bt.spelling = type;
    bt.scanned = ldif_scan_refusal(type) == nullptr;
    bt.indexed = 0;
    bt.type = nullptr;
    if (bt.scanned) {
        int mask = 0, syntax = 0;
        ldbm_index_lookup(b->load->li, name.c_str(), &mask, &syntax);
        bt.indexed = mask != 0 && index_pass_refusal(type) == nullptr;
    }
    local[name] = b->types.size();
    b->types.push_back(std::move(bt));
    return &b->types.back();
}

// The records of a batch mostly spell their types alike and in the same
// order: `guess` holds the type of each line of the record before.
static void parse_record(QuickBatch *b, std::unordered_map<std::string, size_t> &local,
                         std::vector<size_t> &guess, size_t i, char *text)
{
    ID id = b->first + (ID)i;
    char *raw_dn = nullptr;
    size_t n = 0;
    // Batches are parsed at debug level 0 only: no bad line is traced.
    for_each_ldif_line(text, nullptr, [&](char *type, char *value, int length) {
        if (raw_dn == nullptr && strcmp(type, DN_TYPE) == 0)
            raw_dn = value;
        BatchType *bt;
        if (n < guess.size() && b->types[guess[n]].spelling == type) {
            bt = &b->types[guess[n]];
        } else {
            bt = batch_type(b, local, type);
            if (n >= guess.size())
                guess.resize(n + 1);
            guess[n] = (size_t)(bt - b->types.data());
        }
        n++;
        if (bt->indexed)
            bt->items.push_back({id, (uint32_t)length, value});
        return 0;
    });
    b->has_dn[i] = raw_dn != nullptr;
    if (raw_dn == nullptr)
        return;
    // The DN as read stays as it is: the dn index reads it too.
    std::string dn = raw_dn;
    dn.push_back(0);
    dn_normalize_upper(&dn[0]);
    b->dn[i] = dn.c_str();
    char *parent = dn_get_parent(b->load->be, raw_dn);
    b->root[i] = parent == nullptr;
    if (parent != nullptr) {
        dn_normalize_upper(parent);
        b->parent[i] = parent;
        free(parent);
    }
}

static void parse_batch(QuickBatch *b)
{
    size_t n = b->start.size();
    b->has_dn.assign(n, 0);
    b->dn.resize(n);
    b->parent.resize(n);
    b->root.assign(n, 0);
    std::unordered_map<std::string, size_t> local;
    std::vector<size_t> guess;
    if (b->load->spool.fd >= 0) {
        // The texts are kept aside already: they are parsed where they are.
        for (size_t i = 0; i < n; i++)
            parse_record(b, local, guess, i, &b->text[b->start[i] + b->prefix[i]]);
        return;
    }
    // The stores of id2entry.dbb read the texts meanwhile: the parse works
    // on copies, reserved at once so that no value moves.
    size_t bytes = 0;
    for (size_t i = 0; i < n; i++)
        bytes += b->size[i] - b->prefix[i];
    b->work.resize(bytes);
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        size_t len = b->size[i] - b->prefix[i];
        memcpy(&b->work[at], b->text.data() + b->start[i] + b->prefix[i], len);
        parse_record(b, local, guess, i, &b->work[at]);
        at += len;
    }
}

static QuickBatch *batch_new(QuickLoad *load, ID first)
{
    QuickBatch *b = new QuickBatch();
    b->load = load;
    b->first = first;
    b->text.reserve(BATCH_BYTES + BATCH_BYTES / 4);
    return b;
}

static void parse_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    parse_batch(b);
    QuickLoad *load = b->load;
    std::lock_guard<std::mutex> hold(load->flow_lock);
    b->parsed = 1;
    load->flow.notify_all();
}

// Takes in the parsed batches at the head of the queue, in order; waits
// for the head's parse while more than `behind` batches are queued.
static void commit_ready(QuickLoad *load, CommitQueue *queue, size_t behind)
{
    while (!queue->empty()) {
        QuickBatch *b = queue->front();
        {
            std::unique_lock<std::mutex> hold(load->flow_lock);
            while (!b->parsed && queue->size() > behind)
                load->flow.wait(hold);
            if (!b->parsed)
                return;
        }
        queue->pop_front();
        commit_batch(b);
        batch_release(b);
    }
}

static void batch_submit(QuickLoad *load, QuickBatch *b, CommitQueue *queue)
{
    {
        std::unique_lock<std::mutex> hold(load->flow_lock);
        if (load->in_flight >= in_flight_max()) {
            // The batches waiting to be taken in hold their share too.
            hold.unlock();
            commit_ready(load, queue, 0);
            hold.lock();
        }
        while (load->in_flight >= in_flight_max())
            load->flow.wait(hold);
        load->in_flight++;
    }
    // The batch's own share is given back once it is taken in.
    if (load->spool.fd >= 0) {
        // Keeping the texts aside for id2entry.dbb is a copy: the reader
        // does it, and leaves the workers to the keys.
        for (size_t i = 0; i < b->start.size(); i++)
            quick_spool_add(&load->spool, b->first + (ID)i, b->text.data() + b->start[i],
                            b->size[i]);
        b->pending = 1;
    } else {
        b->pending = 2;
        quick_chain_push(load->entry_chain, store_job, b);
    }
    if (!load->gather) {
        batch_release(b);
        return;
    }
    // The workers parse; what depends on the batches before it (new types,
    // the DN facts, the order of the keys jobs) is done here, in order.
    // The reader parses itself unless a worker is idle.
    queue->push_back(b);
    if (quick_pool_backlog(load->pool) > 0) {
        parse_batch(b);
        b->parsed = 1;
    } else {
        b->parsed = 0;
        quick_pool_submit_first(load->pool, parse_job, b);
    }
    commit_ready(load, queue, COMMIT_BEHIND);
}

static void entries_writeback_job(void *arg)
{
    QuickLoad *load = (QuickLoad *)arg;
    ldbm_cache_writeback(load->id2entry);
}

// "N\n" of a positive N, as the entry pass prints it in front of a record.
static void format_id_line(char line[ID_LINE_SIZE], int n)
{
    char digits[ID_LINE_SIZE];
    int k = 0;
    do {
        digits[k++] = (char)('0' + n % 10);
        n /= 10;
    } while (n > 0);
    int at = 0;
    while (k > 0)
        line[at++] = digits[--k];
    line[at++] = '\n';
    line[at] = 0;
}

int quick_read_input(QuickLoad *load)
{
    LdifReader reader;
    ldif_reader_init(&reader);
    char id_line[ID_LINE_SIZE];
    reader.prefix = id_line;
    int count = 0;
    CommitQueue queue;
    QuickBatch *b = batch_new(load, 1);
    for (;;) {
        format_id_line(id_line, count + 1);
        char *text = read_ldif_record(&reader);
        check_input_read(&reader);
        if (text == nullptr)
            break;
        if (!ldif_record_is_blank(&reader)) {
            count++;
            // What the entry pass stores: the text and its NUL (a record
            // holding a zero byte ended the load in check_input_read).
            size_t len = reader.length + 1;
            b->start.push_back(b->text.size());
            b->size.push_back(len);
            b->prefix.push_back(reader.prefix_length);
            b->text.insert(b->text.end(), text, text + len);
            if (b->start.size() >= BATCH_RECORDS || b->text.size() >= BATCH_BYTES) {
                batch_submit(load, b, &queue);
                b = batch_new(load, (ID)count + 1);
            }
        }
        ldif_reader_clear(&reader);
    }
    ldif_reader_free(&reader);
    if (!b->start.empty())
        batch_submit(load, b, &queue);
    else
        delete b;
    commit_ready(load, &queue, 0);
    if (load->spool.fd >= 0)
        quick_chain_push(load->entry_chain, spool_store_job, load);
    quick_chain_push(load->entry_chain, entries_writeback_job, load);
    // Every batch's keys are on their chain before a writing is queued behind them.
    std::unique_lock<std::mutex> hold(load->flow_lock);
    while (load->keys_making > 0)
        load->flow.wait(hold);
    return count;
}

void quick_entries_wait(QuickLoad *load)
{
    quick_chain_wait(load->entry_chain);
    if (load->entry_failed == 2) {
        fflush(stdout);
        fatal_exit("the temporary file of the entries in \"%s\" failed: %s", load->li->directory,
                   load->entry_failed_text.c_str());
    }
    if (load->entry_failed) {
        fflush(stdout);
        fprintf(stderr, "error on ldbm_store:\n%s\n", load->entry_failed_text.c_str());
        report_store_failure(load->li->directory, "an entry", ID2ENTRY_NAME LDBM_SUFFIX);
    }
}

