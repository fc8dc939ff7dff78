// The one read of a quick load. The main thread cuts the records exactly as
// the entry pass reads them and packs them into batches, whose texts the
// entry chain keeps aside for id2entry.dbb. When gathering, a batch is
// parsed (by the main thread, or by a worker when one is idle), which also
// makes what the DN set needs of each DN, and taken in by the main thread in
// input order (new types and the DN facts depend on what came before): its
// DN facts go to the DN chain, which notes them batch after batch. The
// workers turn the values of every indexed type into keys, several batches
// at once, and each type's chain adds them to its table in batch order, so
// that the ids of each list ascend; once the input is read, id2entry.dbb is
// stored. When the batches in flight fill their room, the reader puts the
// next ones aside in a temporary file and reads on to the end, so that
// id2entry.dbb is stored while the gathering takes them back.
#include "quick/batch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <strings.h>
#include <unistd.h>

#include "store/ldbm_config.h"
#include "quick/cutter.h"
#include "quick/spool.h"
#include "quick/temp_file.h"
#include "quick/write.h"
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
    COMMIT_BEHIND = 4,            // batches parsed ahead of the one taken in
    DEFERRING_MAX = 16,           // batches put aside whose texts are not yet written
    SPARE_BUFFERS = 16,           // buffers of batches kept for the next ones
    READ_AHEAD = 4,               // batches put aside read back ahead of their turn
};

static const char DN_TYPE[] = "dn";

// Batches parsed by the workers, taken in by the reader in input order.
typedef std::deque<QuickBatch *> CommitQueue;

int quick_flow_limit(const QuickLoad *load)
{
    long n = IN_FLIGHT_PER_THREAD * (long)(load->jobs > 0 ? load->jobs : 1);
    n = std::max<long>(IN_FLIGHT_MIN, std::min<long>(n, IN_FLIGHT_MAX));
    // and no more than the budget holds
    return (int)(load->flow_batches > 0 ? std::min<long>(n, load->flow_batches) : n);
}

void quick_flow_enter(QuickLoad *load)
{
    std::unique_lock<std::mutex> hold(load->flow_lock);
    while (load->in_flight >= quick_flow_limit(load))
        load->flow.wait(hold);
    load->in_flight++;
}

void quick_flow_leave(QuickLoad *load)
{
    std::lock_guard<std::mutex> hold(load->flow_lock);
    load->in_flight--;
    load->flow.notify_all();
}

// Keeps a batch's buffer for a next batch (under the flow lock). Its size
// stays: a resize within it then writes no zeros.
static void spare_buffer(QuickLoad *load, std::vector<char> *buffer)
{
    if (!load->recycle || load->spare_buffers.size() >= SPARE_BUFFERS ||
        buffer->capacity() == 0)
        return;
    load->spare_buffers.push_back(std::move(*buffer));
}

// A kept buffer (of any size), or an empty one (under the flow lock).
static void take_buffer(QuickLoad *load, std::vector<char> *buffer)
{
    if (load->spare_buffers.empty())
        return;
    *buffer = std::move(load->spare_buffers.back());
    load->spare_buffers.pop_back();
}

void quick_batch_release(QuickBatch *b)
{
    if (--b->pending > 0)
        return;
    QuickLoad *load = b->load;
    std::lock_guard<std::mutex> hold(load->flow_lock);
    spare_buffer(load, &b->text);
    spare_buffer(load, &b->work);
    delete b;
    load->in_flight--;
    load->flow.notify_all();
}

// Whether one batch more may be in flight (under the flow lock): as many as
// keep every worker busy. Beyond them the reader puts batches aside and
// reads on (batch_defer).
static bool may_enter(const QuickLoad *load)
{
    return load->in_flight < quick_flow_limit(load);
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
    quick_batch_release(b);
}

static void spool_add_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    for (size_t i = 0; i < b->start.size(); i++)
        quick_spool_add(&b->load->spool, b->first + (ID)i, b->text.data() + b->start[i],
                        b->size[i]);
    quick_batch_release(b);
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

// The DN facts of a batch go to the DN set in input order: the DN chain
// runs the batches' notes one after another, as they are taken in.
static void dn_note_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    quick_dns_note_all(&b->load->dns, b->dn_facts.data(), b->dn_facts.size());
    quick_batch_release(b);
}

