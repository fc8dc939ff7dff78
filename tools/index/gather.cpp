// The gathering of a rebuild: the values the walk kept (walk.h) met in id
// order, as a read in id order meets them, and handed in batches to the
// quick load's keys jobs: the keys of a type reach its table in batch order,
// so the ids of every list ascend. The last walk's types go in rounds, the
// types whose files cost most to write first (plan.cpp), and the writing of
// each is queued once its round is over, while the next rounds gather.
#include "tools/index/walk.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "loader/driver.h"
#include "quick/batch.h"
#include "store/ldbm_config.h"
#include "support/fatal.h"
#include "support/trace.h"

enum {
    REPLAY_RECORDS = 1024,        // entries of one batch of the replay
    REPLAY_BYTES = 1 << 20,
    WALK_SHARE_DIVISOR = 2,       // the walk keeps at most budget / 2
    DENSE_IDS = 4,                // ids per record at most for the replay to place them
    REPLAY_AHEAD = 16,            // records ahead whose places the replay fetches early
    METER_IDS = 4096,             // ids the meter is shown for at once
};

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
// the entry's insertions from its first value on. Its values are copied
// into the batch's text, in id order: the walk's copies lie all over the
// memory, and the keys jobs would wait for each of them.
typedef struct ReplayBatch {
    QuickLoad *load;
    QuickBatch *b;                // null between batches
    size_t records, bytes;
    // By slot: where each item's value starts in b->text (the text may move
    // as it grows: the items point into it once the batch is full).
    std::vector<std::vector<size_t>> offsets;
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
        b->text.reserve(REPLAY_BYTES + REPLAY_BYTES / 4);
        rb->b = b;
        for (Choice &d : *choices)
            d.slot = (size_t)-1;
        for (std::vector<size_t> &o : rb->offsets)
            o.clear();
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
        if (rb->offsets.size() < b->types.size())
            rb->offsets.resize(b->types.size());
    }
    rb->offsets[c->slot].push_back(b->text.size());
    b->text.insert(b->text.end(), item.value, item.value + item.length);
    b->text.push_back('\0');
    b->types[c->slot].items.push_back({item.id, item.length, nullptr});
    rb->bytes += item.length;
}

static void replay_submit(ReplayBatch *rb)
{
    if (rb->b == nullptr)
        return;
    QuickBatch *b = rb->b;
    for (size_t slot = 0; slot < b->types.size(); slot++) {
        std::vector<QuickItem> &items = b->types[slot].items;
        for (size_t i = 0; i < items.size(); i++)
            items[i].value = b->text.data() + rb->offsets[slot][i];
    }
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
    ReplayBatch rb = {r->load, nullptr, 0, 0, {}};
    ID metered = w->lo;           // the meter has shown the ids below this
    for (size_t i = 0; i < o.records.size(); i++) {
        ID id = (ID)(o.records[i] >> 32);
        uint32_t at = (uint32_t)o.records[i];
        // The records of the walkers lie all over the memory in id order:
        // ask for those a little ahead early.
        if (i + REPLAY_AHEAD < o.records.size()) {
            uint32_t ahead = (uint32_t)o.records[i + REPLAY_AHEAD];
            const WalkBatch *ab = w->batches[ahead >> BATCH_SHIFT];
            __builtin_prefetch(&ab->records[ahead & ((1u << BATCH_SHIFT) - 1)]);
        }
        if (i + REPLAY_AHEAD / 2 < o.records.size()) {
            uint32_t ahead = (uint32_t)o.records[i + REPLAY_AHEAD / 2];
            const WalkBatch *ab = w->batches[ahead >> BATCH_SHIFT];
            const WalkRecord &ar = ab->records[ahead & ((1u << BATCH_SHIFT) - 1)];
            __builtin_prefetch(ab->kept.data() + ar.first);
        }
        if (i + REPLAY_AHEAD / 4 < o.records.size()) {
            // the record's values, one after another in its batch
            uint32_t ahead = (uint32_t)o.records[i + REPLAY_AHEAD / 4];
            const WalkBatch *ab = w->batches[ahead >> BATCH_SHIFT];
            const WalkRecord &ar = ab->records[ahead & ((1u << BATCH_SHIFT) - 1)];
            if (ar.count > 0) {
                const WalkValue &first = ab->kept[ar.first];
                const WalkValue &last = ab->kept[ar.first + ar.count - 1];
                __builtin_prefetch(&ab->values[first.offset]);
                __builtin_prefetch(&ab->values[last.offset + last.length]);
            }
        }
        // The meter in steps of many ids (the same bytes), and up to the
        // entry where a type is chosen before its warning.
        int choosing = next_first < o.firsts.size() && o.firsts[next_first].id == id;
        if (choosing || id - metered >= METER_IDS) {
            meter_steps(metered, id);
            metered = id + 1;
        }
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
    ReplayBatch rb = {r->load, nullptr, 0, 0, {}};
    Choice *c = &(*choices)[name];
    for (size_t i = 0; i < items.size(); i++) {
        if (i + REPLAY_AHEAD < items.size())
            __builtin_prefetch(items[i + REPLAY_AHEAD].value);
        replay_add(&rb, choices, c, items[i]);
        if (i + 1 == items.size() || items[i + 1].id != items[i].id)
            replay_entry_end(&rb);
    }
    replay_submit(&rb);
}

// Waits until no batch of the replay is in flight: their memory is back
// before the next walk keeps its share.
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
            // Every value is in the batches of the replay by now.
            walk_free(w);
            delete w;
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
