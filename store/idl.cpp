// ID lists under a key of a database file: reading a record or a whole list,
// storing a block, and inserting one id, which grows a block, spreads a full
// one over continuation records and finally turns the list into allids.
// Invariants kept by insert_key: a list holds no id twice, its ids ascend in
// header order, and a continuation key is never shared by two lists (a list
// that would take a key already in use becomes allids instead).
#include "store/idl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/dbcache.h"
#include "store/dbfile.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/trace.h"

enum {
    READ_FOUND = 0,
    READ_ABSENT = 1,
    READ_FAILED = -1,
};

static Datum key_datum(const char *key, int size)
{
    return ldbm_datum_of(key, (unsigned int)size);
}

// A continuation key buffer for key, released with free.
static char *cont_key_buffer(int size)
{
    return (char *)checked_malloc((size_t)size + IDL_CONT_EXTRA);
}

// A plain block: the only form a continuation record may have.
static int is_plain(const IdList *b)
{
    return b->max != 0 && b->count != 0;
}

// Reads the record under key into *out: READ_FOUND, READ_ABSENT, or
// READ_FAILED (traced) when it cannot be copied or its size does not match
// its max word.
static int read_record(CachedDb *db, const char *key, int size, IdList **out)
{
    *out = nullptr;
    Datum d = cached_fetch(db, key_datum(key, size));
    if (d.data == nullptr) {
        if (d.size == 0)
            return READ_ABSENT;
        trace_write("idl: no memory to read (%s)\n", key);
        return READ_FAILED;
    }
    IdList *b = (IdList *)d.data;
    if (d.size < IDL_HEADER_BYTES ||
        (unsigned long long)d.size != IDL_HEADER_BYTES + 4ull * b->max ||
        (b->max != 0 && b->count > b->max)) {
        trace_write("idl: damaged id list record (%s): %lu bytes\n", key, (unsigned long)d.size);
        free(d.data);
        return READ_FAILED;
    }
    *out = b;
    return READ_FOUND;
}

static int fetch_one(CachedDb *db, const char *key, int size, IdList **out)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> idl_fetch_one\n");
    int rc = read_record(db, key, size, out);
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= idl_fetch_one %d ids (%d max)\n", *out ? (int)(*out)->count : 0,
                    *out ? (int)(*out)->max : 0);
    return rc;
}

IdList *idl_fetch_one(struct Backend *, CachedDb *db, const char *key, int size)
{
    IdList *b;
    fetch_one(db, key, size, &b);
    return b;
}

// Number of continuation blocks a header lists (entries before NOID).
static ID header_blocks(const IdList *h)
{
    ID n = 0;
    while (n < h->max && h->ids[n] != NOID)
        n++;
    return n;
}

IdList *idl_fetch(struct Backend *be, CachedDb *db, const char *key, int size)
{
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> idl_fetch\n");
    IdList *h;
    read_record(db, key, size, &h);
    if (h == nullptr) {
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= idl_fetch NULL\n");
        return nullptr;
    }
    if (h->count != 0) {
        if (idl_is_allids(h)) {
            idl_release(h);
            h = idl_make_allids(be);
        }
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= idl_fetch %d ids (%d max)\n", (int)h->count, (int)h->max);
        return h;
    }

    ID n = header_blocks(h);
    IdList **blocks = (IdList **)checked_malloc(sizeof(IdList *) * (n > 0 ? n : 1));
    char *ckey = cont_key_buffer(size);
    ID total = 0;
    for (ID j = 0; j < n; j++) {
        int csize = idl_cont_key(ckey, key, h->ids[j]);
        fetch_one(db, ckey, csize, &blocks[j]);
        if (blocks[j] != nullptr && !is_plain(blocks[j])) {
            idl_release(blocks[j]);
            blocks[j] = nullptr;
        }
        if (blocks[j] == nullptr) {
            if (debug_level & DEBUG_ANY)
                trace_write("idl_fetch of (%s) returns NULL\n", ckey);
            continue;
        }
        total += blocks[j]->count;
    }
    IdList *list = idl_create((int)total);
    for (ID j = 0; j < n; j++) {
        if (blocks[j] == nullptr)
            continue;
        memcpy(&list->ids[list->count], blocks[j]->ids, sizeof(ID) * blocks[j]->count);
        list->count += blocks[j]->count;
        idl_release(blocks[j]);
    }
    free(blocks);
    free(ckey);
    idl_release(h);
    if (debug_level & DEBUG_DETAIL)
        trace_write("<= idl_fetch %d ids (%d max)\n", (int)list->count, (int)list->max);
    return list;
}