// Takes a parsed batch in: new types, the DN facts, the keys jobs.
static void commit_batch(QuickBatch *b)
{
    QuickLoad *load = b->load;
    for (BatchType &bt : b->types)
        if (bt.scannable)
            bt.type = quick_type_register(load, bt.name, bt.spelling);
    // A temporary file of the DNs that failed for the batches before ends
    // the load here, as near as can be to their take.
    quick_dns_check(&load->dns);
    b->pending++;
    quick_chain_push(load->dn_chain, dn_note_job, b);
    quick_batch_queue_keys(b);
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
    bt.scannable = ldif_scan_refusal(type) == nullptr;
    bt.gathered = 0;
    bt.type = nullptr;
    if (bt.scannable) {
        int mask = 0, syntax = 0;
        ldbm_index_lookup(b->load->li, name.c_str(), &mask, &syntax);
        bt.gathered = mask != 0 && index_pass_refusal(type) == nullptr;
    }
    local[name] = b->types.size();
    b->types.push_back(std::move(bt));
    return &b->types.back();
}

// Where a record's DN and parent are in the batch's dn_text (NO_TEXT: it has
// none, ROOT_PARENT: the parent is the root).
typedef struct DnPlace {
    size_t dn, parent;
} DnPlace;

static const size_t NO_TEXT = SIZE_MAX, ROOT_PARENT = SIZE_MAX - 1;

// Appends text and its NUL to the batch's DN texts, upper-cased and
// normalized: its place.
static size_t add_dn_text(QuickBatch *b, const char *text)
{
    size_t at = b->dn_text.size();
    b->dn_text.insert(b->dn_text.end(), text, text + strlen(text) + 1);
    dn_normalize_upper(&b->dn_text[at]);
    b->dn_text.resize(at + strlen(&b->dn_text[at]) + 1);
    return at;
}

// The records of a batch mostly spell their types alike and in the same
// order: `guess` holds the type of each line of the record before.
static void parse_record(QuickBatch *b, std::unordered_map<std::string, size_t> &local,
                         std::vector<size_t> &guess, size_t i, char *text, DnPlace *place)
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
        if (bt->gathered)
            bt->items.push_back({id, (uint32_t)length, value});
        return 0;
    });
    place->dn = place->parent = NO_TEXT;
    if (raw_dn == nullptr)
        return;
    // The DN as read stays as it is (a copy is normalized): the dn index reads it too.
    place->dn = add_dn_text(b, raw_dn);
    char *parent = dn_get_parent(b->load->be, raw_dn);
    place->parent = ROOT_PARENT;
    if (parent != nullptr) {
        place->parent = add_dn_text(b, parent);
        free(parent);
    }
}

static void parse_batch(QuickBatch *b)
{
    size_t n = b->start.size();
    std::vector<DnPlace> places(n);
    std::unordered_map<std::string, size_t> local;
    std::vector<size_t> guess;
    // The entry chain reads the texts meanwhile: the parse works on copies,
    // reserved at once so that no value moves.
    size_t bytes = 0;
    for (size_t i = 0; i < n; i++)
        bytes += b->size[i] - b->prefix[i];
    {
        std::lock_guard<std::mutex> hold(b->load->flow_lock);
        take_buffer(b->load, &b->work);
    }
    b->work.resize(bytes);
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        size_t len = b->size[i] - b->prefix[i];
        memcpy(&b->work[at], b->text.data() + b->start[i] + b->prefix[i], len);
        parse_record(b, local, guess, i, &b->work[at], &places[i]);
        at += len;
    }
    // The DN texts are all in place: what the DN set needs of them is made
    // here, away from the take.
    b->dn_facts.resize(n);
    const char *texts = b->dn_text.data();
    for (size_t i = 0; i < n; i++) {
        const DnPlace &p = places[i];
        const char *parent = p.parent == NO_TEXT      ? nullptr
                             : p.parent == ROOT_PARENT ? quick_dn_root
                                                       : texts + p.parent;
        quick_dn_facts(&b->dn_facts[i], p.dn == NO_TEXT ? nullptr : texts + p.dn, parent);
    }
}

