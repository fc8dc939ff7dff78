// DNs of a quick load: an arena of DN texts, the per-entry facts of the DN
// pass, and an open-addressing map from DN to its last id, which answers the
// duplicate and father tests of the first sweep in constant time. Spilled,
// the set writes four runs, and the writing of dn2id.dbb merges the first
// three side by side: all records of one text meet there, which answers for
// that text what the map answered (its first and last ids, the fathers asked
// for it, the children placed under it).
#include "quick/dn_set.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "quick/put_queue.h"
#include "quick/sort.h"
#include "quick/write.h"
#include "store/nextid.h"
#include "quick/temp_file.h"
#include "support/alloc.h"
#include "support/fatal.h"

enum {
    FIRST_SLOTS = 1024,
    LOAD_PERCENT = 70,
    AHEAD = 8,                // places ahead fetched in the walks of the map
    ACCOUNT_EVERY = 256,      // entries noted between two looks at the set's size
    RUN_STREAMS = 4,          // the share is split between the runs
    ID_PREFIX = 4,            // bytes of the id in front of a warned DN
    MIN_RUN_BYTES = 4 << 10,
    CHECK_EVERY = 4096,       // children added between two looks at the budget
    SORT_BYTES = 80,          // per DN, what write_map's sort takes beside the set
};

const char quick_dn_root[] = "";

void quick_dns_init(QuickDns *d)
{
    quick_arena_init(&d->arena);
    d->flags.clear();
    d->dn.clear();
    d->parent.clear();
    d->slots = (QuickDnSlot *)quick_table_memory(FIRST_SLOTS * sizeof(QuickDnSlot));
    d->mask = FIRST_SLOTS - 1;
    d->used = 0;
    d->directory = nullptr;
    d->share = 0;
    d->memory_used = nullptr;
    d->bytes_counted = 0;
    d->spilled = 0;
    quick_dn_runs_init(&d->names, nullptr, 0);
    quick_dn_runs_init(&d->fathers, nullptr, 0);
    quick_dn_runs_init(&d->parents, nullptr, 0);
    quick_dn_runs_init(&d->children, nullptr, 0);
    quick_dn_runs_init(&d->warned, nullptr, 0);
    d->warned_started = 0;
    d->note_failed = 0;
}

void quick_dns_limit(QuickDns *d, const char *directory, size_t share,
                     std::atomic<size_t> *memory_used)
{
    d->directory = directory;
    d->share = share;
    d->memory_used = memory_used;
}

static size_t set_bytes(const QuickDns *d)
{
    size_t n = d->flags.capacity() + sizeof(const char *) * (d->dn.capacity() + d->parent.capacity());
    if (!d->spilled)
        return n + d->arena.bytes + d->used * SORT_BYTES +
               (d->slots != nullptr ? (d->mask + 1) * sizeof(QuickDnSlot) : 0);
    return n + quick_dn_runs_bytes(&d->names) + quick_dn_runs_bytes(&d->fathers) +
           quick_dn_runs_bytes(&d->parents) + quick_dn_runs_bytes(&d->children);
}

static void account(QuickDns *d)
{
    if (d->memory_used == nullptr)
        return;
    size_t now = set_bytes(d);
    if (now >= d->bytes_counted)
        *d->memory_used += now - d->bytes_counted;
    else
        *d->memory_used -= d->bytes_counted - now;
    d->bytes_counted = now;
}

static void run_failed(QuickDns *d, int error)
{
    fflush(stdout);
    fatal_exit("the temporary file of the DNs in \"%s\" failed: %s", d->directory,
               strerror(error));
}

void quick_dns_check(QuickDns *d)
{
    int error = d->note_failed;
    if (error != 0)
        run_failed(d, error);
}

