// Set operations on ID lists for the directory's search code: intersection,
// union and difference, each a walk over ascending ids. Results are new
// lists; allids stands for every id from 1 to its count - 1.
#include "store/idl.h"

#include <cstring>

IdList *idl_and(struct Backend *, IdList *a, IdList *b)
{
    if (a == nullptr || b == nullptr)
        return nullptr;
    if (idl_is_allids(a))
        return idl_copy(b);
    if (idl_is_allids(b))
        return idl_copy(a);
    IdList *n = idl_copy(idl_smaller(a, b));
    ID ai = 0, bi = 0, kept = 0;
    while (ai < a->count && bi < b->count) {
        if (a->ids[ai] < b->ids[bi]) {
            ai++;
        } else if (b->ids[bi] < a->ids[ai]) {
            bi++;
        } else {
            n->ids[kept++] = a->ids[ai];
            ai++;
            bi++;
        }
    }
    if (kept == 0) {
        idl_release(n);
        return nullptr;
    }
    n->count = kept;
    memset(&n->ids[kept], 0, sizeof(ID) * (n->max - kept));
    return n;
}

IdList *idl_or(struct Backend *be, IdList *a, IdList *b)
{
    if (a == nullptr)
        return idl_copy(b);
    if (b == nullptr)
        return idl_copy(a);
    if (idl_is_allids(a) || idl_is_allids(b))
        return idl_make_allids(be);
    // At least one slot, so that two empty lists do not read as allids.
    ID max = a->count + b->count;
    IdList *n = idl_create(max > 0 ? (int)max : 1);
    ID ai = 0, bi = 0, k = 0;
    while (ai < a->count || bi < b->count) {
        if (bi >= b->count || (ai < a->count && a->ids[ai] < b->ids[bi])) {
            n->ids[k++] = a->ids[ai++];
        } else if (ai >= a->count || b->ids[bi] < a->ids[ai]) {
            n->ids[k++] = b->ids[bi++];
        } else {
            n->ids[k++] = a->ids[ai];
            ai++;
            bi++;
        }
    }
    n->count = k;
    return n;
}

// Moves *pos over the ids of b below id; 1 when id is a member of b.
static int member_from(const IdList *b, ID *pos, ID id)
{
    while (*pos < b->count && b->ids[*pos] < id)
        (*pos)++;
    return *pos < b->count && b->ids[*pos] == id;
}

IdList *idl_and_not(struct Backend *be, IdList *a, IdList *b)
{
    if (a == nullptr)
        return nullptr;
    if (b == nullptr)
        return idl_copy(a);
    if (idl_is_allids(b))
        return nullptr;
    ID bi = 0, kept = 0;
    if (!idl_is_allids(a)) {
        IdList *n = idl_copy(a);
        for (ID ai = 0; ai < a->count; ai++)
            if (!member_from(b, &bi, a->ids[ai]))
                n->ids[kept++] = a->ids[ai];
        n->count = kept;
        memset(&n->ids[kept], 0, sizeof(ID) * (n->max - kept));
        return n;
    }
    IdList *n = idl_create(IDL_ALLIDS_SLOTS);
    for (ID id = 1; id < a->count && kept < IDL_ALLIDS_SLOTS; id++)
        if (!member_from(b, &bi, id))
            n->ids[kept++] = id;
    if (kept == IDL_ALLIDS_SLOTS) {
        idl_release(n);
        return idl_make_allids(be);
    }
    n->count = kept;
    return n;
}
