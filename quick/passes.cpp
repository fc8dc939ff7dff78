// The passes of a quick load, printing what the entry, DN and index passes
// print, in the same order: each starts with its own phase vector and
// prologue (the configuration is read as often as a load without -q reads
// it). At debug level 0 the meters and warnings are replayed from what the
// one read gathered; with debug bits set every pass reads the input again
// as the pass without -q does (so that its traces come out alike) and only
// the writing is left to the workers.
//
// Standard output is left buffered between meter steps; it is flushed before
// anything goes to standard error, so that the two streams interleave as
// they do when every meter step is flushed.
#include "quick/passes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>

#include "config/backend.h"
#include "quick/write.h"
#include "store/dbcache.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "store/writeback.h"
#include "support/debug.h"
#include "support/fatal.h"
#include "support/trace.h"
#include "text/dn.h"
#include "text/entry.h"
#include "text/ldif.h"

enum {
    TRUNCATE = O_RDWR | O_CREAT | O_TRUNC,
    KEEP = O_RDWR | O_CREAT,
};

// Every file of a quick load is opened as the passes open theirs: created
// or truncated.
static CachedDb *open_truncated(Backend *be, const char *name)
{
    return ldbm_cache_open(be, name, LDBM_SUFFIX, TRUNCATE);
}

static CachedDb *open_or_exit(QuickLoad *load, Backend *be, const char *name,
                              const char *message)
{
    CachedDb *db = open_truncated(be, name);
    if (db == nullptr)
        load->ops->report_open_failure(be, name, message);
    return db;
}

// One meter step: flushed at every step when the pass reads live (as the
// passes without -q do), left buffered when it is replayed.
static void meter(QuickLoad *load, int n)
{
    if (load->gather)
        load->ops->meter_run(n, n);
    else
        load->ops->meter(n);
}

static void open_ahead(QuickLoad *load, Backend *be, ID next);

void quick_entry_pass(QuickLoad *load)
{
    const QuickLoaderOps *ops = load->ops;
    ops->announce_file(ID2ENTRY_NAME LDBM_SUFFIX);
    Backend *be = ops->prologue(QUICK_ENTRY_PASS, nullptr, nullptr);
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    load->id2entry = open_or_exit(load, be, ID2ENTRY_NAME, "error open id2entry file\n");
    // Without a temporary file the texts are stored as they come.
    quick_spool_open(&load->spool, li->directory);
    int count = quick_read_input(load);
    long next = (long)count + 1;
    if (load->gather)
        open_ahead(load, be, (ID)next);
    quick_entries_wait(load);
    if (ops->write_next_id(li->directory, next) != 0) {
        int err = errno;
        fflush(stdout);
        fprintf(stderr, "%s/%s: %s\n", li->directory, NEXTID_NAME, strerror(err));
        fprintf(stderr, "Could not write next id %ld\n", next);
        fatal_exit("Could not write next id %ld to %s/%s: %s", next, li->directory, NEXTID_NAME,
                   strerror(err));
    }
    ops->report_objects(count);
    load->next_id = (int)next;
    ops->set_meter_total(load->next_id);
}

static void report_dn_flags(const QuickLoaderOps *ops, int flags, int entry, const char *dn)
{
    if (flags & QUICK_DN_MISSING) {
        fflush(stdout);
        ops->report_no_dn(entry);
        return;
    }
    if (flags & QUICK_DN_DUPLICATE)
        ops->report_duplicate_dn(dn);
    if (flags & QUICK_DN_NO_FATHER)
        ops->report_missing_father(dn);
}

// Replays a sweep's meter with its messages: every flag in `shown` of an
// entry is reported after its meter step.
static void replay_sweep(QuickLoad *load, int shown)
{
    int n = (int)quick_dns_count(&load->dns);
    int done = 0;
    for (int k = 1; k <= n; k++) {
        int flags = load->dns.flags[k - 1] & shown;
        if (flags == 0)
            continue;
        load->ops->meter_run(done + 1, k);
        done = k;
        const char *dn = nullptr;
        if (flags & (QUICK_DN_DUPLICATE | QUICK_DN_NO_FATHER))
            dn = quick_dns_text(&load->dns, (ID)k);
        report_dn_flags(load->ops, flags, k, dn != nullptr ? dn : "");
    }
    load->ops->meter_run(done + 1, n);
}