// The first failure is kept for quick_dns_check; past it nothing more is
// added (the load is ending), so that the runs do not grow in memory.
static void add_record(QuickDns *d, QuickDnRuns *r, const char *text, size_t n, ID id,
                       uint32_t aux)
{
    if (d->note_failed == 0 && quick_dn_runs_add(r, text, n, id, aux) != 0)
        d->note_failed = r->failed != 0 ? r->failed : EIO;
}

static void add_parent(QuickDns *d, ID id, const char *parent, size_t n)
{
    if (parent == quick_dn_root)
        add_record(d, &d->children, "", 0, id, 0);
    else
        add_record(d, &d->parents, parent, n, id, 0);
}

// Moves what the map holds to the runs; the flags found so far stay. Stays
// in memory when the temporary files cannot be made.
static void spill(QuickDns *d)
{
    QuickDnRuns *runs[RUN_STREAMS + 1] = {&d->names, &d->fathers, &d->parents, &d->children,
                                          &d->warned};
    size_t limit = std::max<size_t>(d->share / RUN_STREAMS, MIN_RUN_BYTES);
    for (int i = 0; i <= RUN_STREAMS; i++) {
        quick_dn_runs_init(runs[i], d->directory, limit);
        runs[i]->fd = quick_temp_file(d->directory);
        if (runs[i]->fd < 0) {
            for (int j = 0; j <= i; j++)
                quick_dn_runs_free(runs[j]);
            d->directory = nullptr;
            return;
        }
    }
    d->spilled = 1;
    for (size_t i = 0; i < d->dn.size(); i++) {
        ID id = (ID)i + 1;
        if (d->dn[i] != nullptr)
            add_record(d, &d->names, d->dn[i], strlen(d->dn[i]), id, 0);
        if (d->parent[i] != nullptr)
            add_parent(d, id, d->parent[i], strlen(d->parent[i]));
    }
    std::vector<const char *>().swap(d->dn);
    std::vector<const char *>().swap(d->parent);
    quick_arena_free(&d->arena);
    quick_table_memory_free(d->slots, (d->mask + 1) * sizeof(QuickDnSlot));
    d->slots = nullptr;
    d->mask = 0;
    d->used = 0;
}

// The next entry of a spilled set: the flags known at once, the rest to the runs.
static int note_spilled(QuickDns *d, ID id, const QuickDnFacts *f)
{
    if (f->dn == nullptr) {
        d->flags.push_back(QUICK_DN_MISSING);
        return QUICK_DN_MISSING;
    }
    int flags = 0;
    add_record(d, &d->names, f->dn, f->length, id, 0);
    if (id > 1) {
        if (f->father == 0)
            flags |= QUICK_DN_NO_FATHER;
        else
            add_record(d, &d->fathers, f->dn + f->father, f->length - f->father, id, 0);
    }
    d->flags.push_back((uint8_t)flags);
    return flags;
}

void quick_dns_free(QuickDns *d)
{
    quick_arena_free(&d->arena);
    if (d->slots != nullptr)
        quick_table_memory_free(d->slots, (d->mask + 1) * sizeof(QuickDnSlot));
    d->slots = nullptr;
    quick_dn_runs_free(&d->names);
    quick_dn_runs_free(&d->fathers);
    quick_dn_runs_free(&d->parents);
    quick_dn_runs_free(&d->children);
    if (d->warned_started)
        quick_dn_merge_end(&d->warned_merge);
    d->warned_started = 0;
    quick_dn_runs_free(&d->warned);
    std::vector<uint8_t>().swap(d->flags);
    std::vector<const char *>().swap(d->dn);
    std::vector<const char *>().swap(d->parent);
}

static QuickDnSlot *find_slot(const QuickDns *d, const char *dn, uint32_t h)
{
    size_t i = h & d->mask;
    for (;;) {
        QuickDnSlot *s = &d->slots[i];
        if (s->dn == nullptr || (s->hash == h && strcmp(s->dn, dn) == 0))
            return s;
        i = (i + 1) & d->mask;
    }
}

