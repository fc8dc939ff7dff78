// Entry cache: recently used entries of one database, indexed by DN (ASCII
// case ignored) and by id, ordered from newest to oldest, with reference
// counts and states; idle entries beyond the maximum are freed oldest first.
#pragma once

#include "store/ldbm.h"

struct Entry;

// States of a cached entry.
enum {
    CACHE_ENTRY_READY = 0,
    CACHE_ENTRY_DELETED = 1,
    CACHE_ENTRY_CREATING = 2,
};

enum {
    CACHE_MAX_MOVES = 10,       // held entries moved aside per add before eviction
};

/* API */
// Adds e with one reference and the state; 0 added, 1 an equal DN is cached,
// -1 the id is cached (nothing changed in either case).
int cache_add_entry_lock(EntryCache *cache, Entry *e, int state);
// The ready entry with that DN (case ignored), with one more reference, or null.
Entry *cache_lookup_dn(EntryCache *cache, const char *dn);
// The ready entry with that id, with one more reference, or null.
Entry *cache_lookup_id(EntryCache *cache, ID id);
// Gives back one reference; frees a deleted entry whose last reference goes.
void cache_unref_entry(EntryCache *cache, Entry *e);
// Takes e out of the cache (state deleted, not freed); 0, or -1 when not cached.
int cache_remove_entry(EntryCache *cache, Entry *e);
// As cache_remove_entry, with the cache lock already held by the caller.
int cache_unlink_entry(EntryCache *cache, Entry *e);
// Sets e's state.
void cache_mark_entry(EntryCache *cache, Entry *e, int state);
// Frees every cached entry and both indexes; no lock, database close only.
void cache_clear(EntryCache *cache);