static void live_first_sweep(QuickLoad *load, LdifReader *reader)
{
    int count = 0;
    char *text;
    while ((text = load->ops->next_counted_record(reader, &count)) != nullptr) {
        char *dn = ldif_record_dn(text, reader->line_number);
        if (dn != nullptr)
            dn_normalize_upper(dn);
        report_dn_flags(load->ops, quick_dns_note(&load->dns, dn), count, dn);
        ldif_reader_clear(reader);
    }
}

static void live_second_sweep(QuickLoad *load, Backend *be, LdifReader *reader)
{
    int count = 0;
    char *text;
    while ((text = load->ops->next_counted_record(reader, &count)) != nullptr) {
        char *dn = ldif_record_dn(text, LDIF_LINE_UNKNOWN);
        if (dn == nullptr) {
            load->ops->report_no_dn(count);
            ldif_reader_clear(reader);
            continue;
        }
        char *parent = dn_get_parent(be, dn);
        ID pid = 0;
        if (parent != nullptr) {
            dn_normalize_upper(parent);
            pid = quick_dns_find(&load->dns, parent);
            if (pid == NOID) {
                dn_normalize(dn);
                if (!backend_has_suffix(be, dn) && (debug_level & DEBUG_PARSE))
                    trace_write("no parent \"%s\" of \"%s\"\n", parent, dn);
            }
            free(parent);
        }
        if (pid != NOID) {
            std::string key = quick_children_key(pid);
            QuickStamp when = {(ID)count, 0};
            quick_table_add(load->children, key.data(), key.size(), when);
        }
        ldif_reader_clear(reader);
    }
}

// The chain that writes id2children.dbb: the DN chain, after dn2id.dbb, when
// the children come from the join of the DN runs; otherwise a chain of its
// own, beside it, as the children are found in the DN map, which neither
// writing changes.
static QuickChain *children_chain_of(QuickLoad *load)
{
    return load->gather && !load->dns.spilled ? load->children_chain : load->dn_chain;
}

// The writing of dn2id.dbb or id2children.dbb: made by main, freed by the
// job (the DN chain, or the children's).
typedef struct FileJob {
    QuickLoad *load;
    CachedDb *db;
} FileJob;

static void children_budget_check(void *arg, QuickTable *children)
{
    quick_budget_check((QuickLoad *)arg, children);
}

static void dn2id_job(void *arg)
{
    FileJob *job = (FileJob *)arg;
    QuickLoad *load = job->load;
    int rc = quick_dns_write(&load->dns, load->be, job->db, &load->dn_failed_text, load->pool);
    load->dn_failed = rc == -2 ? 2 : rc != 0;
    ldbm_cache_writeback(job->db);
    delete job;
}

static void children_job(void *arg)
{
    FileJob *job = (FileJob *)arg;
    QuickLoad *load = job->load;
    if (load->gather && quick_dns_children(&load->dns, load->children, children_budget_check, load,
                                           &load->children_failed_key) != 0) {
        load->children_failed = 2;
        quick_table_free(load->children);
        delete job;
        return;
    }
    load->children_failed = quick_write_lists(load->children, load->be, job->db, load->allids_count,
                                              &load->children_failed_key) != 0;
    ldbm_cache_writeback(job->db);
    quick_table_free(load->children);
    delete job;
}

// The writing of a type's index file: made by main, freed by the job (the
// type's chain).
typedef struct TypeJob {
    QuickLoad *load;
    QuickType *type;
} TypeJob;

static void write_type_job(void *arg);
static void queue_writing(QuickLoad *load, QuickType *t, int first);

static void wait_for_place(QuickLoad *load, Backend *be, const std::string &name);