static QuickBatch *batch_new(QuickLoad *load, ID first)
{
    QuickBatch *b = new QuickBatch();
    b->load = load;
    b->first = first;
    {
        std::lock_guard<std::mutex> hold(load->flow_lock);
        take_buffer(load, &b->text);
    }
    b->text.clear();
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
        quick_batch_release(b);
    }
}

// texts_kept: the batch's texts went aside for id2entry.dbb already (it was
// put aside).
// behind: the parsed batches the reader lets wait (commit_ready) once it
// is submitted.
static void batch_submit(QuickLoad *load, QuickBatch *b, CommitQueue *queue, int texts_kept = 0,
                         size_t behind = COMMIT_BEHIND)
{
    {
        std::unique_lock<std::mutex> hold(load->flow_lock);
        if (!may_enter(load)) {
            // The batches waiting to be taken in hold their share too.
            hold.unlock();
            commit_ready(load, queue, 0);
            hold.lock();
        }
        while (!may_enter(load))
            load->flow.wait(hold);
        load->in_flight++;
    }
    // The batch's own share is given back once it is taken in.
    // The texts go to id2entry.dbb (or aside, for it) on the entry chain,
    // in input order, while the batch is parsed.
    b->pending = texts_kept ? 1 : 2;
    if (!texts_kept)
        quick_chain_push(load->entry_chain, load->spool.fd >= 0 ? spool_add_job : store_job, b);
    if (!load->gather) {
        quick_batch_release(b);
        return;
    }
    // The workers parse; what depends on the batches before it (new types,
    // the DN facts, the order of the keys jobs) is done here, in order.
    // With one worker the reader parses itself while that worker is busy;
    // with more, the reader only cuts and takes in, lest it bound them all.
    queue->push_back(b);
    if (load->jobs <= 1 && quick_pool_backlog(load->pool) > 0) {
        parse_batch(b);
        b->parsed = 1;
    } else {
        b->parsed = 0;
        quick_pool_submit_first(load->pool, parse_job, b);
    }
    commit_ready(load, queue, behind);
}

// The two jobs of a batch put aside, side by side: its texts go to the
// spool (the entry chain, in order) and to the deferral file (any worker).
// The last to end gives its memory back.
static void defer_done(QuickBatch *b, int err)
{
    QuickLoad *load = b->load;
    std::lock_guard<std::mutex> hold(load->flow_lock);
    if (err != 0)
        b->deferred_error = err;
    if (--b->deferred_left > 0)
        return;
    spare_buffer(load, &b->text);
    std::vector<char>().swap(b->text);
    b->deferred_written = 1;
    load->deferring--;
    load->flow.notify_all();
}

static void defer_spool_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    for (size_t i = 0; i < b->start.size(); i++)
        quick_spool_add(&b->load->spool, b->first + (ID)i, b->text.data() + b->start[i],
                        b->size[i]);
    defer_done(b, 0);
}

static void defer_write_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    int err = 0;
    if (quick_write_at(b->load->defer_fd, b->text.data(), b->text.size(), b->deferred_at) != 0)
        err = errno != 0 ? errno : EIO;
    defer_done(b, err);
}

// Batches read while those in flight fill their room: the input is read on
// (and id2entry.dbb written) without waiting for the gathering, which takes
// them back in order once there is room. Main only.
typedef struct Deferral {
    int usable;                       // -1 once its file could not be had
    uint64_t size;
    std::deque<QuickBatch *> batches;
    size_t reading;                   // batches at the front whose reading back is queued
} Deferral;

static void defer_read_job(void *arg);

// Queues the reading back of the front batches whose texts are written, up
// to READ_AHEAD of them (under the flow lock).
static void deferred_read_ahead(QuickLoad *load, Deferral *d)
{
    while (d->reading < std::min<size_t>(d->batches.size(), READ_AHEAD) &&
           d->batches[d->reading]->deferred_written)
        quick_pool_submit_first(load->pool, defer_read_job, d->batches[d->reading++]);
}

