// The read of a rebuild. The main thread walks id2entry.dbb in key order
// (one lookup per id would cost a search each, and the keys, little-endian
// ids, are not in id order), copies the records into walk batches and hands
// each to a worker, which checks every record as the store's form (its id
// line, its text, one zero byte at its end), parses it with the loader's
// line reader, as the index pass parses a record, and keeps the values of
// the types that may be chosen. Once the walk is over, main replays the kept
// values in id order, in batches, to the quick load's keys jobs: the keys of
// a type reach its table in batch order, so the ids of every list ascend.
//
// What the walk keeps is bounded by a share of the budget: when it grows
// past it, the walk keeps fewer ids (the upper half of its range is dropped)
// and the ids left out are read by a further walk.
#include "tools/index/index_tool.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unordered_map>

#include "loader/driver.h"
#include "quick/batch.h"
#include "store/dbfile.h"
#include "tools/filecheck/read_guard.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/fatal.h"
#include "support/trace.h"
#include "text/entry.h"
#include "text/ldif.h"

enum {
    WALK_RECORDS = 1024,          // records of one walk batch at most
    WALK_BYTES = 1 << 20,         // and bytes
    REPLAY_RECORDS = 1024,        // entries of one batch of the replay
    REPLAY_BYTES = 1 << 20,
    WALK_PARTS_PER_JOB = 4,       // parts walked as workers come free: they end together
    WALK_PARTS_MAX = 64,
    WALK_SHARE_DIVISOR = 2,       // the walk keeps at most budget / 2
    KEPT_OVERHEAD = 32,           // bytes of one kept value besides its text: its
                                  // WalkValue, and its QuickItem for a later round
    DENSE_IDS = 4,                // ids per record at most for the replay to place them
};

// A type name as the walk has met it, lower-cased; shared by the walk's
// workers under Walk.lock.
typedef struct WalkName {
    std::string name;
    int kept;                     // its values may be gathered
} WalkName;

// A kept value: its name and its bytes in the batch's values (NUL-ended).
typedef struct WalkValue {
    uint32_t name;
    uint32_t length;
    size_t offset;
} WalkValue;

// The kept values of one record, consecutive in line order.
typedef struct WalkRecord {
    ID id;
    size_t first;
    uint32_t count;
} WalkRecord;

struct Walk;

// Records as one walker met them, parsed by it batch by batch: only the
// values of the kept names stay, the texts are freed. Read by main's replay
// and the keys jobs until the walk's ids are gathered.
typedef struct WalkBatch {
    uint32_t index;               // in the walk's batches, once the walkers are done
    std::vector<char> text;       // the records' data, each NUL-ended
    std::vector<size_t> start;
    std::vector<ID> ids;
    std::vector<char> values;
    std::vector<WalkValue> kept;
    std::vector<WalkRecord> records;   // the records of the walk's ids, in key order
} WalkBatch;

// First line of a name, in id order.
typedef struct FirstLine {
    ID id;
    uint32_t line;
    uint32_t name;
    std::string spelling;
} FirstLine;

// A spelling as one walker has met it.
typedef struct Spelled {
    uint32_t name;
    int kept;
} Spelled;

// One part of the key space (first key byte from <= byte < to: the low byte
// of the id, so every part holds about as many records), walked by one
// worker with a handle of its own. Its fields are its own.
typedef struct Walker {
    struct Walk *walk;
    unsigned from, to;
    std::vector<WalkBatch *> batches;
    WalkBatch *filling;
    unsigned char last_key[LDBM_ID_BYTES];
    int any;
    const char *failure;          // why its walk cannot be trusted, or null
    ID hi;                        // the walk's end as its batches last met it
    std::vector<std::pair<std::string, Spelled>> guess;
    std::unordered_map<std::string, Spelled> spellings;
    ID damaged;                   // its lowest damaged id, or NOID
    const char *damage;
    std::vector<ValueSketch> sketches;  // by name: the kept values it met
    std::vector<int32_t> seen;    // walker_parse's, -1 between batches
} Walker;