static void grow(QuickDns *d)
{
    QuickDnSlot *old = d->slots;
    size_t n = d->mask + 1;
    d->slots = (QuickDnSlot *)quick_table_memory(2 * n * sizeof(QuickDnSlot));
    d->mask = 2 * n - 1;
    for (size_t i = 0; i < n; i++) {
        if (old[i].dn == nullptr)
            continue;
        size_t j = old[i].hash & d->mask;
        while (d->slots[j].dn != nullptr)
            j = (j + 1) & d->mask;
        d->slots[j] = old[i];
    }
    quick_table_memory_free(old, n * sizeof(QuickDnSlot));
}

ID quick_dns_find(const QuickDns *d, const char *dn)
{
    const QuickDnSlot *s = find_slot(d, dn, quick_hash(dn, strlen(dn)));
    return s->dn != nullptr ? s->id : NOID;
}

ID quick_dns_count(const QuickDns *d)
{
    return (ID)d->flags.size();
}

void quick_dn_facts(QuickDnFacts *f, const char *dn, const char *parent)
{
    f->dn = dn;
    f->length = f->hash = f->father = f->father_hash = 0;
    f->parent_kind = parent == nullptr || dn == nullptr ? QUICK_PARENT_NONE
                     : parent == quick_dn_root ? QUICK_PARENT_ROOT
                                               : QUICK_PARENT_TEXT;
    f->parent = parent;
    if (dn == nullptr)
        return;
    size_t n = strlen(dn);
    f->length = (uint32_t)n;
    f->hash = quick_hash(dn, n);
    const char *comma = (const char *)memchr(dn, ',', n);
    if (comma == nullptr)
        return;
    f->father = (uint32_t)(comma + 1 - dn);
    f->father_hash = quick_hash(comma + 1, n - f->father);
    // Mostly the parent is the DN's own text past its first comma: then the
    // set keeps no copy of it.
    if (f->parent_kind == QUICK_PARENT_TEXT && parent != nullptr && strcmp(comma + 1, parent) == 0)
        f->parent_kind = QUICK_PARENT_FATHER;
}

// The entry's flags, as quick_dns_note gives them, and its parent.
static int note_facts(QuickDns *d, const QuickDnFacts *f)
{
    ID id = (ID)d->flags.size() + 1;
    if (d->directory != nullptr && id % ACCOUNT_EVERY == 0) {
        account(d);
        if (!d->spilled && d->bytes_counted > d->share)
            spill(d);
    }
    if (d->spilled) {
        int flags = note_spilled(d, id, f);
        if (f->parent_kind == QUICK_PARENT_ROOT)
            add_parent(d, id, quick_dn_root, 0);
        else if (f->parent_kind == QUICK_PARENT_FATHER)
            add_parent(d, id, f->dn + f->father, f->length - f->father);
        else if (f->parent_kind == QUICK_PARENT_TEXT)
            add_parent(d, id, f->parent, strlen(f->parent));
        return flags;
    }
    if (f->dn == nullptr) {
        d->flags.push_back(QUICK_DN_MISSING);
        d->dn.push_back(nullptr);
        d->parent.push_back(nullptr);
        return QUICK_DN_MISSING;
    }
    int flags = 0;
    QuickDnSlot *s = find_slot(d, f->dn, f->hash);
    if (s->dn != nullptr)
        flags |= QUICK_DN_DUPLICATE;
    if (id > 1 && (f->father == 0 ||
                   find_slot(d, f->dn + f->father, f->father_hash)->dn == nullptr))
        flags |= QUICK_DN_NO_FATHER;
    const char *copy;
    if (s->dn != nullptr) {
        copy = s->dn;
        s->id = id;   // stored again: the DN now maps to the later entry
    } else {
        copy = quick_arena_copy(&d->arena, f->dn, f->length);
        if ((d->used + 1) * 100 > (d->mask + 1) * LOAD_PERCENT) {
            grow(d);
            s = find_slot(d, f->dn, f->hash);
        }
        s->dn = copy;
        s->hash = f->hash;
        s->id = id;
        d->used++;
    }
    const char *parent = nullptr;
    if (f->parent_kind == QUICK_PARENT_ROOT)
        parent = quick_dn_root;
    else if (f->parent_kind == QUICK_PARENT_FATHER)
        parent = copy + f->father;
    else if (f->parent_kind == QUICK_PARENT_TEXT)
        parent = quick_arena_copy(&d->arena, f->parent, strlen(f->parent));
    d->flags.push_back((uint8_t)flags);
    d->dn.push_back(copy);
    d->parent.push_back(parent);
    return flags;
}

