// The entry store id2entry.dbb: entry id (4 bytes, little-endian) to entry
// text with its id line and a zero byte. Entries read or stored here stay in
// the entry cache holding one reference for the caller.
#include "store/stores.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config/backend.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/entry_cache.h"
#include "store/nextid.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/lock.h"
#include "support/trace.h"
#include "text/entry.h"

// Moves entries between their text in the id2entry file, the cache and the caller. Reading tries
// the cache first, and on a miss parses the stored text and caches the result; adding writes the
// text and then caches the entry; deleting takes it out of the cache and then out of the file. A
// reader gives its reference back with cache_unref_entry. The cache belongs to the backend, but
// the text buffer used for writing serves the whole process under entry_text_lock.
enum {
    OPEN_FLAGS = O_RDWR | O_CREAT,
};

static EntryCache *cache_of(Backend *be)
{
    return &((LdbmInfo *)be->private_data)->cache;
}

int id2entry_add(Backend *be, Entry *e)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> id2entry_add( %d, \"%s\" )\n", (int)e->entry_id, e->dn_text ? e->dn_text : "");

    CachedDb *db = ldbm_cache_open(be, ID2ENTRY_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("Could not open/create id2entry%s\n", LDBM_SUFFIX);
        return -1;
    }

    unsigned char idkey[LDBM_ID_BYTES];
    ldbm_id_encode(e->entry_id, idkey);
    Datum key = ldbm_datum_of(idkey, sizeof idkey);

    // The text buffer is shared by the whole process until the store returns.
    mutex_lock(&entry_text_lock);
    int length = 0;
    char *text = entry_to_text(e, &length, 1);
    // The extra byte stores the closing zero, so that id2entry can parse the record where it lies:
    // 40 characters of text make 41 bytes.
    Datum data = ldbm_datum_of(text, (unsigned int)length + 1);
    int rc = cached_store(db, key, data, (int)LDBM_FLAG_BIT31);
    mutex_unlock(&entry_text_lock);

    ldbm_cache_release(be, db);
    cache_add_entry_lock(cache_of(be), e, CACHE_ENTRY_READY);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= id2entry_add %d\n", rc);
    return rc;
}

int id2entry_delete(Backend *be, Entry *e)
{
    // Read again after the cache removal below, which relies on that call marking e deleted
    // without freeing it.
    const char *dn = e->dn_text ? e->dn_text : "";
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> id2entry_delete( %d, \"%s\" )\n", (int)e->entry_id, dn);

    CachedDb *db = ldbm_cache_open(be, ID2ENTRY_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("Could not open/create id2entry%s\n", LDBM_SUFFIX);
        return -1;
    }

    // The removal must stay the left operand: behind the debug test it would be skipped whenever
    // DEBUG_ANY is off. An entry that was not cached is only traced, and its record is still
    // deleted.
    if (cache_remove_entry(cache_of(be), e) != 0 && (debug_level & DEBUG_ANY))
        trace_write("could not delete %d (%s) from cache\n", (int)e->entry_id, dn);

    unsigned char idkey[LDBM_ID_BYTES];
    ldbm_id_encode(e->entry_id, idkey);
    int rc = cached_delete(db, ldbm_datum_of(idkey, sizeof idkey));
    ldbm_cache_release(be, db);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= id2entry_delete %d\n", rc);
    return rc;
}

Entry *id2entry(Backend *be, ID id)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> id2entry( %ld )\n", (long)id);

    // A hit already carries the caller's new reference, so no further count is needed.
    Entry *e = cache_lookup_id(cache_of(be), id);
    if (e != nullptr) {
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= id2entry 0x%lx (cache)\n", (unsigned long)(uintptr_t)e);
        return e;
    }

    CachedDb *db = ldbm_cache_open(be, ID2ENTRY_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("Could not open id2entry%s\n", LDBM_SUFFIX);
        return nullptr;
    }

    unsigned char idkey[LDBM_ID_BYTES];
    ldbm_id_encode(id, idkey);
    Datum data = cached_fetch(db, ldbm_datum_of(idkey, sizeof idkey));
    if (data.data == nullptr) {
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= id2entry( %ld ) not found\n", (long)id);
        ldbm_cache_release(be, db);
        return nullptr;
    }

    // A damaged record without its zero byte must not be read past its end.
    char *text = (char *)data.data;
    char *terminated = nullptr;
    if (((const char *)data.data)[data.size - 1] != 0) {
        // One byte more than the record, for the zero: 5 bytes without an end are copied into 6.
        terminated = (char *)checked_malloc(data.size + 1);
        memcpy(terminated, data.data, data.size);
        terminated[data.size] = 0;
        text = terminated;
    }

    e = str2entry(text);
    if (e != nullptr) {
        // The id from the key counts, whatever the text's id line says, and it must be set before
        // the add, because the cache indexes by id.
        e->entry_id = id;
        cache_add_entry_lock(cache_of(be), e, CACHE_ENTRY_READY);
    }

    free(terminated);
    // The record goes only after str2entry has read it, and before db is released, because its
    // handle is needed here.
    ldbm_datum_release(db->handle, data);
    ldbm_cache_release(be, db);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= id2entry( %ld ) 0x%lx (disk)\n", (long)id, (unsigned long)(uintptr_t)e);
    return e;
}