int idl_store(struct Backend *, CachedDb *db, const char *key, int size, IdList *idl)
{
    Datum data = ldbm_datum_of(idl, idl_bytes(idl));
    return cached_store(db, key_datum(key, size), data, LDBM_REPLACE);
}

// Stores a block under the continuation key of key and its first id.
static int store_cont(struct Backend *be, CachedDb *db, const char *key, int size, IdList *b)
{
    char *ckey = cont_key_buffer(size);
    int csize = idl_cont_key(ckey, key, b->ids[0]);
    int rc = idl_store(be, db, ckey, csize, b);
    free(ckey);
    return rc;
}

int idl_rekey_block(struct Backend *be, CachedDb *db, const char *key, int size,
                    IdList *header, int pos, char *bkey, int bkeysize, IdList *block)
{
    int rc = cached_delete(db, key_datum(bkey, bkeysize));
    if (rc != 0) {
        if (debug_level & DEBUG_ANY)
            trace_write("ldbm_delete of (%s) returns %d\n", bkey, rc);
        return rc;
    }
    bkeysize = idl_cont_key(bkey, key, block->ids[0]);
    rc = idl_store(be, db, bkey, bkeysize, block);
    if (rc != 0) {
        if (debug_level & DEBUG_ANY)
            trace_write("idl_store of (%s) returns %d\n", bkey, rc);
        return rc;
    }
    header->ids[pos] = block->ids[0];
    rc = idl_store(be, db, key, size, header);
    if (rc != 0 && (debug_level & DEBUG_ANY))
        trace_write("idl_store of (%s) returns %d\n", key, rc);
    return rc;
}

// 1 when the continuation key of key and first already holds a record:
// it belongs to another key whose text and first id concatenate alike.
static int cont_key_taken(CachedDb *db, const char *key, int size, ID first)
{
    char *ckey = cont_key_buffer(size);
    int csize = idl_cont_key(ckey, key, first);
    Datum d = cached_fetch(db, key_datum(ckey, csize));
    int taken = d.data != nullptr || d.size != 0;
    if (taken && (debug_level & DEBUG_ANY))
        trace_write("idl: continuation key (%s) is in use, (%s) becomes allids\n", ckey, key);
    free(d.data);
    free(ckey);
    return taken;
}

// Deletes the continuation records a header lists (statuses ignored) and
// stores the allids list under key; the store's status.
static int store_allids(struct Backend *be, CachedDb *db, const char *key, int size,
                        const IdList *header)
{
    if (header != nullptr) {
        char *ckey = cont_key_buffer(size);
        ID n = header_blocks(header);
        for (ID j = 0; j < n; j++) {
            int csize = idl_cont_key(ckey, key, header->ids[j]);
            cached_delete(db, key_datum(ckey, csize));
        }
        free(ckey);
    }
    IdList *all = idl_make_allids(be);
    int rc = idl_store(be, db, key, size, all);
    idl_release(all);
    return rc;
}

static int first_failure(int rc, int next)
{
    return rc != 0 ? rc : next;
}

// Stores header, lower and upper, in that order; the first failed status.
static int store_split(struct Backend *be, CachedDb *db, const char *key, int size,
                       IdList *header, IdList *lower, IdList *upper)
{
    int rc = idl_store(be, db, key, size, header);
    rc = first_failure(rc, store_cont(be, db, key, size, lower));
    return first_failure(rc, store_cont(be, db, key, size, upper));
}

// insert_key on a plain block (or allids) b, which it may move.
static int insert_single(struct Backend *be, CachedDb *db, const char *key, int size,
                         IdList **b, ID id)
{
    switch (idl_add_id(b, id, db->maxids)) {
    case 0:
    case 1:
        return idl_store(be, db, key, size, *b);
    case 2:
        return 0;
    }
    if (db->maxindirect < 2)
        return store_allids(be, db, key, size, nullptr);
    IdList *lower, *upper;
    idl_split_at(*b, id, &lower, &upper);
    int rc;
    if (cont_key_taken(db, key, size, lower->ids[0]) ||
        cont_key_taken(db, key, size, upper->ids[0])) {
        rc = store_allids(be, db, key, size, nullptr);
    } else {
        IdList *header = idl_create(3);
        header->ids[0] = lower->ids[0];
        header->ids[1] = upper->ids[0];
        header->ids[2] = NOID;
        rc = store_split(be, db, key, size, header, lower, upper);
        idl_release(header);
    }
    idl_release(lower);
    idl_release(upper);
    return rc;
}

// Moves block (now starting with id) of header position pos to its new
// continuation key, or makes the list allids when that key is in use.
static int rekey_or_allids(struct Backend *be, CachedDb *db, const char *key, int size,
                           IdList *h, ID pos, char *bkey, int bkeysize, IdList *block)
{
    if (cont_key_taken(db, key, size, block->ids[0]))
        return store_allids(be, db, key, size, h);
    return idl_rekey_block(be, db, key, size, h, (int)pos, bkey, bkeysize, block);
}