int quick_dns_note(QuickDns *d, const char *dn)
{
    QuickDnFacts f;
    quick_dn_facts(&f, dn, nullptr);
    int flags = note_facts(d, &f);
    quick_dns_check(d);
    return flags;
}

void quick_dns_note_all(QuickDns *d, const QuickDnFacts *facts, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // The places the entries ahead will look at, fetched meanwhile.
        if (i + AHEAD < n && d->slots != nullptr) {
            const QuickDnFacts &a = facts[i + AHEAD];
            __builtin_prefetch(&d->slots[a.hash & d->mask]);
            __builtin_prefetch(&d->slots[a.father_hash & d->mask]);
        }
        note_facts(d, &facts[i]);
    }
}

void quick_dns_set_parent(QuickDns *d, ID id, const char *parent)
{
    if (d->spilled) {
        add_parent(d, id, parent, parent == quick_dn_root ? 0 : strlen(parent));
        quick_dns_check(d);
        return;
    }
    if (parent != quick_dn_root) {
        // Mostly the entry's own DN past its first comma: then no copy.
        const char *dn = d->dn[id - 1];
        const char *comma = dn != nullptr ? strchr(dn, ',') : nullptr;
        if (comma != nullptr && strcmp(comma + 1, parent) == 0)
            parent = comma + 1;
        else
            parent = quick_arena_copy(&d->arena, parent, strlen(parent));
    }
    d->parent[id - 1] = parent;
}

static int write_map(QuickDns *d, Backend *be, CachedDb *db, std::string *failed,
                     QuickPool *pool)
{
    // Each DN with its id, so that the writing in key order reads the sorted
    // array alone (and the DN texts, fetched ahead).
    std::vector<QuickText> keys;
    keys.reserve(d->used);
    for (size_t i = 0; i <= d->mask; i++) {
        if (i + AHEAD <= d->mask && d->slots[i + AHEAD].dn != nullptr)
            __builtin_prefetch(d->slots[i + AHEAD].dn);
        const QuickDnSlot &s = d->slots[i];
        if (s.dn != nullptr)
            keys.push_back({s.dn, (uint32_t)strlen(s.dn), s.id});
    }
    quick_sort_texts(&keys);
    // Put by another worker meanwhile; nothing after a failed put.
    QuickPutQueue *puts = quick_put_queue_start(pool, be, db, 1);
    for (size_t i = 0; i < keys.size() && !quick_put_queue_failed(puts); i++) {
        if (i + AHEAD < keys.size())
            __builtin_prefetch(keys[i + AHEAD].text);
        const QuickText &k = keys[i];
        char *data = quick_put_queue_add(puts, k.text, (size_t)k.length + 1, LDBM_ID_BYTES);
        ldbm_id_encode(k.tag, (unsigned char *)data);
    }
    if (quick_put_queue_finish(puts, failed) != 0)
        return -1;
    return 0;
}

static void put_dn(QuickPutQueue *puts, const std::string &dn, ID id)
{
    char *data = quick_put_queue_add(puts, dn.c_str(), dn.size() + 1, LDBM_ID_BYTES);
    ldbm_id_encode(id, (unsigned char *)data);
}

