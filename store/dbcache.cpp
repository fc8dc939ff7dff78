// Open-file cache of an ldbm database and the database close handler.
// The cache lock guards names, reference counts and opened-at times of all
// places; a place's lock guards the use of its handle. Lock order: cache
// lock before a place lock; current_time_lock is never held with either.
#include "store/dbcache.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "config/backend.h"
#include "store/dbfile.h"
#include "store/entry_cache.h"
#include "store/ldbm_config.h"
#include "support/alloc.h"
#include "support/avl.h"
#include "support/debug.h"
#include "support/trace.h"

static LdbmInfo *info_of(Backend *be)
{
    return (LdbmInfo *)be->private_data;
}

// The C library's text for an error number it knows, else "unknown".
static const char *errno_reason(int err)
{
    const char *text = err >= 0 ? strerrordesc_np(err) : nullptr;
    return text != nullptr ? text : "unknown";
}

// A file name that could leave the database directory is refused.
static int name_is_safe(const char *s)
{
    return strchr(s, '/') == nullptr && strchr(s, '\\') == nullptr;
}

// Lowest-numbered idle place with the smallest opened-at time, or -1.
static int oldest_idle_place(LdbmInfo *li)
{
    int best = -1;
    for (int i = 0; i < LDBM_CACHE_PLACES; i++) {
        if (li->dbcache[i].refcnt != 0)
            continue;
        if (best < 0 || li->dbcache[i].opened_at < li->dbcache[best].opened_at)
            best = i;
    }
    return best;
}

static int lowest_idle_place(LdbmInfo *li)
{
    for (int i = 0; i < LDBM_CACHE_PLACES; i++)
        if (li->dbcache[i].refcnt == 0)
            return i;
    return -1;
}

// Closes the file of a place and frees the place; 0, or -1 (traced) when the
// library's close failed.
static int close_place(CachedDb *c)
{
    int rc = 0;
    if (c->handle != nullptr && ldbm_file_close(c->handle) != 0) {
        trace_write("ldbm close of db (%s) failed errno %d\n", c->name, errno);
        rc = -1;
    }
    c->handle = nullptr;
    free(c->name);
    c->name = nullptr;
    return rc;
}

int ldbm_cache_path(Backend *be, const char *name, const char *suffix,
                    char path[LDBM_PATH_MAX + 1])
{
    int len = snprintf(path, LDBM_PATH_MAX + 1, "%s/%s%s", info_of(be)->directory, name, suffix);
    return len < 0 || len > LDBM_PATH_MAX ? -1 : len;
}

CachedDb *ldbm_cache_open(Backend *be, const char *name, const char *suffix, int flags)
{
    LdbmInfo *li = info_of(be);
    char path[LDBM_PATH_MAX + 1];

    // A refusal sets errno as a failed open would, for the caller's report.
    if (!name_is_safe(name) || !name_is_safe(suffix)) {
        trace_write("<= ldbm_cache_open NULL \"%s%s\" file name holds a path separator\n",
                    name, suffix);
        errno = EINVAL;
        return nullptr;
    }
    int len = ldbm_cache_path(be, name, suffix, path);
    if (len < 0) {
        trace_write("<= ldbm_cache_open NULL \"%s/%s%s\" path longer than %d characters\n",
                    li->directory, name, suffix, LDBM_PATH_MAX);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (debug_level & DEBUG_DETAIL)
        trace_write("=> ldbm_cache_open( \"%s\", %d, %o )\n", path, flags, li->mode);
    // Checked before any lock is taken: the exit handlers of a load take them.
    if (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC))
        ldbm_file_check_or_exit(path);

    mutex_lock(&current_time_lock);
    int now = current_time;
    mutex_unlock(&current_time_lock);

    mutex_lock(&li->dbcache_lock);
    for (int i = 0; i < LDBM_CACHE_PLACES; i++) {
        CachedDb *c = &li->dbcache[i];
        if (c->name != nullptr && strcmp(c->name, path) == 0) {
            c->refcnt++;
            if (debug_level & DEBUG_DETAIL)
                trace_write("<= ldbm_cache_open (cache %d)\n", i);
            mutex_unlock(&li->dbcache_lock);
            return c;
        }
    }

    int t = -1;
    for (int i = 0; i < LDBM_CACHE_PLACES && t < 0; i++)
        if (li->dbcache[i].name == nullptr)
            t = i;
    if (t < 0) {
        t = oldest_idle_place(li);
        if (t < 0) {
            if (debug_level & DEBUG_ANY)
                trace_write("ldbm_cache_open no unused db to close - waiting\n");
            // A kept signal may be stale: test again after every wake-up.
            while ((t = lowest_idle_place(li)) < 0)
                event_wait(&li->dbcache_event, &li->dbcache_lock);
        }
        // the file is gone from the cache: its failure must reach the final close
        if (close_place(&li->dbcache[t]) != 0)
            li->close_failed = 1;
    }

    CachedDb *c = &li->dbcache[t];
    c->handle = ldbm_file_open(path, flags, li->mode, li->dbcachesize);
    if (c->handle == nullptr) {
        int err = errno;
        if (debug_level & DEBUG_DETAIL)
            trace_write("<= ldbm_cache_open NULL \"%s\" errno %d reason \"%s\")\n", path, err,
                        errno_reason(err));
        mutex_unlock(&li->dbcache_lock);
        errno = err;
        return nullptr;
    }
    c->name = (char *)checked_malloc((size_t)len + 1);
    memcpy(c->name, path, (size_t)len + 1);
    c->refcnt = 1;
    c->opened_at = now;
    c->blksize = LDBM_BLKSIZE;
    c->maxids = LDBM_MAXIDS;
    c->maxindirect = LDBM_MAXINDIRECT;
    if (debug_level & DEBUG_DETAIL) {
        trace_write("ldbm_cache_open (blksize %d) (maxids %d) (maxindirect %d)\n",
                    c->blksize, c->maxids, c->maxindirect);
        trace_write("<= ldbm_cache_open (opened %d)\n", t);
    }
    mutex_unlock(&li->dbcache_lock);
    return c;
}

