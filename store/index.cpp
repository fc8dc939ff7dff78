// Attribute index files: one "<type>.dbb" file per indexed attribute type,
// mapping each key of index_value_keys to the ID list of the entries that
// have such a value. Each call takes the file from the open-file cache and
// gives it back before returning; no state is kept here.
#include "store/index.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "config/backend.h"
#include "config/syntax.h"
#include "store/dbcache.h"
#include "store/idl.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/lock.h"
#include "support/trace.h"
#include "text/dn.h"
#include "text/entry.h"

enum {
    OPEN_FLAGS = O_RDWR | O_CREAT,
    CHANGE_OP_MASK = ~CHANGE_BVALUES,
};

static const char DN_TYPE[] = "dn";

// State handed to the key sink while one value is indexed.
typedef struct IndexTarget {
    Backend *be;
    CachedDb *db;
    const char *type;
    ID id;
    int failures;               // insertions that did not succeed
} IndexTarget;

// A failed insertion does not stop the value's other keys, but it is
// remembered: a key lost on a full disk must not pass for a complete index.
static void insert_sink(void *arg, int index_type, const char *text)
{
    IndexTarget *t = (IndexTarget *)arg;
    if (add_value(t->be, t->db, t->type, index_type, text, t->id) != 0)
        t->failures++;
}

int index_add_values(Backend *be, const char *type, BerValue **values, ID id)
{
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> index_add_values( \"%s\", %ld )\n", type, (long)id);

    int mask = 0, syntax = 0;
    ldbm_index_lookup(li, type, &mask, &syntax);
    if (mask == 0)
        return 0;

    CachedDb *db = ldbm_cache_open(be, type, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= index_add_values -1 (could not open/create %s%s)\n", type, LDBM_SUFFIX);
        return -1;
    }

    IndexTarget target = {be, db, type, id, 0};
    for (int i = 0; values != nullptr && values[i] != nullptr; i++) {
        if ((mask & INDEX_PRESENCE) && add_value(be, db, type, INDEX_PRESENCE, "*", id) != 0)
            target.failures++;
        if (debug_level & DEBUG_DETAIL)
            trace_write("*** index_add_values syntax 0x%x syntax bin 0x%x\n", syntax, SYNTAX_BIN);
        // A binary attribute gets its presence key only, once per call.
        if (syntax & SYNTAX_BIN)
            break;
        index_value_keys(values[i]->value_bytes, values[i]->value_length,
                         mask & ~INDEX_PRESENCE, syntax, insert_sink, &target);
    }

    ldbm_cache_release(be, db);
    if (target.failures > 0) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= index_add_values -1 (%d keys of %s%s not stored)\n", target.failures,
                        type, LDBM_SUFFIX);
        return -1;
    }
    return 0;
}

int add_value(Backend *be, CachedDb *db, const char *type, int index_type,
              const char *text, ID id)
{
    (void)type;
    char prefix = index_type_prefix(index_type);
    // A presence key has no prefix: "%c" of it would put a NUL byte into the
    // text log, so the line is written without it.
    if (debug_level & DEBUG_DETAIL) {
        if (prefix)
            trace_write("=> add_value( \"%c%s\" )\n", prefix, text);
        else
            trace_write("=> add_value( \"%s\" )\n", text);
    }

    char buf[INDEX_BUFFER_SIZE];
    size_t length = 0;
    char *key = index_make_key(index_type, text, buf, &length);
    int rc = insert_key(be, db, key, (int)(length + 1), id);
    index_free_key(key, buf);

    thread_yield();
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= add_value %d\n", rc);
    return rc;
}

IdList *index_read(Backend *be, char *type, int index_type, const char *value)
{
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    char prefix = index_type_prefix(index_type);
    // As in add_value: no NUL byte in the log for a presence read.
    if (debug_level & DEBUG_DETAIL) {
        if (prefix)
            trace_write("=> index_read( \"%s\" \"%c\" \"%s\" )\n", type, prefix, value);
        else
            trace_write("=> index_read( \"%s\" \"\" \"%s\" )\n", type, value);
    }

    int mask = 0, syntax = 0;
    ldbm_index_lookup(li, type, &mask, &syntax);
    if (!(mask & index_type)) {
        IdList *all = idl_make_allids(be);
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= index_read %d candidates (allids - not indexed)\n", (int)all->count);
        return all;
    }

    ascii_lower(type);
    CachedDb *db = ldbm_cache_open(be, type, LDBM_SUFFIX, OPEN_FLAGS);
    if (db == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("<= index_read NULL (could not open %s%s)\n", type, LDBM_SUFFIX);
        return nullptr;
    }

    char buf[INDEX_BUFFER_SIZE];
    size_t length = 0;
    char *key = index_make_key(index_type, value, buf, &length);
    IdList *idl = idl_fetch(be, db, key, (int)(length + 1));
    index_free_key(key, buf);
    ldbm_cache_release(be, db);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= index_read %d candidates\n", idl ? (int)idl->count : 0);
    return idl;
}

int index_add(Backend *be, Entry *e)
{
    const char *dn = e->dn_text ? e->dn_text : "";
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> index_add( %ld, \"%s\" )\n", (long)e->entry_id, dn);

    size_t n = strlen(dn);
    char *copy = (char *)checked_malloc(n + 1);
    memcpy(copy, dn, n + 1);
    dn_normalize_upper(copy);
    BerValue value = {(unsigned int)strlen(copy), copy};
    BerValue *values[2] = {&value, nullptr};
    index_add_values(be, DN_TYPE, values, e->entry_id);
    free(copy);

    for (Attribute *a = e->attribute_list; a != nullptr; a = a->attr_next)
        index_add_values(be, a->attr_type, a->attr_values, e->entry_id);

    if (debug_level & DEBUG_DETAIL)
        trace_write("<= index_add( %ld, \"%s\" ) 0\n", (long)e->entry_id, dn);
    return 0;
}

int index_add_changes(Backend *be, AttrChange *changes, ID id)
{
    for (AttrChange *c = changes; c != nullptr; c = c->change_next) {
        switch (c->change_op & CHANGE_OP_MASK) {
        case CHANGE_ADD:
        case CHANGE_REPLACE: {
            int rc = index_add_values(be, c->change_type, c->change_values, id);
            if (rc != 0)
                return rc;
            break;
        }
        default:
            // Keys of deleted values stay in the index files.
            break;
        }
    }
    return 0;
}
