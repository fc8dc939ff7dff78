// The read of a rebuild. The main thread fetches the records of id2entry.dbb
// in id order, checks each as the store's form (its id line, its text, one
// zero byte at its end), packs them into batches and parses each batch with
// the loader's line reader, as the index pass parses a record. The values of
// every chosen type go, batch by batch, to a job on the type's chain, which
// hands them to the quick load's gathering: a chain runs its jobs in order,
// so the ids of every list ascend.
#include "tools/index/index_tool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "loader/driver.h"
#include "store/dbfile.h"
#include "store/nextid.h"
#include "support/fatal.h"
#include "support/trace.h"
#include "text/entry.h"
#include "text/ldif.h"

enum {
    BATCH_RECORDS = 1024,
    BATCH_BYTES = 1 << 20,
};

// Records of one batch: filled and parsed by main, then only read by the
// jobs of the types; the last job to let it go frees it.
typedef struct RebuildBatch {
    QuickLoad *load;
    std::vector<char> text;       // the records' texts after their id lines, NUL-ended
    std::vector<size_t> start;
    std::vector<ID> ids;
    std::atomic<int> pending;
} RebuildBatch;

typedef struct ValueItem {
    ID id;
    uint32_t length;
    const char *value;            // in the batch's text
} ValueItem;

// The values of one type in one batch, in id and line order.
typedef struct ValuesJob {
    RebuildBatch *batch;
    QuickType *type;
    std::vector<ValueItem> items;
} ValuesJob;

// A type name as main has met it: its target, or null for a type that gets
// no file.
typedef struct KnownType {
    RebuildTarget *target;
    size_t slot;                  // index in the batch's jobs
} KnownType;

static void batch_release(RebuildBatch *b)
{
    if (--b->pending > 0)
        return;
    QuickLoad *load = b->load;
    delete b;
    quick_flow_leave(load);
}

static void values_job(void *arg)
{
    ValuesJob *job = (ValuesJob *)arg;
    QuickLoad *load = job->batch->load;
    ID current = 0;
    uint32_t rank = 0;
    for (const ValueItem &item : job->items) {
        if (item.id != current) {
            current = item.id;
            rank = 0;
        }
        quick_index_value(load, job->type, item.value, item.length, item.id, &rank);
    }
    batch_release(job->batch);
    delete job;
}

RebuildTarget *rebuild_choose(Rebuild *r, const std::string &name, const std::string &spelling)
{
    if (r->load->types.count(name) != 0) {
        for (RebuildTarget *t : r->targets)
            if (t->type->name == name)
                return t;
        return nullptr;
    }
    QuickType *type = quick_type_register(r->load, name, spelling);
    if (type->mask == 0)
        return nullptr;
    if (type->unsafe != nullptr) {
        // the loader's warning, as a load of these entries prints it
        fflush(stdout);
        fprintf(stderr, "Warning: attribute type \"%s\" %s: not indexed\n", spelling.c_str(),
                type->unsafe);
        trace_error("Warning: attribute type \"%s\" %s: not indexed\n", spelling.c_str(),
                    type->unsafe);
        return nullptr;
    }
    RebuildTarget *t = new RebuildTarget();
    t->type = type;
    t->path = std::string(r->li->directory) + "/" + name + LDBM_SUFFIX;
    t->temp_path = std::string(r->li->directory) + "/" + name + INDEX_TEMP_SUFFIX;
    r->targets.push_back(t);
    return t;
}

// Why a stored record is not in the store's form, or null; *text_at is set
// to the start of its text, after the id line.
static const char *record_damage(ID id, Datum d, size_t *text_at)
{
    const char *bytes = (const char *)d.data;
    size_t size = d.size;
    if (size == 0 || bytes[size - 1] != '\0')
        return "it does not end with a zero byte";
    if (memchr(bytes, '\0', size - 1) != nullptr)
        return "it holds a zero byte before its end";
    size_t i = 0;
    unsigned long long value = 0;
    while (i < size && isdigit((unsigned char)bytes[i]) && value <= NOID) {
        value = value * 10 + (unsigned)(bytes[i] - '0');
        i++;
    }
    if (i == 0 || bytes[i] != '\n')
        return "it does not begin with its id line";
    if (value != id)
        return "its id line names another entry";
    *text_at = i + 1;
    return nullptr;
}