// Opens a type's file (truncated, as its pass would) and queues its writing;
// its pass finds it written. first: ahead of the chains' queues.
static void write_ahead(QuickLoad *load, Backend *be, QuickType *t, int first)
{
    t->db = open_truncated(be, t->name.c_str());
    if (t->db == nullptr)
        return;
    t->opened_ahead = 1;
    queue_writing(load, t, first);
    load->writings.push_back(t);
}

// Once every entry is gathered, the files whose data is complete can be
// written while id2entry.dbb is: they are opened (and truncated, as their
// passes would) now, and their passes find them open. Only what the cache
// holds without closing anything is opened.
static void open_ahead(QuickLoad *load, Backend *be, ID next)
{
    load->allids_count = next;
    load->children = quick_load_table(load);
    load->dn2id_ahead = open_truncated(be, DN2ID_NAME);
    if (load->dn2id_ahead != nullptr)
        quick_chain_push(load->dn_chain, dn2id_job, new FileJob{load, load->dn2id_ahead});
    // A spilled DN set finds the parents' ids as it writes dn2id.dbb: its
    // children come after the DNs on their chain (children_chain_of).
    if (load->dn2id_ahead != nullptr)
        load->children_ahead = open_truncated(be, ID2CHILDREN_NAME);
    if (load->children_ahead != nullptr)
        quick_chain_push(children_chain_of(load), children_job,
                         new FileJob{load, load->children_ahead});
    // The places left go to the types with most to write, so that no long
    // writing waits for id2entry.dbb; each of the others gets the place of
    // the first writing to end (the writings give their places back as they
    // end: the pass of a file written ahead opens it without truncating it,
    // so the cache may close it meanwhile).
    std::vector<QuickType *> ahead;
    for (QuickType *t : load->indexed_types)
        if (t->unsafe == nullptr)
            ahead.push_back(t);
    // Biggest first, so that a long writing does not come last on a worker;
    // but the smallest goes before them all: its place is soon free for the
    // first type left out.
    std::stable_sort(ahead.begin(), ahead.end(), [](const QuickType *a, const QuickType *b) {
        return quick_type_write_hint(a) > quick_type_write_hint(b);
    });
    size_t places = (size_t)(LDBM_CACHE_PLACES - 3);
    std::vector<QuickType *> later;
    if (ahead.size() > places) {
        later.assign(ahead.begin() + (long)places, ahead.end());
        ahead.resize(places);
    }
    if (ahead.size() > 1)
        std::rotate(ahead.begin(), ahead.end() - 1, ahead.end());
    for (QuickType *t : ahead)
        write_ahead(load, be, t, 0);
    for (QuickType *t : later) {
        wait_for_place(load, be, t->name);
        write_ahead(load, be, t, 1);
    }
}

// Opens a store for its pass; when it was opened ahead, the pass's reference
// is given back at once (the writing holds the one opened ahead).
static CachedDb *pass_open(QuickLoad *load, Backend *be, const char *name, const char *message,
                           CachedDb *ahead)
{
    CachedDb *db = open_or_exit(load, be, name, message);
    if (ahead != nullptr)
        ldbm_cache_release(be, db);
    return db;
}

