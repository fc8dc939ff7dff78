// Open-file cache of one ldbm database: at most LDBM_CACHE_PLACES files open
// at once, each in a CachedDb place with a reference count and its own lock.
// Also the database close handler, which syncs and closes every file and
// frees the LdbmInfo.
#pragma once

#include "store/ldbm.h"

struct Backend;

/* API */
// Writes "<directory>/<name><suffix>" into path; its length, or -1 when it
// exceeds LDBM_PATH_MAX (path then holds its first LDBM_PATH_MAX characters).
int ldbm_cache_path(struct Backend *be, const char *name, const char *suffix,
                    char path[LDBM_PATH_MAX + 1]);
// The place holding "<directory>/<name><suffix>", opened with flags when not
// open yet; null when the open fails or the name is unsafe (contains '/' or
// '\\': errno EINVAL, or the path exceeds LDBM_PATH_MAX: errno ENAMETOOLONG);
// otherwise errno is the failed open's. Waits while all places are in use.
CachedDb *ldbm_cache_open(struct Backend *be, const char *name, const char *suffix, int flags);
// Gives back one reference; the file stays open.
void ldbm_cache_release(struct Backend *be, CachedDb *db);
// Gives back one reference and closes the file when none is left.
void ldbm_cache_discard(struct Backend *be, CachedDb *db);
// Syncs every open file; 0, or -1 when any sync failed.
int ldbm_cache_sync_all(struct Backend *be);
// Locked ldbm_lookup / ldbm_store / ldbm_delete on the place's handle.
Datum cached_fetch(CachedDb *db, Datum key);
int cached_store(CachedDb *db, Datum key, Datum data, int flags);
int cached_delete(CachedDb *db, Datum key);
// The bulk writer's locked put on the place's handle: ldbm_store, or
// ldbm_put when the database defers its syncs (LdbmInfo.defer_syncs); same
// results. Once ldbm_cache_stop_writes has run it never returns: the
// process is ending and the files must stay as they were synced.
int ldbm_cache_put(struct Backend *be, CachedDb *db, Datum key, Datum data, int flags);
// 1 when ldbm_cache_open of "<directory>/<name><suffix>" would not wait for
// a place: the file is open, or a place is free or idle; else 0.
int ldbm_cache_place_ready(struct Backend *be, const char *name, const char *suffix);
// For an exit handler, from any thread: syncs every open file and then
// refuses every further write and open for good. The cache lock and the
// lock of every open place stay held, so that no put, sync or close can
// follow; ldbm_cache_put waits for the end of the process. Nothing when the
// database is closed already (private_data null).
void ldbm_cache_stop_writes(struct Backend *be);
// The ldbm type's op_close: syncs and closes all files, frees the LdbmInfo
// and clears private_data. 0, or -1 (traced) when a sync or close failed.
int ldbm_backend_close(struct Backend *be);
