// Records of one ldbm database: its settings and run-time state (LdbmInfo),
// its index configuration entries (IndexSpec), the ten places of its
// open-file cache (CachedDb) and its entry cache (EntryCache). The directive
// handlers that fill them live in store/ldbm_config.h; the code that uses
// them lives in the store/ modules.
#pragma once

#include <cstdint>
#include <db_185.h>

#include "support/lock.h"

struct TreeNode;
struct Entry;

typedef uint32_t ID;
#define NOID ((ID)0xffffffffu)

// A key or data buffer, laid out as the library's key/data pair. The empty
// Datum has a null pointer and size 0.
typedef DBT Datum;
// An open btree file, as the library's open returns it.
typedef DB *DbHandle;

enum {
    LDBM_CACHE_PLACES = 10,   // files open at once per database
    LDBM_BLKSIZE = 8192,      // block size of an ID-list block
    LDBM_MAXIDS = 2046,       // LDBM_BLKSIZE / 4 - 2
    LDBM_MAXINDIRECT = 2,     // most continuation blocks under one key
    LDBM_PATH_MAX = 255,      // longest path of a database file
};

// Index mask bits of an IndexSpec.
enum {
    INDEX_PRESENCE = 1,
    INDEX_EQUALITY = 2,
    INDEX_APPROX = 4,
    INDEX_SUB = 8,
    INDEX_BUILTIN = 32,       // made by the built-in declarations
};

// One place of the open-file cache. name == null means the place is free;
// refcnt == 0 with a name means open and idle.
typedef struct CachedDb {
    char *name;               // full path "%s/%s%s", owned
    int refcnt;
    int opened_at;            // current_time when opened into this place
    Mutex lock;               // around locked lookup/store/delete and sync
    int blksize;
    int maxids;
    int maxindirect;
    DbHandle handle;          // null after a failed open
} CachedDb;

// The entry cache. While `lock` is not held: an entry is in both trees and
// in the recency list, or in none; count == entries in the list.
typedef struct EntryCache {
    int maximum;
    int count;
    TreeNode *dn_tree;        // ordered by DN, ignoring ASCII case
    TreeNode *id_tree;        // ordered by id
    Entry *newest;            // head of the recency list
    Entry *oldest;            // tail
    Mutex lock;
} EntryCache;

// One entry of the index configuration, ordered by name ignoring case.
typedef struct IndexSpec {
    char *name;
    int mask;                 // INDEX_* bits
    int syntax;               // syntax bits of the attribute type
} IndexSpec;

// Settings and state of one ldbm database; allocated zeroed by
// ldbm_backend_init, freed by ldbm_backend_close.
typedef struct LdbmInfo {
    ID next_free_id;          // NOID until read from NEXTID
    Mutex next_id_lock;       // guards next_free_id and the NEXTID file
    int mode;                 // permission bits of created files
    char *directory;
    EntryCache cache;
    TreeNode *index_config;   // tree of IndexSpec
    int dbcachesize;
    CachedDb dbcache[LDBM_CACHE_PLACES];
    Mutex dbcache_lock;
    Event dbcache_event;      // signalled when a place becomes idle
    int close_failed;         // a file closed to reuse its place failed to close
    // 0 (the default): every ldbm_cache_put is synced as it is made; 1: it
    // is not, and the writer syncs each file once, when it is complete.
    int defer_syncs;
    // Set once by ldbm_cache_stop_writes (under dbcache_lock, which it then
    // keeps); read by ldbm_cache_put under a place lock. Atomic accesses only.
    int writes_stopped;
} LdbmInfo;