void quick_dn_pass(QuickLoad *load)
{
    const QuickLoaderOps *ops = load->ops;
    Backend *be = ops->prologue(QUICK_DN_PASS, nullptr, nullptr);
    ops->announce_file(DN2ID_NAME LDBM_SUFFIX);
    CachedDb *dn2id =
        pass_open(load, be, DN2ID_NAME, "error open dn2id file\n", load->dn2id_ahead);
    ops->meter_restart();
    if (!load->gather)
        load->allids_count = next_id_peek(be);

    LdifReader reader;
    ldif_reader_init(&reader);
    // A spilled DN set knows the duplicates and fathers once dn2id.dbb is written.
    int written_first = load->gather && load->dns.spilled;
    if (!written_first) {
        if (load->gather)
            replay_sweep(load, QUICK_DN_MISSING | QUICK_DN_DUPLICATE | QUICK_DN_NO_FATHER);
        else
            live_first_sweep(load, &reader);
    }
    if (load->dn2id_ahead == nullptr)
        quick_chain_push(load->dn_chain, dn2id_job, new FileJob{load, dn2id});
    quick_chain_wait(load->dn_chain);
    if (written_first)
        replay_sweep(load, QUICK_DN_MISSING | QUICK_DN_DUPLICATE | QUICK_DN_NO_FATHER);
    quick_failure_exit(load, load->dn_failed, load->dn_failed_text, "the DNs",
                       "id2dn : error on ldbm_store : %s\n", "a DN", DN2ID_NAME LDBM_SUFFIX);

    CachedDb *children =
        pass_open(load, be, ID2CHILDREN_NAME, "error open id2children file\n",
                  load->children_ahead);
    meter(load, -1);
    ops->announce_file(ID2CHILDREN_NAME LDBM_SUFFIX);
    ops->meter_restart();
    if (load->children == nullptr) {
        load->children = quick_load_table(load);
    }
    if (load->gather) {
        replay_sweep(load, QUICK_DN_MISSING);
    } else {
        rewind(stdin);
        ldif_reader_clear(&reader);
        ldif_reader_restart(&reader);
        live_second_sweep(load, be, &reader);
    }
    ldif_reader_free(&reader);
    if (load->children_ahead == nullptr)
        quick_chain_push(children_chain_of(load), children_job, new FileJob{load, children});
    quick_chain_wait(children_chain_of(load));
    quick_failure_exit(load, load->children_failed, load->children_failed_key, "the DNs",
                       "error on insert_key (%s)\n", "a children list",
                       ID2CHILDREN_NAME LDBM_SUFFIX);
    meter(load, -1);
}

// The writing of the type's file: its parts end on their own chains, then
// part 0's chain writes them all, once every part has ended.
static void queue_writing(QuickLoad *load, QuickType *t, int first)
{
    quick_type_queue_writing(t, write_type_job, new TypeJob{load, t}, first);
}

static void write_type_job(void *arg)
{
    TypeJob *job = (TypeJob *)arg;
    QuickLoad *load = job->load;
    QuickType *t = job->type;
    quick_part_end(&t->part[0]);
    QuickTable *tables[QUICK_MAX_PARTS];
    for (int k = 0; k < t->parts; k++)
        tables[k] = t->part[k].table;
    if (t->db != nullptr) {
        t->write_failed = quick_write_parts_shared(tables, (size_t)t->parts, load->be, t->db,
                                                   load->allids_count, &t->write_failed_key,
                                                   load->pool) != 0;
        ldbm_cache_writeback(t->db);
        ldbm_cache_release(load->be, t->db);
    }
    for (int k = 0; k < t->parts; k++) {
        quick_table_free(tables[k]);
        delete tables[k];
        t->part[k].table = nullptr;
    }
    t->table = nullptr;
    t->group = nullptr;
    delete job;
}

// The values of every line of `type` in one record go to its table.
static void live_index_record(QuickLoad *load, QuickType *t, char *text, int last_line, ID id)
{
    uint32_t rank = 0;
    for_each_ldif_line(text, &last_line, [&](char *type, char *value, int length) {
        if (strcasecmp(type, t->name.c_str()) == 0 && t->db != nullptr)
            quick_index_value(load, t, value, (size_t)length, id, &rank);
        return 0;
    });
}

// The writing of index files holds their places; before a pass opens its
// file, the oldest writings are waited for until a place is there (the
// cache itself would wait, and say so in the trace).
static void wait_for_place(QuickLoad *load, Backend *be, const std::string &name)
{
    size_t done = 0;
    while (!ldbm_cache_place_ready(be, name.c_str(), LDBM_SUFFIX) &&
           done < load->writings.size())
        quick_chain_wait(load->writings[done++]->chain);
}