void ldbm_cache_release(Backend *be, CachedDb *db)
{
    LdbmInfo *li = info_of(be);
    mutex_lock(&li->dbcache_lock);
    if (--db->refcnt == 0)
        event_signal(&li->dbcache_event);
    mutex_unlock(&li->dbcache_lock);
}

// ldbm_cache_discard with the close's result: 0, or -1 when it failed.
static int discard_place(LdbmInfo *li, CachedDb *db)
{
    int rc = 0;
    mutex_lock(&li->dbcache_lock);
    if (db->refcnt > 0)
        db->refcnt--;
    if (db->refcnt == 0) {
        event_signal(&li->dbcache_event);
        rc = close_place(db);
    }
    mutex_unlock(&li->dbcache_lock);
    return rc;
}

void ldbm_cache_discard(Backend *be, CachedDb *db)
{
    discard_place(info_of(be), db);
}

int ldbm_cache_sync_all(Backend *be)
{
    LdbmInfo *li = info_of(be);
    int rc = 0;
    mutex_lock(&li->dbcache_lock);
    for (int i = 0; i < LDBM_CACHE_PLACES; i++) {
        CachedDb *c = &li->dbcache[i];
        if (c->name == nullptr)
            continue;
        if (debug_level & DEBUG_DETAIL)
            trace_write("ldbm flushing db (%s)\n", c->name);
        mutex_lock(&c->lock);
        if (ldbm_file_sync(c->handle) != 0) {
            trace_write("ldbm flushing db (%s) failed errno %d\n", c->name, errno);
            rc = -1;
        }
        mutex_unlock(&c->lock);
    }
    mutex_unlock(&li->dbcache_lock);
    return rc;
}

Datum cached_fetch(CachedDb *db, Datum key)
{
    mutex_lock(&db->lock);
    Datum d = ldbm_lookup(db->handle, key);
    mutex_unlock(&db->lock);
    return d;
}

int cached_store(CachedDb *db, Datum key, Datum data, int flags)
{
    mutex_lock(&db->lock);
    int rc = ldbm_store(db->handle, key, data, flags);
    mutex_unlock(&db->lock);
    return rc;
}

int cached_delete(CachedDb *db, Datum key)
{
    mutex_lock(&db->lock);
    int rc = ldbm_delete(db->handle, key);
    mutex_unlock(&db->lock);
    return rc;
}

int ldbm_cache_put(Backend *be, CachedDb *db, Datum key, Datum data, int flags)
{
    LdbmInfo *li = info_of(be);
    mutex_lock(&db->lock);
    // After the exit handler's sync the file must not change: wait for the
    // end of the process.
    if (__atomic_load_n(&li->writes_stopped, __ATOMIC_ACQUIRE)) {
        mutex_unlock(&db->lock);
        for (;;)
            pause();
    }
    int rc = li->defer_syncs ? ldbm_put(db->handle, key, data, flags)
                             : ldbm_store(db->handle, key, data, flags);
    mutex_unlock(&db->lock);
    return rc;
}

int ldbm_cache_place_ready(Backend *be, const char *name, const char *suffix)
{
    LdbmInfo *li = info_of(be);
    char path[LDBM_PATH_MAX + 1];
    // A path too long for the cache matches none of its names.
    int named = ldbm_cache_path(be, name, suffix, path) >= 0;
    int ready = 0;
    mutex_lock(&li->dbcache_lock);
    for (const CachedDb &c : li->dbcache)
        if (c.name == nullptr || c.refcnt == 0 || (named && strcmp(c.name, path) == 0))
            ready = 1;
    mutex_unlock(&li->dbcache_lock);
    return ready;
}

void ldbm_cache_stop_writes(Backend *be)
{
    LdbmInfo *li = info_of(be);
    if (li == nullptr)
        return;
    mutex_lock(&li->dbcache_lock);
    __atomic_store_n(&li->writes_stopped, 1, __ATOMIC_RELEASE);
    for (CachedDb &c : li->dbcache) {
        if (c.name == nullptr || c.handle == nullptr)
            continue;
        // The place lock stays held: no put can follow the sync.
        mutex_lock(&c.lock);
        ldbm_file_sync(c.handle);
    }
}

int ldbm_backend_close(Backend *be)
{
    LdbmInfo *li = info_of(be);
    int rc = 0;
    if (li == nullptr)
        return 0;

    if (debug_level & DEBUG_BACKEND)
        trace_write("ldbm backend syncing\n");
    if (ldbm_cache_sync_all(be) != 0 || li->close_failed)
        rc = -1;
    cache_clear(&li->cache);
    for (int i = 0; i < LDBM_CACHE_PLACES; i++)
        if (li->dbcache[i].handle != nullptr && discard_place(li, &li->dbcache[i]) != 0)
            rc = -1;
    // the rest goes as a reading of the configuration that is given up
    ldbm_backend_release(be);
    if (rc != 0)
        trace_write("ldbm backend close failed: the database files may be incomplete\n");
    if (debug_level & DEBUG_BACKEND)
        trace_write("ldbm backend done syncing\n");
    return rc;
}