static bool text_is(const QuickDnRecord *r, const std::string &text)
{
    return r != nullptr && r->length == text.size() && memcmp(r->text, text.data(), text.size()) == 0;
}

static bool text_before(const QuickDnRecord *r, const std::string &text)
{
    return text.compare(0, std::string::npos, r->text, r->length) > 0;
}

static int merge_failed(const QuickDnMerge *m, std::string *failed)
{
    if (!m->failed)
        return 0;
    *failed = strerror(m->failed);
    return -1;
}

// With the flags complete, the DNs of the entries warned about, by id.
static int keep_warned(QuickDns *d, std::string *failed)
{
    // Most inputs warn about none: then no merge of the names is needed.
    bool any = false;
    for (uint8_t f : d->flags)
        if (f & (QUICK_DN_DUPLICATE | QUICK_DN_NO_FATHER)) {
            any = true;
            break;
        }
    if (!any) {
        if (quick_dn_runs_finish(&d->warned) != 0) {
            *failed = strerror(d->warned.failed);
            return -1;
        }
        return 0;
    }
    QuickDnMerge m;
    quick_dn_merge_start(&m, &d->names);
    const QuickDnRecord *n;
    std::string text;
    int rc = 0;
    while (rc == 0 && (n = quick_dn_merge_next(&m)) != nullptr) {
        if ((d->flags[n->id - 1] & (QUICK_DN_DUPLICATE | QUICK_DN_NO_FATHER)) == 0)
            continue;
        uint32_t order = __builtin_bswap32(n->id);
        text.assign((const char *)&order, ID_PREFIX);
        text.append(n->text, n->length);
        if (quick_dn_runs_add(&d->warned, text.data(), text.size(), n->id, 0) != 0) {
            *failed = strerror(d->warned.failed);
            rc = -1;
        }
    }
    if (rc == 0 && merge_failed(&m, failed) != 0)
        rc = -1;
    quick_dn_merge_end(&m);
    if (rc == 0 && quick_dn_runs_finish(&d->warned) != 0) {
        *failed = strerror(d->warned.failed);
        rc = -1;
    }
    return rc;
}

const char *quick_dns_text(QuickDns *d, ID id)
{
    if (!d->spilled)
        return d->dn[id - 1];
    if (!d->warned_started) {
        quick_dn_merge_start(&d->warned_merge, &d->warned);
        d->warned_started = 1;
    }
    const QuickDnRecord *r = &d->warned_merge.record;
    while (r->text == nullptr || r->id < id)
        if (quick_dn_merge_next(&d->warned_merge) == nullptr) {
            if (d->warned_merge.failed)
                run_failed(d, d->warned_merge.failed);
            return nullptr;
        }
    return r->id == id ? r->text + ID_PREFIX : nullptr;
}