static void index_pass(QuickLoad *load, QuickType *t)
{
    std::string attr = t->spelling;
    char *type = nullptr;
    const QuickLoaderOps *ops = load->ops;
    Backend *be = ops->prologue(QUICK_INDEX_PASS, &attr[0], &type);
    int mask = 0, syntax = 0;
    ldbm_index_lookup((LdbmInfo *)be->private_data, type, &mask, &syntax);
    if (mask == 0)
        exit(0);
    ops->announce_file((std::string(type) + LDBM_SUFFIX).c_str());
    wait_for_place(load, be, type);
    // Truncated once only: a file written ahead may be closed by now.
    CachedDb *db = ldbm_cache_open(be, type, LDBM_SUFFIX, t->opened_ahead ? KEEP : TRUNCATE);
    if (db == nullptr)
        ops->report_open_failure(be, type, "error open %s.dbb file\n");
    if (t->opened_ahead) {
        if (db != nullptr)
            ldbm_cache_release(be, db);
    } else {
        t->db = db;
    }
    ops->meter_restart();
    if (load->gather) {
        ops->meter_run(1, load->next_id - 1);
    } else {
        LdifReader reader;
        ldif_reader_init(&reader);
        int count = 0;
        char *text;
        while ((text = ops->next_counted_record(&reader, &count)) != nullptr) {
            live_index_record(load, t, text, reader.line_number, (ID)count);
            quick_group_flush(t->group, t->table);
            quick_budget_check(load, t->table);
            ldif_reader_clear(&reader);
        }
        ldif_reader_free(&reader);
    }
    meter(load, -1);
    if (!t->opened_ahead) {
        // The writings opened ahead were queued when the input was read, biggest
        // first; this one, found only now, goes before those still waiting,
        // lest a big one come last.
        queue_writing(load, t, 1);
        load->writings.push_back(t);
    }
}

// A type of the scan that has an index: its pass, or the warning that it
// gets none; 1 when a pass ran (standard input is back at the start).
static int index_pass_or_warning(QuickLoad *load, QuickType *t, std::unordered_set<std::string> *written)
{
    if (t->unsafe != nullptr) {
        fflush(stdout);
        fprintf(stderr, "Warning: attribute type \"%s\" %s: not indexed\n", t->spelling.c_str(),
                t->unsafe);
        trace_error("Warning: attribute type \"%s\" %s: not indexed\n", t->spelling.c_str(),
                    t->unsafe);
        return 0;
    }
    index_pass(load, t);
    written->insert(t->name + LDBM_SUFFIX);
    load->ops->reopen_input();
    return 1;
}

// The driver's scan as it reads the input with debug bits set: bad lines
// are traced as often as it meets them.
static void live_scan(QuickLoad *load, std::unordered_set<std::string> *written)
{
    LdifReader reader;
    ldif_reader_init(&reader);
    char *text;
    while ((text = read_ldif_record(&reader)) != nullptr) {
        for_each_ldif_line(text, &reader.line_number, [&](char *type, char *, int) {
            if (ldif_scan_refusal(type) != nullptr)
                return 0;
            std::string name = type;
            ascii_lower(&name[0]);
            if (load->types.count(name) != 0)
                return 0;
            QuickType *t = quick_type_register(load, name, type);
            if (t->mask != 0 && index_pass_or_warning(load, t, written))
                ldif_reader_restart(&reader);
            return 0;
        });
        ldif_reader_clear(&reader);
    }
    ldif_reader_free(&reader);
}

void quick_index_failures_report(QuickLoad *load)
{
    for (QuickType *t : load->writings) {
        if (!t->write_failed)
            continue;
        fflush(stdout);
        fprintf(stderr, "error on index_add_values (%s)\n", t->name.c_str());
        load->ops->report_store_failure(load->li->directory, "a value", (t->name + LDBM_SUFFIX).c_str());
    }
}

void quick_index_passes(QuickLoad *load, std::unordered_set<std::string> *written)
{
    if (!load->gather) {
        live_scan(load, written);
        return;
    }
    for (QuickType *t : load->indexed_types)
        index_pass_or_warning(load, t, written);
}
