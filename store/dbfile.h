// Database files: the thin layer over the btree library. Opens a file as a
// btree with the database's cache size, closes and syncs it, and fetches,
// stores and deletes one key at a time. A fetched value is always a private
// copy; every store and delete is synced to disk before it returns. No locks
// are taken here (the locked forms live in store/dbcache.h).
#pragma once

#include <cstdio>

#include "store/ldbm.h"

// Flags of ldbm_store.
enum {
    LDBM_REPLACE = 0,            // an existing key gets the new data
    LDBM_INSERT = R_NOOVERWRITE, // 8: an existing key is kept, result 1
};
#define LDBM_FLAG_BIT31 0x80000000u  // cleared before the put: acts as replace

// Visitor of ldbm_file_walk: key and data are the library's bytes, valid
// during the call only; a non-zero result stops the walk.
typedef int (*LdbmWalkVisit)(Datum key, Datum data, void *arg);

/* API */
// Opens path as a btree (flags and mode as for open(2)); null on failure
// with errno set by the library.
DbHandle ldbm_file_open(const char *path, int flags, int mode, int cachesize);
// Closes the file; the library's result (0 or -1).
int ldbm_file_close(DbHandle db);
// Flushes the file to disk; the library's result (0 or -1).
int ldbm_file_sync(DbHandle db);
// Plain-malloc copy of d; size 0 gives the empty Datum; a null pointer with
// d's size when the allocation fails. db is unused.
Datum ldbm_datum_copy(DbHandle db, Datum d);
// Frees d's bytes (nothing for a null pointer). db is unused.
void ldbm_datum_release(DbHandle db, Datum d);
// The data under key as a copy the caller releases, or the empty Datum when
// absent, empty or on failure.
Datum ldbm_lookup(DbHandle db, Datum key);
// Puts data under key (flags with bit 31 cleared) and syncs: 0 stored, 1 key
// exists under LDBM_INSERT, -1 the put or the sync failed.
int ldbm_store(DbHandle db, Datum key, Datum data, int flags);
// ldbm_store without the sync: the change may sit in the library's cache
// until the file is synced or closed. Same results (-1: the put failed).
int ldbm_put(DbHandle db, Datum key, Datum data, int flags);
// Deletes key and syncs: 0 deleted, 1 absent, -1 the del or the sync failed.
int ldbm_delete(DbHandle db, Datum key);
// Visits every record in key order: 0 when all were visited, -1 when the
// library failed or the walk met more records than a file of its size can
// hold (damaged page links), else the visitor's non-zero result.
int ldbm_file_walk(DbHandle db, LdbmWalkVisit visit, void *arg);
// The same from the first key at or after `from` (its bytes are the
// caller's, only read); an empty `from` starts at the first record.
int ldbm_file_walk_from(DbHandle db, Datum from, LdbmWalkVisit visit, void *arg);
// Why nothing may be created or written under path: a symbolic link or
// anything but a regular file stands there, which a write would follow out
// of the database directory or block on. Null when path is missing or a
// regular file, or cannot be looked at (the open then reports why).
const char *ldbm_file_refusal(const char *path);
// Ends the run when ldbm_file_refusal has a reason: a message naming path
// on standard error, status 1. Called before path is opened for writing.
void ldbm_file_check_or_exit(const char *path);
// A text file rewritten from empty, as fopen(path, "w") gives it, with the
// same refusal; a link or special file put there after the check is refused
// too (the open does not follow it). A directory under path is no refusal
// but a failure (EISDIR) that the caller reports. Null on failure, errno
// telling why.
FILE *ldbm_text_file_rewrite(const char *path);
// Empty Datum helper and a Datum over existing bytes (not copied).
Datum ldbm_datum_empty(void);
Datum ldbm_datum_of(const void *bytes, unsigned int size);