// Splits the full target block t of header h at id into two blocks listed
// at t and t + 1 of a new header.
static int split_indirect(struct Backend *be, CachedDb *db, const char *key, int size,
                          IdList *h, ID n, ID t, IdList *target, ID id)
{
    if (cont_key_taken(db, key, size, id))
        return store_allids(be, db, key, size, h);
    IdList *lower, *upper;
    idl_split_at(target, id, &lower, &upper);
    IdList *nh = idl_create((int)h->max + 1);
    memcpy(nh->ids, h->ids, sizeof(ID) * t);
    nh->ids[t] = lower->ids[0];
    nh->ids[t + 1] = upper->ids[0];
    memcpy(&nh->ids[t + 2], &h->ids[t + 1], sizeof(ID) * (n - t - 1));
    nh->ids[n + 1] = NOID;
    int rc = store_split(be, db, key, size, nh, lower, upper);
    idl_release(nh);
    idl_release(lower);
    idl_release(upper);
    return rc;
}

// insert_key on an indirect header h.
static int insert_indirect(struct Backend *be, CachedDb *db, const char *key, int size,
                           IdList *h, ID id)
{
    ID n = header_blocks(h);
    if (n == 0) {
        trace_write("idl: damaged id list record (%s): header lists no block\n", key);
        return -1;
    }
    ID i = 0;
    while (i < n && h->ids[i] < id)
        i++;
    int precedes = i == 0;
    ID t = precedes ? 0 : i - 1;
    int has_next = !precedes && t + 1 < n;

    char *tkey = cont_key_buffer(size);
    int tsize = idl_cont_key(tkey, key, h->ids[t]);
    IdList *target = nullptr, *next = nullptr;
    int rc;
    fetch_one(db, tkey, tsize, &target);
    if (target == nullptr || !is_plain(target)) {
        if (debug_level & DEBUG_ANY)
            trace_write("nonexistent continuation block (%s)\n", tkey);
        rc = -1;
        goto done;
    }
    // The first id of a block is a member: never add it to the block before.
    if (has_next && h->ids[t + 1] == id &&
        !(target->count >= target->max && target->max >= (ID)db->maxids)) {
        rc = 0;
        goto done;
    }
    switch (idl_add_id(&target, id, db->maxids)) {
    case 0:
        rc = idl_store(be, db, tkey, tsize, target);
        if (rc != 0 && (debug_level & DEBUG_ANY))
            trace_write("idl_store of (%s) returns %d\n", tkey, rc);
        goto done;
    case 1:
        rc = rekey_or_allids(be, db, key, size, h, t, tkey, tsize, target);
        goto done;
    case 2:
        rc = 0;
        goto done;
    }

    // Target full. An id above all its ids may open the next block; one
    // inside its range may not, or the list would no longer ascend.
    if (has_next && target->ids[target->count - 1] < id) {
        int nsize = idl_cont_key(tkey, key, h->ids[t + 1]);
        fetch_one(db, tkey, nsize, &next);
        if (next == nullptr || !is_plain(next)) {
            if (debug_level & DEBUG_ANY)
                trace_write("idl_fetch_one (%s) returns NULL\n", tkey);
            rc = -1;
            goto done;
        }
        switch (idl_add_id(&next, id, db->maxids)) {
        case 0:
            rc = idl_store(be, db, tkey, nsize, next);
            goto done;
        case 1:
            rc = rekey_or_allids(be, db, key, size, h, t + 1, tkey, nsize, next);
            goto done;
        case 2:
            if (debug_level & DEBUG_ANY)
                trace_write("id %d already in next block\n", (int)id);
            rc = 0;
            goto done;
        }
    }
    if (n + 1 > (ID)db->maxindirect)
        rc = store_allids(be, db, key, size, h);
    else
        rc = split_indirect(be, db, key, size, h, n, t, target, id);
done:
    idl_release(target);
    idl_release(next);
    free(tkey);
    return rc;
}

int insert_key(struct Backend *be, CachedDb *db, const char *key, int size, ID id)
{
    IdList *b;
    int rc = fetch_one(db, key, size, &b);
    if (rc == READ_FAILED)
        return -1;
    if (rc == READ_ABSENT) {
        b = idl_create(1);
        b->count = 1;
        b->ids[0] = id;
        rc = idl_store(be, db, key, size, b);
    } else if (b->count != 0) {
        rc = insert_single(be, db, key, size, &b, id);
    } else {
        rc = insert_indirect(be, db, key, size, b, id);
    }
    idl_release(b);
    return rc;
}