// The front batch put aside leaves the deferral; its reading back failed
// when `err` is not 0, which ends the load.
static QuickBatch *deferred_pop(QuickLoad *load, Deferral *d, int err)
{
    QuickBatch *b = d->batches.front();
    d->batches.pop_front();
    d->reading--;
    if (err != 0) {
        fflush(stdout);
        fatal_exit("the temporary file of the entries in \"%s\" failed: %s",
                   load->li->directory, strerror(err));
    }
    return b;
}

// While the input is read on, the batches put aside come back as soon as
// the gathering has room for them, so that the workers do not wait for the
// end of the read; the reader itself never waits here.
static void deferred_pump(QuickLoad *load, CommitQueue *queue, Deferral *d)
{
    while (!d->batches.empty()) {
        int err;
        {
            std::lock_guard<std::mutex> hold(load->flow_lock);
            deferred_read_ahead(load, d);
            QuickBatch *b = d->batches.front();
            if (!b->read_back || !may_enter(load))
                return;
            err = b->deferred_error;
        }
        batch_submit(load, deferred_pop(load, d, err), queue, 1, SIZE_MAX);
    }
}

// Puts b aside when the batches in flight have no room for it (or batches
// are aside already: the order holds); 0 when it was not.
static int batch_defer(QuickLoad *load, QuickBatch *b, CommitQueue *queue, Deferral *d)
{
    if (!load->gather || load->spool.fd < 0 || d->usable < 0)
        return 0;
    if (d->batches.empty()) {
        std::lock_guard<std::mutex> hold(load->flow_lock);
        if (may_enter(load))
            return 0;
    }
    if (load->defer_fd < 0) {
        load->defer_fd = quick_temp_file(load->li->directory);
        if (load->defer_fd < 0) {
            d->usable = -1;
            return 0;
        }
    }
    b->deferred_at = d->size;
    b->deferred_bytes = b->text.size();
    b->deferred_written = 0;
    b->deferred_error = 0;
    b->deferred_left = 2;
    d->size += b->text.size();
    {
        std::unique_lock<std::mutex> hold(load->flow_lock);
        while (load->deferring >= DEFERRING_MAX)
            load->flow.wait(hold);
        load->deferring++;
    }
    quick_chain_push(load->entry_chain, defer_spool_job, b);
    // Ahead of the gathering: the reader waits for these writings.
    quick_pool_submit_first(load->pool, defer_write_job, b);
    d->batches.push_back(b);
    // The batches in flight are taken in meanwhile, as their parses end.
    commit_ready(load, queue, SIZE_MAX);
    deferred_pump(load, queue, d);
    return 1;
}

// Reads a batch put aside back into memory, unless its writing failed (any
// worker; the reader waits for it).
static void defer_read_job(void *arg)
{
    QuickBatch *b = (QuickBatch *)arg;
    QuickLoad *load = b->load;
    int err;
    {
        std::lock_guard<std::mutex> hold(load->flow_lock);
        err = b->deferred_error;
        take_buffer(load, &b->text);
    }
    if (err == 0) {
        b->text.resize(b->deferred_bytes);
        if (quick_read_at(load->defer_fd, b->text.data(), b->text.size(), b->deferred_at) != 0)
            err = errno != 0 ? errno : EIO;
    }
    std::lock_guard<std::mutex> hold(load->flow_lock);
    b->deferred_error = err;
    b->read_back = 1;
    load->flow.notify_all();
}

// The file of the batches put aside, closed away from the reader (a big
// one takes a while to give back).
static void defer_close_job(void *arg)
{
    close((int)(intptr_t)arg);
}

// Takes the batches put aside back, in order, as room comes; the next few
// are read back by the workers meanwhile.
static void deferred_submit(QuickLoad *load, CommitQueue *queue, Deferral *d)
{
    while (!d->batches.empty()) {
        QuickBatch *b = d->batches.front();
        int err;
        {
            std::unique_lock<std::mutex> hold(load->flow_lock);
            for (;;) {
                deferred_read_ahead(load, d);
                if (b->read_back)
                    break;
                load->flow.wait(hold);
            }
            err = b->deferred_error;
        }
        batch_submit(load, deferred_pop(load, d, err), queue, 1);
    }
    if (load->defer_fd >= 0)
        quick_pool_submit(load->pool, defer_close_job, (void *)(intptr_t)load->defer_fd);
    load->defer_fd = -1;
}

