// Entry cache: the same entries in two balanced trees (by DN ignoring ASCII
// case, by id) and in a recency list from newest to oldest. The cache lock
// guards all of it and the cache fields of every cached entry. Only ready
// entries are handed out; an entry is never freed while a reference is held.
#include "store/entry_cache.h"

#include "support/avl.h"
#include "support/debug.h"
#include "support/trace.h"
#include "text/entry.h"

static const char *dn_of(const Entry *e)
{
    return e->dn_text ? e->dn_text : "";
}

// Text comparison with ASCII letters folded to lower case, bytes unsigned.
static int dn_casecmp(const char *a, const char *b)
{
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (;; p++, q++) {
        int c = (*p >= 'A' && *p <= 'Z') ? *p + ('a' - 'A') : *p;
        int d = (*q >= 'A' && *q <= 'Z') ? *q + ('a' - 'A') : *q;
        if (c != d || c == 0)
            return c - d;
    }
}

// Tree comparisons: entry against entry, and bare DN / id keys against entry.
static int entry_dn_cmp(const void *key, const void *item)
{
    return dn_casecmp(dn_of((const Entry *)key), dn_of((const Entry *)item));
}

static int dn_key_cmp(const void *key, const void *item)
{
    return dn_casecmp((const char *)key, dn_of((const Entry *)item));
}

static int id_cmp(ID a, ID b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

static int entry_id_cmp(const void *key, const void *item)
{
    return id_cmp(((const Entry *)key)->entry_id, ((const Entry *)item)->entry_id);
}

static int id_key_cmp(const void *key, const void *item)
{
    return id_cmp(*(const ID *)key, ((const Entry *)item)->entry_id);
}

static void entry_release(void *item)
{
    entry_destroy((Entry *)item);
}

static void lru_push_newest(EntryCache *cache, Entry *e)
{
    e->lru_newer = nullptr;
    e->lru_older = cache->newest;
    if (cache->newest != nullptr)
        cache->newest->lru_newer = e;
    cache->newest = e;
    if (cache->oldest == nullptr)
        cache->oldest = e;
}

static void lru_unlink(EntryCache *cache, Entry *e)
{
    if (e->lru_newer != nullptr)
        e->lru_newer->lru_older = e->lru_older;
    else
        cache->newest = e->lru_older;
    if (e->lru_older != nullptr)
        e->lru_older->lru_newer = e->lru_newer;
    else
        cache->oldest = e->lru_newer;
    e->lru_older = nullptr;
    e->lru_newer = nullptr;
}

int cache_add_entry_lock(EntryCache *cache, Entry *e, int state)
{
    mutex_lock(&cache->lock);

    if (tree_insert(&cache->dn_tree, e, entry_dn_cmp, tree_dup_refuse) != 0) {
        if (debug_level & DEBUG_BACKEND)
            trace_write("entry %20s id %d already in dn cache\n", dn_of(e), (int)e->entry_id);
        mutex_unlock(&cache->lock);
        return 1;
    }
    if (tree_insert(&cache->id_tree, e, entry_id_cmp, tree_dup_refuse) != 0) {
        if (debug_level & DEBUG_ANY)
            trace_write("entry %20s id %d already in id cache\n", dn_of(e), (int)e->entry_id);
        if (tree_delete(&cache->dn_tree, e, entry_dn_cmp) == nullptr && (debug_level & DEBUG_ANY))
            trace_write("can't delete from dn cache\n");
        mutex_unlock(&cache->lock);
        return -1;
    }

    e->ref_count = 1;
    e->cache_state = (uint8_t)state;
    lru_push_newest(cache, e);
    cache->count++;

    if (cache->count > cache->maximum) {
        // Held entries at the old end are moved aside, a few per call.
        for (int moved = 0; cache->oldest != nullptr && cache->oldest->ref_count != 0 &&
                            moved < CACHE_MAX_MOVES; moved++) {
            Entry *held = cache->oldest;
            lru_unlink(cache, held);
            lru_push_newest(cache, held);
        }
        while (cache->oldest != nullptr && cache->oldest->ref_count == 0 &&
               cache->count > cache->maximum) {
            Entry *victim = cache->oldest;
            if (cache_unlink_entry(cache, victim) != 0)
                break;
            entry_destroy(victim);
        }
    }

    mutex_unlock(&cache->lock);
    return 0;
}

// A cached entry handed out: one more reference, moved to the newest end.
static Entry *hand_out(EntryCache *cache, Entry *e)
{
    if (e == nullptr || e->cache_state != CACHE_ENTRY_READY)
        return nullptr;
    e->ref_count++;
    lru_unlink(cache, e);
    lru_push_newest(cache, e);
    return e;
}

Entry *cache_lookup_dn(EntryCache *cache, const char *dn)
{
    mutex_lock(&cache->lock);
    Entry *e = hand_out(cache, (Entry *)tree_find(cache->dn_tree, dn ? dn : "", dn_key_cmp));
    mutex_unlock(&cache->lock);
    return e;
}

Entry *cache_lookup_id(EntryCache *cache, ID id)
{
    mutex_lock(&cache->lock);
    Entry *e = hand_out(cache, (Entry *)tree_find(cache->id_tree, &id, id_key_cmp));
    mutex_unlock(&cache->lock);
    return e;
}

void cache_unref_entry(EntryCache *cache, Entry *e)
{
    mutex_lock(&cache->lock);
    e->ref_count--;
    if (e->ref_count == 0 && e->cache_state == CACHE_ENTRY_DELETED)
        entry_destroy(e);
    mutex_unlock(&cache->lock);
}

int cache_remove_entry(EntryCache *cache, Entry *e)
{
    mutex_lock(&cache->lock);
    int rc = cache_unlink_entry(cache, e);
    mutex_unlock(&cache->lock);
    return rc;
}

int cache_unlink_entry(EntryCache *cache, Entry *e)
{
    // The trees match by DN and by id; another entry with an equal DN or id
    // must not be taken out in e's place.
    if (tree_find(cache->dn_tree, e, entry_dn_cmp) != e)
        return -1;
    tree_delete(&cache->dn_tree, e, entry_dn_cmp);
    if (tree_find(cache->id_tree, e, entry_id_cmp) != e)
        return -1;
    tree_delete(&cache->id_tree, e, entry_id_cmp);

    lru_unlink(cache, e);
    cache->count--;
    e->cache_state = CACHE_ENTRY_DELETED;
    return 0;
}

void cache_mark_entry(EntryCache *cache, Entry *e, int state)
{
    mutex_lock(&cache->lock);
    e->cache_state = (uint8_t)state;
    mutex_unlock(&cache->lock);
}

void cache_clear(EntryCache *cache)
{
    tree_free(cache->dn_tree, entry_release);
    tree_free(cache->id_tree, nullptr);
    cache->dn_tree = nullptr;
    cache->id_tree = nullptr;
    cache->newest = nullptr;
    cache->oldest = nullptr;
    cache->count = 0;
}
