// Database definitions: the table of Backend records and the type table.
// Records are allocated in chunks that never move; the table itself is an
// array of pointers into those chunks, so a Backend pointer stays valid for
// the whole run however many readings of the configuration append to it.
#include "config/backend.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/access.h"
#include "config/config.h"
#include "support/alloc.h"
#include "support/fatal.h"
#include "support/trace.h"

Backend **backend_table = nullptr;
int backend_count = 0;
int backend_capacity = 0;

// Filled once at start, before any reading; rows are never taken out.
static const BackendType *backend_types[BACKEND_TYPES_MAX];
static int backend_type_count = 0;

int op_noop(Backend *)
{
    return 0;
}

static void grow_table(void)
{
    int capacity = backend_capacity + BACKEND_TABLE_STEP;
    Backend *chunk = (Backend *)checked_calloc(BACKEND_TABLE_STEP, sizeof(Backend));
    backend_table = (Backend **)checked_realloc(backend_table, capacity * sizeof(Backend *));
    for (int i = 0; i < BACKEND_TABLE_STEP; i++)
        backend_table[backend_capacity + i] = &chunk[i];
    backend_capacity = capacity;
}

static const BackendType *find_type(const char *name)
{
    for (int i = 0; i < backend_type_count; i++)
        if (strcasecmp(backend_types[i]->name, name) == 0)
            return backend_types[i];
    return nullptr;
}

int backend_type_register(const BackendType *type)
{
    if (find_type(type->name) != nullptr)
        return 0;
    if (backend_type_count == BACKEND_TYPES_MAX)
        return -1;
    backend_types[backend_type_count++] = type;
    return 0;
}

Backend *backend_new(const char *type)
{
    if (backend_count == backend_capacity)
        grow_table();
    Backend *be = backend_table[backend_count++];
    be->size_limit = global_size_limit;
    be->time_limit = global_time_limit;
    be->suffixes = nullptr;
    be->client = 0;

    const BackendType *t = find_type(type);
    if (t != nullptr) {
        be->type_name = t->name;
        be->op_bind = t->op_bind;
        be->op_unbind = t->op_unbind;
        be->op_search = t->op_search;
        be->op_compare = t->op_compare;
        be->op_modify = t->op_modify;
        be->op_modrdn = t->op_modrdn;
        be->op_add = t->op_add;
        be->op_delete = t->op_delete;
        be->op_abandon = t->op_abandon;
        be->op_config = t->op_config;
        be->op_init = t->op_init;
        be->op_close = t->op_close;
    }
    if (be->op_init != nullptr)
        be->op_init(be);
    if (t == nullptr) {
        trace_fatal("Unrecognized database type (%s)\n", type);
    }
    return be;
}

void backend_truncate(int first)
{
    while (backend_count > first && backend_count > 0) {
        Backend *be = backend_table[--backend_count];
        const BackendType *t = be->type_name != nullptr ? find_type(be->type_name) : nullptr;
        if (t != nullptr && t->op_release != nullptr)
            t->op_release(be);
        strarray_free(be->suffixes);
        free(be->root_dn);
        free(be->root_password);
        access_rules_free(be->access_rules);
        strarray_free(be->replicas);
        free(be->replication_log);
        free(be->update_dn);
        // backend_new counts on a zeroed record, as the table's chunks are.
        memset(be, 0, sizeof *be);
    }
}

int backend_has_suffix(Backend *be, const char *dn)
{
    if (be->suffixes == nullptr)
        return 0;
    for (char **s = be->suffixes; *s != nullptr; s++)
        if (strcasecmp(*s, dn) == 0)
            return 1;
    return 0;
}

int backend_is_rootdn(Backend *be, const char *dn)
{
    if (dn == nullptr || be->root_dn == nullptr)
        return 0;
    return strcasecmp(be->root_dn, dn) == 0 ? 1 : 0;
}