static void entries_writeback_job(void *arg)
{
    QuickLoad *load = (QuickLoad *)arg;
    ldbm_cache_writeback(load->id2entry);
}

// "N\n" of a positive N, as the entry pass prints it in front of a record:
// its length.
static size_t format_id_line(char line[ID_LINE_SIZE], int n)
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
    return (size_t)at;
}

int quick_read_input(QuickLoad *load)
{
    QuickCutter cutter;
    quick_cutter_init(&cutter, stdin);
    // What check_input_read looks at of a reader.
    LdifReader status;
    ldif_reader_init(&status);
    unsigned long checked_blocks = 0;
    char id_line[ID_LINE_SIZE];
    int count = 0;
    CommitQueue queue;
    Deferral deferral = {0, 0, {}, 0};
    load->recycle = 1;
    QuickBatch *b = batch_new(load, 1);
    for (;;) {
        size_t prefix = format_id_line(id_line, count + 1);
        size_t at = b->text.size();
        b->text.insert(b->text.end(), id_line, id_line + prefix);
        int got = quick_cut_record(&cutter, &b->text);
        // The input is checked at every block read, as the entry pass
        // checks it at every record.
        if (!got || cutter.blocks_read != checked_blocks || cutter.zero_byte_line != 0) {
            status.read_error = cutter.read_error;
            status.zero_byte_line = cutter.zero_byte_line;
            load->ops->check_input_read(&status);
            checked_blocks = cutter.blocks_read;
        }
        if (!got) {
            b->text.resize(at);
            break;
        }
        if (b->text.size() == at + prefix + 1 && b->text.back() == '\n') {
            b->text.resize(at);
            continue;
        }
        count++;
        // What the entry pass stores: the text and its NUL (a record holding
        // a zero byte ended the load in check_input_read).
        b->text.push_back(0);
        b->start.push_back(at);
        b->size.push_back(b->text.size() - at);
        b->prefix.push_back(prefix);
        if (b->start.size() >= BATCH_RECORDS || b->text.size() >= BATCH_BYTES) {
            if (!batch_defer(load, b, &queue, &deferral))
                batch_submit(load, b, &queue);
            b = batch_new(load, (ID)count + 1);
        }
    }
    std::vector<char>().swap(cutter.block);
    if (b->start.empty())
        delete b;
    else if (!batch_defer(load, b, &queue, &deferral))
        batch_submit(load, b, &queue);
    // Every text is on its way: id2entry.dbb is written while the batches
    // put aside are gathered.
    if (load->spool.fd >= 0)
        quick_chain_push(load->entry_chain, spool_store_job, load);
    quick_chain_push(load->entry_chain, entries_writeback_job, load);
    deferred_submit(load, &queue, &deferral);
    commit_ready(load, &queue, 0);
    if (load->gather) {
        // The passes read the DN set: every note is in it.
        quick_chain_wait(load->dn_chain);
        quick_dns_check(&load->dns);
    }
    {
        std::lock_guard<std::mutex> hold(load->flow_lock);
        load->recycle = 0;
        std::vector<std::vector<char>>().swap(load->spare_buffers);
    }
    quick_memory_trim();
    // Every batch's keys are on their chain before a writing is queued behind them.
    quick_keys_wait(load);
    return count;
}

void quick_failure_exit(QuickLoad *load, int failed, const std::string &text,
                        const char *spilled, const char *message, const char *what,
                        const char *file_name)
{
    if (failed == 0)
        return;
    fflush(stdout);
    if (failed == 2)
        fatal_exit("the temporary file of %s in \"%s\" failed: %s", spilled, load->li->directory,
                   text.c_str());
    fprintf(stderr, message, text.c_str());
    load->ops->report_store_failure(load->li->directory, what, file_name);
}

void quick_entries_wait(QuickLoad *load)
{
    quick_chain_wait(load->entry_chain);
    quick_failure_exit(load, load->entry_failed, load->entry_failed_text, "the entries",
                       "error on ldbm_store:\n%s\n", "an entry", ID2ENTRY_NAME LDBM_SUFFIX);
}

