// The DNs of a quick load: every entry's upper-cased normalized DN in input
// order with what the DN pass says about it (duplicate, father not met
// before, no DN), the map from DN to the last id that had it (what dn2id.dbb
// holds once every DN is stored), and the parent DN that places the entry
// in id2children.dbb.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quick/table.h"
#include "store/ldbm.h"

enum {
    QUICK_DN_DUPLICATE = 1,     // the DN was met before
    QUICK_DN_NO_FATHER = 2,     // not the first entry, parent not met before
    QUICK_DN_MISSING = 4,       // the record has no "dn" line
};

// One DN of the map.
typedef struct QuickDnSlot {
    const char *dn;             // null: empty
    uint32_t hash;
    ID id;
} QuickDnSlot;

// The DN set, owned by one thread at a time: the main thread as it notes
// the entries in order, then the DN chain's jobs that write dn2id.dbb and
// the children lists (the chain is waited for before main reads it again).
// Nothing in it is locked.
typedef struct QuickDns {
    QuickArena arena;
    std::vector<uint8_t> flags;          // entry id - 1 -> QUICK_DN_* bits
    std::vector<const char *> dn;        // entry id - 1 -> its DN, or null
    std::vector<const char *> parent;    // entry id - 1 -> parent DN, quick_dn_root, or null
    QuickDnSlot *slots;
    size_t mask, used;
} QuickDns;

// Parent of an entry whose DN has none (a suffix, or no separator): key =0.
extern const char quick_dn_root[];

/* API */
void quick_dns_init(QuickDns *d);
void quick_dns_free(QuickDns *d);
// The next entry (ids come in order from 1): dn is its upper-cased
// normalized DN or null. Returns its QUICK_DN_* flags, computed as the
// first sweep of the DN pass finds them, and maps dn to the entry.
int quick_dns_note(QuickDns *d, const char *dn);
// Remembers the entry's parent (upper-cased normalized, or quick_dn_root).
void quick_dns_set_parent(QuickDns *d, ID id, const char *parent);
// The id mapped to dn, or NOID.
ID quick_dns_find(const QuickDns *d, const char *dn);
// Number of entries noted.
ID quick_dns_count(const QuickDns *d);
// Stores every DN with its id into db in key order: 0, or -1 with the DN of
// the first failed store in *failed.
int quick_dns_write(QuickDns *d, struct Backend *be, CachedDb *db, std::string *failed);
// Adds every entry with a known parent to the children lists, in entry order.
void quick_dns_children(QuickDns *d, QuickTable *children);
// The id2children key text of a parent id.
std::string quick_children_key(ID parent);
