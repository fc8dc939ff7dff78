// Entry, DN and children stores: the storage engine's operations on
// id2entry.dbb, dn2id.dbb and id2children.dbb of a loaded database, with
// entries passing through the entry cache.
#pragma once

#include "store/ldbm.h"

struct Backend;
struct Entry;

/* API */
// Stores e's text under its id (replacing) and caches e; 0, or -1 on failure.
int id2entry_add(Backend *be, Entry *e);
// Uncaches e and deletes its record; 0, 1 no such record, -1 failure.
int id2entry_delete(Backend *be, Entry *e);
// The entry with that id, holding one cache reference, or null.
Entry *id2entry(Backend *be, ID id);
// Stores the normalized DN with the id (insert only); 0, 1 DN present, -1 failure.
int dn2id_add(Backend *be, const char *dn, ID id);
// The id stored for the DN (normalized for the look-up), or NOID.
ID dn2id(Backend *be, const char *dn);
// Deletes the DN's record; the DN text is normalized in place. 0, 1 absent, -1 failure.
int dn2id_delete(Backend *be, char *dn);
// The entry with that DN (one cache reference) or null; when null, *matched
// gets the nearest existing ancestor as a new text owned by the caller, or null.
Entry *entry_by_dn(Backend *be, const char *dn, char **matched);
// Adds child's id to the children list of parent (null: parent id 0); 0 or -1.
int id2children_add(Backend *be, Entry *parent, Entry *child);
// Deletes e's whole children list; 0 or -1.
int id2children_delete(Backend *be, Entry *e);
// Removes child from parent's children list by rebuilding it; always 0.
int id2children_delete_one_id(Backend *be, Entry *parent, Entry *child);
// 1 when e has a children list, 0 when not, -1 when the file cannot be opened.
int has_children(Backend *be, Entry *e);
