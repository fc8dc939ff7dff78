// The walk of a rebuild (see walk.h).
#include "tools/index/walk.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <unordered_map>

#include "store/dbfile.h"
#include "tools/filecheck/read_guard.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/trace.h"
#include "text/entry.h"
#include "text/ldif.h"

enum {
    WALK_RECORDS = 1024,          // records of one walk batch at most
    WALK_BYTES = 1 << 20,         // and bytes
    WALK_PARTS_PER_JOB = 4,       // parts walked as workers come free: they end together
    WALK_PARTS_MAX = 64,
    KEPT_OVERHEAD = 32,           // bytes of one kept value besides its text: its
                                  // WalkValue, and its QuickItem for a later round
};
static_assert(WALK_RECORDS <= 1 << BATCH_SHIFT, "a record's place in its batch fits");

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
        // The loader's line loop, but the values of the names not kept are
        // never parsed: whether such a line is bad matters to nothing the
        // walk keeps (only to a trace, so every value is parsed under one).
        char *cursor = bytes + text_at;
        char *text_line;
        int number = 0;
        while ((text_line = next_ldif_line(&cursor)) != nullptr) {
            number++;
            char *type, *rest;
            if (parse_line_type(text_line, &type, &rest) != 0) {
                ldif_trace_bad_line(number, LDIF_LINE_UNKNOWN);
                continue;
            }
            Spelled sp;
            // The records mostly spell their types alike, line by line.
            if (line < k->guess.size() && strcmp(k->guess[line].first.c_str(), type) == 0) {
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
            line++;
            if (!sp.kept && debug_level == 0)
                continue;
            char *value;
            int length;
            if (parse_line_value(rest, &value, &length) != 0) {
                ldif_trace_bad_line(number, LDIF_LINE_UNKNOWN);
                continue;
            }
            if (!sp.kept)
                continue;
            // (only the first lines of kept names are ever read)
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
            if (sp.name >= k->sketches.size())
                k->sketches.resize(sp.name + 1);
            value_sketch_add(&k->sketches[sp.name], value, (size_t)length);
            b->kept.push_back({sp.name, (uint32_t)length, b->values.size()});
            b->values.insert(b->values.end(), value, value + length);
            b->values.push_back('\0');
            rec.count++;
        }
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
    // The worker goes on with other jobs: a fault there is not the file's.
    read_guard_file("");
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

void walk_all(Walk *w)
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

void walk_release_records(Walk *w)
{
    for (WalkBatch *b : w->batches) {
        std::vector<WalkValue>().swap(b->kept);
        std::vector<WalkRecord>().swap(b->records);
    }
}

void walk_free(Walk *w)
{
    for (WalkBatch *b : w->batches)
        delete b;
    w->batches.clear();
}