// The join of the names, fathers and parents runs, text by text: the last
// id of a DN is what dn2id.dbb keeps, every later occurrence is a duplicate,
// a father exists when its DN came before the entry, and a child goes under
// the last id of its parent's DN.
static int join_runs(QuickDns *d, Backend *be, CachedDb *db, std::string *failed,
                     QuickPool *pool)
{
    QuickDnRuns *inputs[] = {&d->names, &d->fathers, &d->parents};
    for (QuickDnRuns *r : inputs) {
        if (quick_dn_runs_finish(r) != 0) {
            *failed = strerror(r->failed);
            return -2;
        }
    }
    QuickDnMerge mn, mf, mp;
    quick_dn_merge_start(&mn, &d->names);
    quick_dn_merge_start(&mf, &d->fathers);
    quick_dn_merge_start(&mp, &d->parents);
    const QuickDnRecord *n = quick_dn_merge_next(&mn);
    const QuickDnRecord *f = quick_dn_merge_next(&mf);
    const QuickDnRecord *p = quick_dn_merge_next(&mp);
    int rc = 0;
    std::string text;
    // Put by another worker meanwhile; nothing after a failed put.
    QuickPutQueue *puts = quick_put_queue_start(pool, be, db, 1);
    while (n != nullptr || f != nullptr || p != nullptr) {
        const QuickDnRecord *least = n != nullptr ? n : f != nullptr ? f : p;
        text.assign(least->text, least->length);
        if (f != nullptr && text_before(f, text))
            text.assign(f->text, f->length);
        if (p != nullptr && text_before(p, text))
            text.assign(p->text, p->length);
        ID first = NOID, last = NOID;
        for (; text_is(n, text); n = quick_dn_merge_next(&mn)) {
            if (first == NOID)
                first = n->id;
            else
                d->flags[n->id - 1] |= QUICK_DN_DUPLICATE;
            last = n->id;
        }
        if (last != NOID && rc == 0)
            put_dn(puts, text, last);
        for (; text_is(f, text); f = quick_dn_merge_next(&mf))
            if (first == NOID || first > f->id)
                d->flags[f->id - 1] |= QUICK_DN_NO_FATHER;
        for (; text_is(p, text); p = quick_dn_merge_next(&mp))
            if (last != NOID && quick_dn_runs_add(&d->children, "", 0, p->id, last) != 0 &&
                rc != -2) {
                *failed = strerror(d->children.failed);
                rc = -2;
            }
    }
    std::string put_failed;
    if (quick_put_queue_finish(puts, &put_failed) != 0 && rc == 0) {
        *failed = put_failed;
        rc = -1;
    }
    std::string why;
    if (merge_failed(&mn, &why) != 0 || merge_failed(&mf, &why) != 0 ||
        merge_failed(&mp, &why) != 0) {
        *failed = why;
        rc = -2;
    }
    quick_dn_merge_end(&mn);
    quick_dn_merge_end(&mf);
    quick_dn_merge_end(&mp);
    quick_dn_runs_free(&d->fathers);
    quick_dn_runs_free(&d->parents);
    if (rc != -2 && keep_warned(d, failed) != 0)
        rc = -2;
    quick_dn_runs_free(&d->names);
    account(d);
    return rc;
}

int quick_dns_write(QuickDns *d, Backend *be, CachedDb *db, std::string *failed,
                    QuickPool *pool)
{
    return d->spilled ? join_runs(d, be, db, failed, pool) : write_map(d, be, db, failed, pool);
}

std::string quick_children_key(ID parent)
{
    char key[CHILDREN_KEY_MAX];
    id2children_key(key, parent);
    return key;
}

int quick_dns_children(QuickDns *d, QuickTable *children, void (*check)(void *, QuickTable *),
                       void *arg, std::string *failed)
{
    size_t added = 0;
    auto add = [&](ID id, ID pid) {
        std::string key = quick_children_key(pid);
        QuickStamp when = {id, 0};
        quick_table_add(children, key.data(), key.size(), when);
        if (++added % CHECK_EVERY == 0)
            check(arg, children);
    };
    if (!d->spilled) {
        ID n = quick_dns_count(d);
        for (ID id = 1; id <= n; id++) {
            const char *parent = d->parent[id - 1];
            if (parent == nullptr)
                continue;
            ID pid = parent == quick_dn_root ? 0 : quick_dns_find(d, parent);
            if (pid != NOID)
                add(id, pid);
        }
        return 0;
    }
    // By entry id: the text of every record is empty.
    if (quick_dn_runs_finish(&d->children) != 0) {
        *failed = strerror(d->children.failed);
        return -1;
    }
    QuickDnMerge m;
    quick_dn_merge_start(&m, &d->children);
    const QuickDnRecord *r;
    while ((r = quick_dn_merge_next(&m)) != nullptr)
        add(r->id, r->aux);
    int rc = merge_failed(&m, failed);
    quick_dn_merge_end(&m);
    quick_dn_runs_free(&d->children);
    account(d);
    return rc;
}
