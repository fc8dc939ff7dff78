// The children store id2children.dbb: "=<parent id>" with its zero byte to
// the ID list of the parent's children (id 0 for a missing parent).
#include "store/stores.h"

#include <fcntl.h>

#include <cstdio>

#include "config/backend.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/entry_cache.h"
#include "store/idl.h"
#include "store/index.h"
#include "store/nextid.h"
#include "support/debug.h"
#include "support/trace.h"
#include "text/entry.h"

// Keeps the ids of each parent's children and tells whether a parent has any. A store access opens
// the file through the database cache, builds the key from the parent's id, acts on the record and
// releases the file on the way out, also on failure. Removing a single child goes further: it
// reads the list, deletes the record and adds the other children back one by one.
enum {
    OPEN_FLAGS = O_RDWR | O_CREAT,
    ID_TEXT_SIZE = 16,          // decimal id and NUL
};

// Lets a null parent stand for id 0, so entries without a parent share one list under that key.
static ID id_of(const Entry *e)
{
    return e ? e->entry_id : 0;
}

int id2children_add(Backend *be, Entry *parent, Entry *child)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> id2children_add( %d, %d )\n", (int)id_of(parent), (int)id_of(child));

    CachedDb *db = ldbm_cache_open(be, ID2CHILDREN_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= id2children_add -1 could not open \"id2children%s\"\n", LDBM_SUFFIX);
        return -1;
    }

    char key[CHILDREN_KEY_MAX];
    int size = id2children_key(key, id_of(parent));
    if (insert_key(be, db, key, size, id_of(child)) != 0) {
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= id2children_add -1 (idl_insert)\n");
        ldbm_cache_release(be, db);
        return -1;
    }
    ldbm_cache_release(be, db);
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= id2children_add 0\n");
    return 0;
}

// Removes the record in which e is the parent; the id of e in its own parent's list stays. Only a
// failed open gives -1.
int id2children_delete(Backend *be, Entry *e)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> id2children_delete( %d )\n", (int)id_of(e));

    CachedDb *db = ldbm_cache_open(be, ID2CHILDREN_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= id2children_delete -1 could not open \"id2children%s\"\n", LDBM_SUFFIX);
        return -1;
    }

    char key[CHILDREN_KEY_MAX];
    int size = id2children_key(key, id_of(e));
    cached_delete(db, ldbm_datum_of(key, (unsigned int)size));
    ldbm_cache_release(be, db);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= id2children_delete 0\n");
    return 0;
}

int id2children_delete_one_id(Backend *be, Entry *parent, Entry *child)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> id2children_delete_one_id #6 ( %d , %d )\n", (int)id_of(parent), (int)id_of(child));

    char type[] = ID2CHILDREN_NAME;   // index_read lower-cases it in place
    // The longest int in decimal, "-2147483648", has 11 characters and fits with its NUL.
    char value[ID_TEXT_SIZE];
    snprintf(value, sizeof value, "%d", (int)id_of(parent));
    // The list has to be in memory before the record goes, since the loop below rebuilds from it.
    // With children 7, 8 and 9 and child 8, only 7 and 9 are added back; an only child leaves no
    // record, and has_children then gives 0.
    IdList *children = index_read(be, type, INDEX_EQUALITY, value);

    // The list is rebuilt without the child.
    id2children_delete(be, parent);
    EntryCache *cache = &((LdbmInfo *)be->private_data)->cache;
    for (ID id = idl_first(children); id != NOID; id = idl_next(children, id)) {
        if (id == id_of(child))
            continue;
        Entry *e = id2entry(be, id);
        if (e != nullptr) {
            id2children_add(be, parent, e);
            // Gives back the reference id2entry took; otherwise the entry would stay held and
            // could not be evicted.
            cache_unref_entry(cache, e);
        }
    }
    idl_release(children);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= id2children_delete_one_id 0\n");
    return 0;
}

// Callers must tell -1 from 1, since both are true in a plain test.
int has_children(Backend *be, Entry *e)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> has_children( %d )\n", (int)id_of(e));

    CachedDb *db = ldbm_cache_open(be, ID2CHILDREN_NAME, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= has_children -1 could not open \"id2children%s\"\n", LDBM_SUFFIX);
        return -1;
    }

    char key[CHILDREN_KEY_MAX];
    int size = id2children_key(key, id_of(e));
    IdList *children = idl_fetch(be, db, key, size);
    ldbm_cache_release(be, db);
    idl_release(children);

    // Only the pointer is compared, because the list itself has already been released.
    int rc = children != nullptr ? 1 : 0;
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= has_children %d\n", rc);
    return rc;
}
