// DNs of a quick load: an arena of DN texts, the per-entry facts of the DN
// pass, and an open-addressing map from DN to its last id, which answers the
// duplicate and father tests of the first sweep in constant time.
#include "quick/dn_set.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quick/sort.h"
#include "quick/write.h"
#include "store/nextid.h"
#include "support/alloc.h"

enum {
    FIRST_SLOTS = 1024,
    LOAD_PERCENT = 70,
    AHEAD = 8,                // places ahead fetched in the walks of the map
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
}

void quick_dns_free(QuickDns *d)
{
    quick_arena_free(&d->arena);
    quick_table_memory_free(d->slots, (d->mask + 1) * sizeof(QuickDnSlot));
    d->slots = nullptr;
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

int quick_dns_note(QuickDns *d, const char *dn)
{
    ID id = (ID)d->flags.size() + 1;
    if (dn == nullptr) {
        d->flags.push_back(QUICK_DN_MISSING);
        d->dn.push_back(nullptr);
        d->parent.push_back(nullptr);
        return QUICK_DN_MISSING;
    }
    int flags = 0;
    size_t n = strlen(dn);
    uint32_t h = quick_hash(dn, n);
    QuickDnSlot *s = find_slot(d, dn, h);
    if (s->dn != nullptr)
        flags |= QUICK_DN_DUPLICATE;
    if (id > 1) {
        const char *comma = strchr(dn, ',');
        if (comma == nullptr || quick_dns_find(d, comma + 1) == NOID)
            flags |= QUICK_DN_NO_FATHER;
    }
    const char *copy;
    if (s->dn != nullptr) {
        copy = s->dn;
        s->id = id;   // stored again: the DN now maps to the later entry
    } else {
        copy = quick_arena_copy(&d->arena, dn, n);
        if ((d->used + 1) * 100 > (d->mask + 1) * LOAD_PERCENT) {
            grow(d);
            s = find_slot(d, dn, h);
        }
        s->dn = copy;
        s->hash = h;
        s->id = id;
        d->used++;
    }
    d->flags.push_back((uint8_t)flags);
    d->dn.push_back(copy);
    d->parent.push_back(nullptr);
    return flags;
}

void quick_dns_set_parent(QuickDns *d, ID id, const char *parent)
{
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

int quick_dns_write(QuickDns *d, Backend *be, CachedDb *db, std::string *failed)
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
    for (size_t i = 0; i < keys.size(); i++) {
        if (i + AHEAD < keys.size())
            __builtin_prefetch(keys[i + AHEAD].text);
        const QuickText &k = keys[i];
        unsigned char data[LDBM_ID_BYTES];
        ldbm_id_encode(k.tag, data);
        if (quick_put(be, db, k.text, (size_t)k.length + 1, data, sizeof data) != 0) {
            *failed = k.text;
            return -1;
        }
    }
    return 0;
}

std::string quick_children_key(ID parent)
{
    char key[CHILDREN_KEY_MAX];
    id2children_key(key, parent);
    return key;
}

void quick_dns_children(QuickDns *d, QuickTable *children)
{
    ID n = quick_dns_count(d);
    for (ID id = 1; id <= n; id++) {
        const char *parent = d->parent[id - 1];
        if (parent == nullptr)
            continue;
        ID pid = parent == quick_dn_root ? 0 : quick_dns_find(d, parent);
        if (pid == NOID)
            continue;
        std::string key = quick_children_key(pid);
        QuickStamp when = {id, 0};
        quick_table_add(children, key.data(), key.size(), when);
    }
}