// Parses the batch in place and queues the jobs of its values.
static void batch_parse_and_queue(Rebuild *r, RebuildBatch *b,
                                  std::unordered_map<std::string, KnownType> *known)
{
    std::vector<ValuesJob *> jobs;
    // The records of a batch mostly spell their types alike, line by line.
    std::vector<std::pair<std::string, KnownType *>> guess;
    for (size_t i = 0; i < b->start.size(); i++) {
        ID id = b->ids[i];
        size_t line = 0;
        for_each_ldif_line(&b->text[b->start[i]], nullptr, [&](char *type, char *value, int length) {
            KnownType *k;
            if (line < guess.size() && guess[line].first == type) {
                k = guess[line].second;
            } else {
                std::string name = type;
                ascii_lower(&name[0]);
                auto it = known->find(name);
                if (it == known->end()) {
                    KnownType fresh = {nullptr, 0};
                    // the driver's scan passes over these
                    if (!r->named && ldif_scan_refusal(type) == nullptr)
                        fresh.target = rebuild_choose(r, name, type);
                    it = known->emplace(name, fresh).first;
                }
                k = &it->second;
                if (line >= guess.size())
                    guess.resize(line + 1);
                guess[line] = {type, k};
            }
            line++;
            if (k->target == nullptr)
                return 0;
            k->target->met = 1;
            if (k->slot >= jobs.size() || jobs[k->slot] == nullptr ||
                jobs[k->slot]->type != k->target->type) {
                k->slot = jobs.size();
                jobs.push_back(new ValuesJob{b, k->target->type, {}});
            }
            jobs[k->slot]->items.push_back({id, (uint32_t)length, value});
            return 0;
        });
    }
    b->pending = (int)jobs.size() + 1;
    for (ValuesJob *job : jobs)
        quick_chain_push(job->type->chain, values_job, job);
    // Slots are per batch: the next batch numbers its jobs anew.
    for (auto &entry : *known)
        entry.second.slot = (size_t)-1;
    batch_release(b);
}

static RebuildBatch *batch_new(QuickLoad *load)
{
    RebuildBatch *b = new RebuildBatch();
    b->load = load;
    b->pending = 1;
    b->text.reserve(BATCH_BYTES + BATCH_BYTES / 4);
    return b;
}

static void meter_step(ID id)
{
    int shown = progress_shown;
    show_progress_run((int)id, (int)id);
    if (progress_shown != shown)
        fflush(stdout);
}

void rebuild_gather(Rebuild *r, CachedDb *entries)
{
    QuickLoad *load = r->load;
    std::unordered_map<std::string, KnownType> known;
    for (RebuildTarget *t : r->targets)
        known[t->type->name] = {t, (size_t)-1};
    progress_total = (int)r->next;
    progress_shown = 0;
    RebuildBatch *b = nullptr;
    for (ID id = 1; id < r->next; id++) {
        unsigned char key_bytes[LDBM_ID_BYTES];
        ldbm_id_encode(id, key_bytes);
        Datum key = ldbm_datum_of(key_bytes, sizeof key_bytes);
        // The library's own bytes, valid until the next call: copied below.
        Datum d = ldbm_datum_empty();
        int rc = entries->handle->get(entries->handle, &key, &d, 0);
        meter_step(id);
        if (rc == 1)
            continue;       // no entry under this id (deleted since the load)
        if (rc != 0) {
            fflush(stdout);
            fatal_exit("entry %u of \"%s/%s%s\" cannot be read: %s; no index file was replaced",
                       id, r->li->directory, ID2ENTRY_NAME, LDBM_SUFFIX, strerror(errno));
        }
        size_t text_at = 0;
        const char *damage = record_damage(id, d, &text_at);
        if (damage != nullptr) {
            fflush(stdout);
            fatal_exit("entry %u of \"%s/%s%s\" is damaged: %s; no index file was replaced",
                       id, r->li->directory, ID2ENTRY_NAME, LDBM_SUFFIX, damage);
        }
        if (b == nullptr) {
            quick_flow_enter(load);
            b = batch_new(load);
        }
        b->start.push_back(b->text.size());
        b->ids.push_back(id);
        const char *bytes = (const char *)d.data;
        b->text.insert(b->text.end(), bytes + text_at, bytes + d.size);
        if (b->ids.size() >= BATCH_RECORDS || b->text.size() >= BATCH_BYTES) {
            batch_parse_and_queue(r, b, &known);
            b = nullptr;
        }
    }
    if (b != nullptr)
        batch_parse_and_queue(r, b, &known);
    show_progress_run(-1, -1);
    fflush(stdout);
}
