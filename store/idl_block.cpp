// ID-list blocks in memory: creation, growth by doubling, insertion of one
// id, the split of a full block, continuation keys, iteration, and the
// records that an ascending run of insertions leaves under a key.
#include "store/idl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "store/nextid.h"
#include "support/alloc.h"

static size_t block_bytes(ID max)
{
    return IDL_HEADER_BYTES + sizeof(ID) * (size_t)max;
}

// First slot whose id is not below id; count when there is none.
static ID position_of(const IdList *b, ID id)
{
    return (ID)(std::lower_bound(b->ids, b->ids + b->count, id) - b->ids);
}

// The next capacity of a full block: doubled, capped at maxids.
static ID grown_max(ID max, int maxids)
{
    ID grown = max * 2;
    return grown > (ID)maxids ? (ID)maxids : grown;
}

IdList *idl_create(int n)
{
    IdList *b = (IdList *)checked_calloc(1, block_bytes((ID)n));
    b->max = (ID)n;
    return b;
}

IdList *idl_make_allids(struct Backend *be)
{
    IdList *b = idl_create(0);
    b->count = next_id_peek(be);
    return b;
}

void idl_release(IdList *idl)
{
    free(idl);
}

int idl_add_id(IdList **idl, ID id, int maxids)
{
    IdList *b = *idl;
    if (idl_is_allids(b))
        return 2;
    ID p = position_of(b, id);
    if (p < b->count && b->ids[p] == id)
        return 2;
    if (b->count >= b->max) {
        if (b->max >= (ID)maxids)
            return 3;
        b->max = grown_max(b->max, maxids);
        b = (IdList *)checked_realloc(b, block_bytes(b->max));
        *idl = b;
    }
    memmove(&b->ids[p + 1], &b->ids[p], sizeof(ID) * (b->count - p));
    b->ids[p] = id;
    b->count++;
    memset(&b->ids[b->count], 0, sizeof(ID) * (b->max - b->count));
    return p == 0 ? 1 : 0;
}

// A new full block holding n ids copied from ids.
static IdList *full_block(const ID *ids, ID n)
{
    IdList *b = idl_create((int)n);
    b->count = n;
    memcpy(b->ids, ids, sizeof(ID) * n);
    return b;
}

void idl_split_at(IdList *b, ID id, IdList **lower, IdList **upper)
{
    ID p = position_of(b, id);
    if (p > 0) {
        *lower = full_block(b->ids, p);
        *upper = idl_create((int)(b->count - p + 1));
        (*upper)->count = b->count - p + 1;
        (*upper)->ids[0] = id;
        memcpy(&(*upper)->ids[1], &b->ids[p], sizeof(ID) * (b->count - p));
    } else {
        *lower = full_block(&id, 1);
        *upper = full_block(b->ids, b->count);
    }
}

int idl_cont_key(char *buf, const char *key, ID first)
{
    // %d as the files have always carried it; ids stay below 2^31.
    return sprintf(buf, "%c%s%d", IDL_CONT_CHAR, key, (int)first) + 1;
}

IdList *idl_copy(IdList *idl)
{
    if (idl == nullptr)
        return nullptr;
    size_t n = block_bytes(idl->max);
    IdList *copy = (IdList *)checked_malloc(n);
    memcpy(copy, idl, n);
    return copy;
}

IdList *idl_smaller(IdList *a, IdList *b)
{
    return b->count < a->count ? b : a;
}

ID idl_first(IdList *idl)
{
    if (idl == nullptr || idl->count == 0)
        return NOID;
    if (idl_is_allids(idl))
        return idl->count == 1 ? NOID : 1;
    return idl->ids[0];
}

ID idl_next(IdList *idl, ID id)
{
    if (idl_is_allids(idl))
        return id + 1 < idl->count ? id + 1 : NOID;
    ID p = position_of(idl, id);
    return p + 1 < idl->count ? idl->ids[p + 1] : NOID;
}

// Capacity of a block that reached n ids from {1, 1, id} by doubling.
static ID capacity_for(ID n, int maxids)
{
    ID max = 1;
    while (max < n)
        max = grown_max(max, maxids);
    return max;
}

static void set_record(IdlRecord *r, const char *key, IdList *block)
{
    r->size = (int)strlen(key) + 1;
    r->key = (char *)checked_malloc((size_t)r->size);
    memcpy(r->key, key, (size_t)r->size);
    r->block = block;
}

int idl_encode_ascending(const char *key, const ID *ids, int n, int maxids, int maxindirect,
                         ID allids_count, IdlRecord *out)
{
    ID m = (ID)maxids;
    ID blocks = ((ID)n + m - 1) / m;
    if (blocks <= 1) {
        IdList *b = idl_create((int)capacity_for((ID)n, maxids));
        b->count = (ID)n;
        memcpy(b->ids, ids, sizeof(ID) * (size_t)n);
        set_record(&out[0], key, b);
        return 1;
    }
    if (maxindirect < 2 || blocks > (ID)maxindirect) {
        IdList *b = idl_create(0);
        b->count = allids_count;
        set_record(&out[0], key, b);
        return 1;
    }
    IdList *header = idl_create((int)blocks + 1);
    char *ckey = (char *)checked_malloc(strlen(key) + IDL_CONT_EXTRA);
    for (ID j = 0; j < blocks; j++) {
        ID first = j * m;
        ID count = std::min(m, (ID)n - first);
        // Every block but the last was split off full; the last grew from one id.
        IdList *b = idl_create((int)(j + 1 < blocks ? m : capacity_for(count, maxids)));
        b->count = count;
        memcpy(b->ids, ids + first, sizeof(ID) * count);
        header->ids[j] = ids[first];
        idl_cont_key(ckey, key, ids[first]);
        set_record(&out[j + 1], ckey, b);
    }
    header->ids[blocks] = NOID;
    free(ckey);
    set_record(&out[0], key, header);
    return (int)blocks + 1;
}

void idl_records_release(IdlRecord *records, int n)
{
    for (int i = 0; i < n; i++) {
        free(records[i].key);
        idl_release(records[i].block);
    }
}