typedef struct Walk {
    Rebuild *r;
    std::string path;
    ID lo;                        // the ids kept by this walk: lo <= id < hi
    size_t share;                 // bytes the kept values may take
    std::vector<Walker> walkers;
    std::vector<WalkBatch *> batches;  // all of them, once the walkers are done
    // Under lock.
    std::mutex lock;
    std::condition_variable changed;
    ID hi;
    size_t kept_bytes;
    int active;                   // walkers walking
    int finished;                 // walkers done
    int behind;                   // of them, those whose batches keep ids past hi
    std::vector<WalkBatch *> done;     // the batches of the walkers done, kept below hi
    std::vector<WalkName> names;
    std::unordered_map<std::string, uint32_t> by_name;
    std::vector<int> first_of;    // by name: index in firsts, or -1
    std::vector<FirstLine> firsts;
} Walk;

enum {
    BATCH_SHIFT = 10,             // WALK_RECORDS <= 1 << BATCH_SHIFT
};

// Why a stored record is not in the store's form, or null; *text_at is set
// to the start of its text, after the id line.
static const char *record_damage(ID id, const char *bytes, size_t size, size_t *text_at)
{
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

// The name of a spelling, registered when new.
static Spelled name_of(Walk *w, const char *spelling)
{
    std::string name = spelling;
    ascii_lower(&name[0]);
    std::lock_guard<std::mutex> hold(w->lock);
    auto it = w->by_name.find(name);
    if (it != w->by_name.end())
        return {it->second, w->names[it->second].kept};
    WalkName fresh = {name, 0};
    Rebuild *r = w->r;
    if (r->named) {
        for (RebuildTarget *t : r->targets)
            if (t->type->name == name)
                fresh.kept = 1;
    } else if (ldif_scan_refusal(spelling) == nullptr) {
        // the driver's scan passes over the others
        int mask = 0, syntax = 0;
        ldbm_index_lookup(r->li, name.c_str(), &mask, &syntax);
        fresh.kept = mask != 0;
    }
    uint32_t index = (uint32_t)w->names.size();
    w->names.push_back(fresh);
    w->by_name.emplace(name, index);
    return {index, fresh.kept};
}

static size_t batch_bytes(const WalkBatch *b)
{
    return b->values.size() + b->kept.size() * KEPT_OVERHEAD +
           b->records.size() * sizeof(WalkRecord);
}

// Keeps only the records of ids below hi: their values move to a compact
// copy. Returns the bytes let go.
static size_t batch_drop_above(WalkBatch *b, ID hi)
{
    size_t before = batch_bytes(b);
    std::vector<char> values;
    std::vector<WalkValue> kept;
    std::vector<WalkRecord> records;
    for (const WalkRecord &rec : b->records) {
        if (rec.id >= hi)
            continue;
        WalkRecord moved = {rec.id, kept.size(), rec.count};
        for (size_t k = rec.first; k < rec.first + rec.count; k++) {
            WalkValue v = b->kept[k];
            size_t at = values.size();
            values.insert(values.end(), &b->values[v.offset],
                          &b->values[v.offset] + v.length + 1);
            v.offset = at;
            kept.push_back(v);
        }
        records.push_back(moved);
    }
    b->values.swap(values);
    b->kept.swap(kept);
    b->records.swap(records);
    return before - batch_bytes(b);
}

static size_t batches_drop_above(const std::vector<WalkBatch *> &batches, ID hi)
{
    size_t dropped = 0;
    for (WalkBatch *b : batches)
        dropped += batch_drop_above(b, hi);
    return dropped;
}

// Under the walk's lock (held by `hold`): the walker's batches keep no id
// past the walk's end, which may move while the lock is let go.
static void walker_follow(Walker *k, std::unique_lock<std::mutex> &hold)
{
    Walk *w = k->walk;
    while (k->hi > w->hi) {
        ID hi = w->hi;
        hold.unlock();
        size_t dropped = batches_drop_above(k->batches, hi);
        hold.lock();
        w->kept_bytes -= dropped;
        k->hi = hi;
        w->behind--;
    }
}

// The walker's batches follow the walk's end; over its share, the walk
// keeps the lower half of its ids (once every walker has followed the last
// halving, so that one excess halves the range once).
static void walker_settle(Walker *k, size_t added)
{
    Walk *w = k->walk;
    std::unique_lock<std::mutex> hold(w->lock);
    w->kept_bytes += added;
    for (;;) {
        walker_follow(k, hold);
        if (w->kept_bytes > w->share && w->behind == 0 && w->hi - w->lo > 1) {
            w->hi = w->lo + (w->hi - w->lo) / 2;
            w->behind = w->active;
            // The walkers done follow at once.
            w->kept_bytes -= batches_drop_above(w->done, w->hi);
            continue;
        }
        return;
    }
}

static void walker_parse(Walker *k, WalkBatch *b)
{
    Walk *w = k->walk;
    std::vector<FirstLine> firsts;      // names first met in this batch
    // by name: its place in firsts, or -1 (only a walk whose types main
    // chooses needs the first lines)
    std::vector<int32_t> &seen = k->seen;
    int track_firsts = !w->r->named;
    ID lo = w->lo, hi = k->hi;
    for (size_t i = 0; i < b->ids.size(); i++) {
        ID id = b->ids[i];
        char *bytes = &b->text[b->start[i]];
        size_t size = (i + 1 < b->start.size() ? b->start[i + 1] : b->text.size()) - b->start[i];
        size_t text_at = 0;
        const char *why = record_damage(id, bytes, size, &text_at);
        if (why != nullptr) {
            if (k->damaged == NOID || id < k->damaged) {
                k->damaged = id;
                k->damage = why;
            }
            continue;
        }
        if (id < lo || id >= hi)
            continue;
        WalkRecord rec = {id, b->kept.size(), 0};
        uint32_t line = 0;
        for_each_ldif_line(bytes + text_at, nullptr, [&](char *type, char *value, int length) {
            Spelled sp;
            // The records mostly spell their types alike, line by line.
            if (line < k->guess.size() && k->guess[line].first == type) {
                sp = k->guess[line].second;
            } else {
                auto it = k->spellings.find(type);
                if (it == k->spellings.end())
                    it = k->spellings.emplace(type, name_of(w, type)).first;
                sp = it->second;
                if (line >= k->guess.size())
                    k->guess.resize(line + 1);
                k->guess[line] = {type, sp};
            }
            if (track_firsts) {
                if (sp.name >= seen.size())
                    seen.resize(sp.name + 1, -1);
                int32_t &f = seen[sp.name];
                if (f < 0) {
                    f = (int32_t)firsts.size();
                    firsts.push_back({id, line, sp.name, type});
                } else if (id < firsts[f].id) {
                    firsts[f] = {id, line, sp.name, type};
                }
            }
            line++;
            if (!sp.kept)
                return 0;
            if (sp.name >= k->sketches.size())
                k->sketches.resize(sp.name + 1);
            value_sketch_add(&k->sketches[sp.name], value, (size_t)length);
            b->kept.push_back({sp.name, (uint32_t)length, b->values.size()});
            b->values.insert(b->values.end(), value, value + length);
            b->values.push_back('\0');
            rec.count++;
            return 0;
        });
        b->records.push_back(rec);
    }
    for (const FirstLine &f : firsts)
        seen[f.name] = -1;
    std::vector<char>().swap(b->text);
    std::vector<size_t>().swap(b->start);
    std::vector<ID>().swap(b->ids);
    k->batches.push_back(b);
    size_t added = batch_bytes(b);
    {
        std::lock_guard<std::mutex> hold(w->lock);
        for (const FirstLine &f : firsts) {
            if (f.name >= w->first_of.size())
                w->first_of.resize(f.name + 1, -1);
            int &at = w->first_of[f.name];
            if (at < 0) {
                at = (int)w->firsts.size();
                w->firsts.push_back(f);
            } else {
                FirstLine &g = w->firsts[at];
                if (f.id < g.id || (f.id == g.id && f.line < g.line))
                    g = f;
            }
        }
    }
    walker_settle(k, added);
}

enum {
    VISIT_GO_ON = 0,
    VISIT_PART_END = 1,           // past the walker's part of the keys
    VISIT_DAMAGE = 2,
};

static int walk_visit(Datum key, Datum data, void *arg)
{
    Walker *k = (Walker *)arg;
    const unsigned char *kb = (const unsigned char *)key.data;
    if (key.size > 0 && kb[0] >= k->to)
        return VISIT_PART_END;
    // Only these keys are ever looked up by id; others are passed over.
    if (key.size != LDBM_ID_BYTES)
        return VISIT_GO_ON;
    // Strictly ascending keys, within the part: a page link that leads back
    // is damage.
    if ((k->any && memcmp(k->last_key, kb, LDBM_ID_BYTES) >= 0) || kb[0] < k->from) {
        k->failure = "its records are out of key order";
        return VISIT_DAMAGE;
    }
    memcpy(k->last_key, kb, LDBM_ID_BYTES);
    k->any = 1;
    ID id = ldbm_id_decode(key.data);
    if (id == 0 || id >= k->walk->r->next)
        return VISIT_GO_ON;
    if (k->filling == nullptr) {
        k->filling = new WalkBatch();
        k->filling->text.reserve(WALK_BYTES + WALK_BYTES / 4);
    }
    WalkBatch *b = k->filling;
    b->start.push_back(b->text.size());
    b->ids.push_back(id);
    const char *bytes = (const char *)data.data;
    b->text.insert(b->text.end(), bytes, bytes + data.size);
    if (b->ids.size() >= WALK_RECORDS || b->text.size() >= WALK_BYTES) {
        k->filling = nullptr;
        walker_parse(k, b);
    }
    return VISIT_GO_ON;
}

static void walker_job(void *arg)
{
    Walker *k = (Walker *)arg;
    Walk *w = k->walk;
    {
        // From now on its batches follow the halvings.
        std::lock_guard<std::mutex> hold(w->lock);
        k->hi = w->hi;
        w->active++;
    }
    // A fault of the library while it reads names the file.
    read_guard_file(w->path.c_str());
    DbHandle db = ldbm_file_open(w->path.c_str(), O_RDONLY, 0, w->r->li->dbcachesize);
    if (db == nullptr) {
        k->failure = "it cannot be opened again";
    } else {
        unsigned char from[LDBM_ID_BYTES] = {(unsigned char)k->from, 0, 0, 0};
        Datum start = k->from == 0 ? ldbm_datum_empty() : ldbm_datum_of(from, sizeof from);
        int rc = ldbm_file_walk_from(db, start, walk_visit, k);
        if (rc != VISIT_GO_ON && rc != VISIT_PART_END && k->failure == nullptr)
            k->failure = "the library failed or its pages loop";
        if (k->failure == nullptr && k->filling != nullptr) {
            WalkBatch *b = k->filling;
            k->filling = nullptr;
            walker_parse(k, b);
        }
        ldbm_file_close(db);
    }
    delete k->filling;
    k->filling = nullptr;
    std::unique_lock<std::mutex> hold(w->lock);
    // Its batches keep nothing past hi and, from now on in the list of the
    // walkers done, follow every halving at once.
    walker_follow(k, hold);
    w->done.insert(w->done.end(), k->batches.begin(), k->batches.end());
    k->batches.clear();
    w->active--;
    w->finished++;
    w->changed.notify_all();
}

// Every walker's part, walked by the pool's workers; then the batches of
// all in one list, each keeping only the walk's ids.
static void walk_all(Walk *w)
{
    int parts = std::max(1, std::min(WALK_PARTS_PER_JOB * w->r->load->jobs, (int)WALK_PARTS_MAX));
    w->walkers.resize(parts);
    w->active = 0;
    w->finished = 0;
    w->behind = 0;
    for (int i = 0; i < parts; i++) {
        Walker &k = w->walkers[i];
        k.walk = w;
        k.from = (unsigned)(256 * i / parts);
        k.to = (unsigned)(256 * (i + 1) / parts);
        k.filling = nullptr;
        k.any = 0;
        k.failure = nullptr;
        k.damaged = NOID;
        k.damage = nullptr;
    }
    for (Walker &k : w->walkers)
        quick_pool_submit(w->r->load->pool, walker_job, &k);
    std::unique_lock<std::mutex> hold(w->lock);
    while (w->finished < parts)
        w->changed.wait(hold);
    for (WalkBatch *b : w->done) {
        b->index = (uint32_t)w->batches.size();
        w->batches.push_back(b);
    }
    w->done.clear();
}

// Lets the records of the walk's batches go: only their values stay.
static void walk_release_records(Walk *w)
{
    for (WalkBatch *b : w->batches) {
        std::vector<WalkValue>().swap(b->kept);
        std::vector<WalkRecord>().swap(b->records);
    }
}

static void walk_free(Walk *w)
{
    for (WalkBatch *b : w->batches)
        delete b;
    w->batches.clear();
}

// The meter's steps of ids first to last (none when first > last).
static void meter_steps(ID first, ID last)
{
    if (first > last)
        return;
    int shown = progress_shown;
    show_progress_run((int)first, (int)last);
    if (progress_shown != shown)
        fflush(stdout);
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

// Main's choice for each name (null: no file), kept across walks.
typedef struct Choice {
    int decided;
    RebuildTarget *target;
    size_t slot;                  // index in the replay batch's types, or -1
} Choice;

// What the replay of one walk goes through: its records in id order (id
// above, batch and record below) and, when main chooses the types, the first
// line of each name not yet decided, in id and line order.
typedef struct ReplayOrder {
    std::vector<uint64_t> records;
    std::vector<FirstLine> firsts;
} ReplayOrder;

static void replay_order(Rebuild *r, Walk *w, std::vector<Choice> *choices, ReplayOrder *o)
{
    if (choices->size() < w->names.size())
        choices->resize(w->names.size(), Choice{0, nullptr, (size_t)-1});
    // Types are chosen where their first line stands, in id and line order,
    // as a read in id order meets them.
    if (!r->named) {
        // (the first line of a name in the walk's ids: there main chooses
        // it, by the spelling met there)
        for (const FirstLine &f : w->firsts)
            if (!(*choices)[f.name].decided && w->names[f.name].kept && f.id < w->hi)
                o->firsts.push_back(f);
        std::sort(o->firsts.begin(), o->firsts.end(), [](const FirstLine &a, const FirstLine &b) {
            return a.id != b.id ? a.id < b.id : a.line < b.line;
        });
    } else {
        for (uint32_t n = 0; n < w->names.size(); n++) {
            Choice &c = (*choices)[n];
            if (c.decided)
                continue;
            c.decided = 1;
            for (RebuildTarget *t : r->targets)
                if (t->type->name == w->names[n].name)
                    c.target = t;
        }
    }
    size_t n = 0;
    for (const WalkBatch *wb : w->batches)
        n += wb->records.size();
    o->records.reserve(n);
    if ((uint64_t)(w->hi - w->lo) <= (uint64_t)DENSE_IDS * n) {
        // ids with few gaps: each record goes to its id's place, no sort
        std::vector<uint32_t> at((size_t)(w->hi - w->lo), UINT32_MAX);
        for (const WalkBatch *wb : w->batches)
            for (size_t i = 0; i < wb->records.size(); i++)
                if (wb->records[i].id < w->hi)
                    at[wb->records[i].id - w->lo] = wb->index << BATCH_SHIFT | (uint32_t)i;
        for (size_t i = 0; i < at.size(); i++)
            if (at[i] != UINT32_MAX)
                o->records.push_back((uint64_t)(w->lo + i) << 32 | at[i]);
        return;
    }
    for (const WalkBatch *wb : w->batches)
        for (size_t i = 0; i < wb->records.size(); i++)
            if (wb->records[i].id < w->hi)
                o->records.push_back((uint64_t)wb->records[i].id << 32 |
                                     (uint64_t)wb->index << BATCH_SHIFT | i);
    std::sort(o->records.begin(), o->records.end());
}

// The gathering rounds of a walk: the last walk's types, costliest first
// (see plan.cpp); one round of all for a walk whose writings cannot start.
static std::vector<std::vector<uint32_t>> replay_rounds(Walk *w, int last,
                                                         std::vector<uint64_t> *values)
{
    std::vector<double> cost(w->names.size(), 0);
    values->assign(w->names.size(), 0);
    ValueSketch met;
    for (uint32_t n = 0; n < w->names.size(); n++) {
        if (!w->names[n].kept)
            continue;
        met = ValueSketch();
        for (const Walker &k : w->walkers)
            if (n < k.sketches.size())
                value_sketch_merge(&met, &k.sketches[n]);
        (*values)[n] = met.values;
        // any name with values goes in some round
        cost[n] = met.values == 0 ? 0 : 1 + (last ? value_sketch_write_cost(&met) : 0);
    }
    std::vector<std::vector<uint32_t>> rounds;
    if (last)
        rounds = gather_rounds(cost);
    else
        rounds.push_back({});
    if (!last)
        for (uint32_t n = 0; n < cost.size(); n++)
            if (cost[n] > 0)
                rounds[0].push_back(n);
    // the first round shows the meter and makes the choices, values or not
    if (rounds.empty())
        rounds.push_back({});
    return rounds;
}

// A batch of the replay being filled in id order, handed to the keys jobs
// once full. The values of one entry stay in one batch: its keys jobs count
// the entry's insertions from its first value on.
typedef struct ReplayBatch {
    QuickLoad *load;
    QuickBatch *b;                // null between batches
    size_t records, bytes;
} ReplayBatch;

static void replay_add(ReplayBatch *rb, std::vector<Choice> *choices, Choice *c,
                       const QuickItem &item)
{
    if (rb->b == nullptr) {
        quick_flow_enter(rb->load);
        QuickBatch *b = new QuickBatch();
        b->load = rb->load;
        b->first = item.id;
        b->pending = 1;
        b->parsed = 1;
        rb->b = b;
        for (Choice &d : *choices)
            d.slot = (size_t)-1;
    }
    QuickBatch *b = rb->b;
    if (c->slot == (size_t)-1) {
        c->slot = b->types.size();
        BatchType bt;
        bt.name = c->target->type->name;
        bt.spelling = c->target->type->spelling;
        bt.gathered = 1;
        bt.scannable = 1;
        bt.type = c->target->type;
        b->types.push_back(std::move(bt));
    }
    b->types[c->slot].items.push_back(item);
    rb->bytes += item.length;
}

static void replay_submit(ReplayBatch *rb)
{
    if (rb->b == nullptr)
        return;
    quick_batch_queue_keys(rb->b);
    quick_batch_release(rb->b);
    rb->b = nullptr;
    rb->records = rb->bytes = 0;
}

// After the values of an entry: the batch goes once full.
static void replay_entry_end(ReplayBatch *rb)
{
    if (rb->b != nullptr && (++rb->records >= REPLAY_RECORDS || rb->bytes >= REPLAY_BYTES))
        replay_submit(rb);
}

// The first pass over the walk's records in id order: shows the meter,
// chooses the types where their first lines stand, notes which targets
// entries hold, hands the values of the names of `round` to the keys jobs
// and keeps those of the names marked in `later` for their rounds.
static void replay_first(Rebuild *r, Walk *w, std::vector<Choice> *choices, const ReplayOrder &o,
                         const std::vector<uint32_t> &round, const std::vector<char> &later,
                         std::vector<std::vector<QuickItem>> *later_items)
{
    std::vector<char> in_round(w->names.size(), 0);
    for (uint32_t n : round)
        in_round[n] = 1;
    size_t next_first = 0;
    ReplayBatch rb = {r->load, nullptr, 0, 0};
    ID metered = w->lo;           // the meter has shown the ids below this
    for (uint64_t at_order : o.records) {
        ID id = (ID)(at_order >> 32);
        uint32_t at = (uint32_t)at_order;
        meter_steps(metered, id);
        metered = id + 1;
        for (; next_first < o.firsts.size() && o.firsts[next_first].id == id; next_first++) {
            Choice &c = (*choices)[o.firsts[next_first].name];
            c.decided = 1;
            c.target = rebuild_choose(r, w->names[o.firsts[next_first].name].name,
                                      o.firsts[next_first].spelling);
        }
        const WalkBatch *wb = w->batches[at >> BATCH_SHIFT];
        const WalkRecord &rec = wb->records[at & ((1u << BATCH_SHIFT) - 1)];
        for (size_t k = rec.first; k < rec.first + rec.count; k++) {
            const WalkValue &v = wb->kept[k];
            Choice &c = (*choices)[v.name];
            if (c.target == nullptr)
                continue;
            c.target->met = 1;
            QuickItem item = {id, v.length, &wb->values[v.offset]};
            if (in_round[v.name])
                replay_add(&rb, choices, &c, item);
            else if (later[v.name])
                (*later_items)[v.name].push_back(item);
        }
        replay_entry_end(&rb);
    }
    replay_submit(&rb);
    meter_steps(metered, w->hi - 1);
}

// A later round's values of one name (in id order) to the keys jobs.
static void replay_later(Rebuild *r, std::vector<Choice> *choices, uint32_t name,
                         const std::vector<QuickItem> &items)
{
    ReplayBatch rb = {r->load, nullptr, 0, 0};
    Choice *c = &(*choices)[name];
    for (size_t i = 0; i < items.size(); i++) {
        replay_add(&rb, choices, c, items[i]);
        if (i + 1 == items.size() || items[i + 1].id != items[i].id)
            replay_entry_end(&rb);
    }
    replay_submit(&rb);
}

// Waits until no batch of the replay is in flight: their values may go.
static void replay_wait(QuickLoad *load)
{
    std::unique_lock<std::mutex> hold(load->flow_lock);
    while (load->in_flight > 0)
        load->flow.wait(hold);
}

void rebuild_gather(Rebuild *r)
{
    QuickLoad *load = r->load;
    progress_total = (int)r->next;
    progress_shown = 0;
    size_t share = load->budget / WALK_SHARE_DIVISOR;
    load->budget -= share;
    std::vector<Choice> choices;
    std::vector<WalkName> names;
    std::unordered_map<std::string, uint32_t> by_name;
    for (ID lo = 1; lo < r->next;) {
        Walk *w = new Walk();
        w->r = r;
        w->path = std::string(r->li->directory) + "/" ID2ENTRY_NAME LDBM_SUFFIX;
        w->lo = lo;
        w->hi = r->next;
        w->share = share;
        w->kept_bytes = 0;
        // Names met by earlier walks keep their numbers (and choices).
        w->names.swap(names);
        w->by_name.swap(by_name);
        walk_all(w);
        const char *failure = nullptr;
        ID damaged = NOID;
        const char *damage = nullptr;
        for (const Walker &k : w->walkers) {
            if (failure == nullptr)
                failure = k.failure;
            if (k.damaged != NOID && (damaged == NOID || k.damaged < damaged)) {
                damaged = k.damaged;
                damage = k.damage;
            }
        }
        if (failure != nullptr) {
            fflush(stdout);
            fatal_exit("\"%s\" cannot be read: %s; no index file was replaced", w->path.c_str(),
                       failure);
        }
        if (damaged != NOID) {
            fflush(stdout);
            fatal_exit("entry %u of \"%s\" is damaged: %s; no index file was replaced", damaged,
                       w->path.c_str(), damage);
        }
        int last = w->hi >= r->next;
        ReplayOrder order;
        replay_order(r, w, &choices, &order);
        std::vector<uint64_t> values;
        std::vector<std::vector<uint32_t>> rounds = replay_rounds(w, last, &values);
        std::vector<char> later(w->names.size(), 0);
        std::vector<std::vector<QuickItem>> later_items(w->names.size());
        for (size_t i = 1; i < rounds.size(); i++)
            for (uint32_t n : rounds[i]) {
                later[n] = 1;
                later_items[n].reserve(values[n]);
            }
        for (size_t i = 0; i < rounds.size(); i++) {
            if (i == 0) {
                replay_first(r, w, &choices, order, rounds[0], later, &later_items);
                // what the later rounds read is kept apart
                walk_release_records(w);
            } else {
                for (uint32_t n : rounds[i]) {
                    replay_later(r, &choices, n, later_items[n]);
                    std::vector<QuickItem>().swap(later_items[n]);
                }
            }
            if (!last)
                continue;
            if (i == 0) {
                // every id met and every type chosen
                show_progress_run(-1, -1);
                fflush(stdout);
                rebuild_writings_begin(r);
            }
            // Every key is on its chain before a writing is queued behind it.
            quick_keys_wait(load);
            for (uint32_t n : rounds[i])
                if (choices[n].target != nullptr)
                    rebuild_queue_writing(r, choices[n].target);
        }
        lo = w->hi;
        if (last) {
            // The last walk's values are read by the chains until they are
            // done: main lets them go once the pool has stopped.
            r->walk = w;
            break;
        }
        quick_keys_wait(load);
        replay_wait(load);
        names.swap(w->names);
        by_name.swap(w->by_name);
        walk_free(w);
        delete w;
    }
    if (!r->writing) {
        // no entry at all
        show_progress_run(-1, -1);
        fflush(stdout);
        rebuild_writings_begin(r);
    }
    for (RebuildTarget *t : r->targets)
        rebuild_queue_writing(r, t);
}

void rebuild_walk_free(Rebuild *r)
{
    if (r->walk == nullptr)
        return;
    walk_free(r->walk);
    delete r->walk;
    r->walk = nullptr;
}
