// The DN store dn2id.dbb: normalized, upper-cased DN with its zero byte to
// the entry id (4 bytes, little-endian), and the look-up of an entry by DN
// with the nearest existing ancestor as matched DN.
#include "store/stores.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "config/backend.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/entry_cache.h"
#include "store/nextid.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/trace.h"
#include "text/dn.h"
#include "text/entry.h"

enum {
    OPEN_FLAGS = O_RDWR | O_CREAT,
};

static EntryCache *cache_of(Backend *be)
{
    return &((LdbmInfo *)be->private_data)->cache;
}

// Heap copy of dn in its dn2id key form.
static char *dn_key_copy(const char *dn)
{
    size_t n = strlen(dn);
    char *copy = (char *)checked_malloc(n + 1);
    memcpy(copy, dn, n + 1);
    return dn_normalize_upper(copy);
}

int dn2id_add(Backend *be, const char *dn, ID id)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> dn2id_add( \"%s\", %ld )\n", dn, (long)id);

    CachedDb *db = ldbm_cache_open(be, DN2ID_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("Could not open/create dn2id%s\n", LDBM_SUFFIX);
        return -1;
    }

    char *key = dn_key_copy(dn);
    unsigned char idbytes[LDBM_ID_BYTES];
    ldbm_id_encode(id, idbytes);
    int rc = cached_store(db, ldbm_datum_of(key, (unsigned int)strlen(key) + 1),
                          ldbm_datum_of(idbytes, sizeof idbytes), LDBM_INSERT);
    free(key);
    ldbm_cache_release(be, db);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= dn2id_add %d\n", rc);
    return rc;
}

ID dn2id(Backend *be, const char *dn)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> dn2id( \"%s\" )\n", dn);
    char *key = dn_key_copy(dn);

    Entry *e = cache_lookup_dn(cache_of(be), key);
    if (e != nullptr) {
        ID id = e->entry_id;
        free(key);
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= dn2id %d (in cache)\n", (int)id);
        cache_unref_entry(cache_of(be), e);
        return id;
    }

    CachedDb *db = ldbm_cache_open(be, DN2ID_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        free(key);
        if (debug_level & DEBUG_ANY)
            trace_write("<= dn2id could not open dn2id%s\n", LDBM_SUFFIX);
        return NOID;
    }

    Datum data = cached_fetch(db, ldbm_datum_of(key, (unsigned int)strlen(key) + 1));
    ldbm_cache_release(be, db);
    free(key);

    // A record too short to hold an id counts as none.
    if (data.data == nullptr || data.size < LDBM_ID_BYTES) {
        ldbm_datum_release(nullptr, data);
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= dn2id NOID\n");
        return NOID;
    }
    ID id = ldbm_id_decode(data.data);
    ldbm_datum_release(nullptr, data);
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= dn2id %d\n", (int)id);
    return id;
}

int dn2id_delete(Backend *be, char *dn)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> dn2id_delete( \"%s\" )\n", dn);

    CachedDb *db = ldbm_cache_open(be, DN2ID_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= dn2id_delete could not open dn2id%s\n", LDBM_SUFFIX);
        return -1;
    }

    dn_normalize_upper(dn);
    int rc = cached_delete(db, ldbm_datum_of(dn, (unsigned int)strlen(dn) + 1));
    ldbm_cache_release(be, db);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= dn2id_delete %d\n", rc);
    return rc;
}

// The entry stored under dn, with one reference, or null.
static Entry *stored_entry(Backend *be, const char *dn)
{
    ID id = dn2id(be, dn);
    return id == NOID ? nullptr : id2entry(be, id);
}

Entry *entry_by_dn(Backend *be, const char *dn, char **matched)
{
    Entry *e = stored_entry(be, dn);
    if (e != nullptr)
        return e;
    *matched = nullptr;

    // Walk up one parent at a time (no recursion: a DN may have any number
    // of components) until an ancestor exists, the suffix or the top.
    const char *current = dn;
    char *owned = nullptr;
    while (!backend_has_suffix(be, current)) {
        char *parent = dn_get_parent(be, current);
        free(owned);
        owned = nullptr;
        if (parent == nullptr)
            break;
        Entry *ancestor = stored_entry(be, parent);
        if (ancestor != nullptr) {
            *matched = parent;
            cache_unref_entry(cache_of(be), ancestor);
            return nullptr;
        }
        current = owned = parent;
    }
    free(owned);
    return nullptr;
}
