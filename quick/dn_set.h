// The DNs of a quick load: every entry's upper-cased normalized DN in input
// order with what the DN pass says about it (duplicate, father not met
// before, no DN), the map from DN to the last id that had it (what dn2id.dbb
// holds once every DN is stored), and the parent DN that places the entry
// in id2children.dbb. Past its share of the budget the set keeps only the
// flags in memory and sends the DNs to sorted runs on disk; the writing of
// dn2id.dbb then joins the runs, which gives the same flags, keys and
// children as the map would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "quick/dn_runs.h"
#include "quick/table.h"
#include "store/ldbm.h"

enum {
    QUICK_DN_DUPLICATE = 1,     // the DN was met before
    QUICK_DN_NO_FATHER = 2,     // not the first entry, parent not met before
    QUICK_DN_MISSING = 4,       // the record has no "dn" line
};

// How an entry's parent is spelled, for quick_dns_note_all.
enum {
    QUICK_PARENT_NONE,          // no parent noted (the record has no DN)
    QUICK_PARENT_ROOT,          // quick_dn_root
    QUICK_PARENT_FATHER,        // the DN's own text past its first comma
    QUICK_PARENT_TEXT,          // `parent`
};

// What the DN pass notes of one entry that its DN alone decides, made by
// quick_dn_facts on any thread; the texts stay the caller's.
typedef struct QuickDnFacts {
    const char *dn;             // upper-cased normalized, or null: no "dn" line
    uint32_t length, hash;      // of dn (quick_hash)
    uint32_t father;            // offset of the text past dn's first comma, 0: no comma
    uint32_t father_hash;       // of that text
    int parent_kind;            // QUICK_PARENT_*
    const char *parent;         // QUICK_PARENT_TEXT: upper-cased normalized
} QuickDnFacts;

// One DN of the map.
typedef struct QuickDnSlot {
    const char *dn;             // null: empty
    uint32_t hash;
    ID id;
} QuickDnSlot;

// The DN set, owned by one thread at a time: the thread that notes the
// entries in order (in a quick load's read, the jobs of the DN chain), then
// the DN chain's jobs that write dn2id.dbb and the children lists (the
// chain is waited for before main reads it again). Nothing in it is locked
// but the load's memory count and note_failed.
typedef struct QuickDns {
    QuickArena arena;
    std::vector<uint8_t> flags;          // entry id - 1 -> QUICK_DN_* bits
    std::vector<const char *> dn;        // entry id - 1 -> its DN, or null (map only)
    std::vector<const char *> parent;    // entry id - 1 -> parent DN, quick_dn_root, or null
    QuickDnSlot *slots;                  // null once spilled
    size_t mask, used;
    // Set by quick_dns_limit; directory null: the set stays in memory.
    const char *directory;
    size_t share;                        // bytes the set may hold
    std::atomic<size_t> *memory_used;    // the load's count (atomic), or null
    size_t bytes_counted;                // this set's part of it
    // Once spilled: every DN with its id; the text after the first comma of
    // each DN past the first entry, with its id (the father test); the
    // parent DN of each entry with its id; and each entry's parent id by
    // entry id (text empty: the root's at once, the others made by the
    // join). A flag the join finds is or-ed into `flags`. Then `warned`:
    // the DN of every entry with a duplicate or father flag, after its id
    // (4 bytes, big-endian: the text order is the id order), read back by
    // quick_dns_text through `warned_merge`.
    int spilled;
    QuickDnRuns names, fathers, parents, children, warned;
    QuickDnMerge warned_merge;
    int warned_started;
    // errno of the first temporary file that failed in quick_dns_note_all
    // (atomic: another thread may look at it while the set is at work), 0: none.
    std::atomic<int> note_failed;
} QuickDns;

// Parent of an entry whose DN has none (a suffix, or no separator): key =0.
extern const char quick_dn_root[];

/* API */
void quick_dns_init(QuickDns *d);
void quick_dns_free(QuickDns *d);
// Lets the set spill to temporary files in directory once it holds more
// than share bytes, its bytes counted in *memory_used (may be null). Only
// for a set whose flags are read once it is written (quick_dns_write).
void quick_dns_limit(QuickDns *d, const char *directory, size_t share,
                     std::atomic<size_t> *memory_used);
// The next entry (ids come in order from 1): dn is its upper-cased
// normalized DN or null. Returns its QUICK_DN_* flags, computed as the
// first sweep of the DN pass finds them, and maps dn to the entry; once the
// set is spilled, only those known at once (the duplicate and father flags
// come with quick_dns_write). A temporary file that fails ends the program.
int quick_dns_note(QuickDns *d, const char *dn);
// Remembers the entry's parent (upper-cased normalized, or quick_dn_root).
void quick_dns_set_parent(QuickDns *d, ID id, const char *parent);
// The facts of an entry's DN (upper-cased normalized, or null) and parent
// (as quick_dns_set_parent takes it, or null: none; an entry without a DN
// has none). Any thread.
void quick_dn_facts(QuickDnFacts *f, const char *dn, const char *parent);
// The next n entries, as quick_dns_note and quick_dns_set_parent (when it
// has a parent) of each would note them; the flags are left in the set. A
// temporary file that fails does not end the program: its errno is kept in
// note_failed (see quick_dns_check).
void quick_dns_note_all(QuickDns *d, const QuickDnFacts *facts, size_t n);
// Ends the program as quick_dns_note does when a temporary file of
// quick_dns_note_all failed; otherwise nothing.
void quick_dns_check(QuickDns *d);
// The id mapped to dn, or NOID (a set that never spilled).
ID quick_dns_find(const QuickDns *d, const char *dn);
// Number of entries noted.
ID quick_dns_count(const QuickDns *d);
// The DN of entry id for its duplicate or father warning; for a spilled set
// the ids asked for must ascend (null when it has none, or when the
// temporary file fails).
const char *quick_dns_text(QuickDns *d, ID id);
// Stores every DN with its id into db in key order, and completes the flags
// of a spilled set: 0; -1 with the DN of the first failed store in *failed
// (the flags are completed all the same); -2 with the reason in *failed when
// a temporary file fails. With a pool (or null), another worker puts the
// DNs while the next are found.
int quick_dns_write(QuickDns *d, struct Backend *be, CachedDb *db, std::string *failed,
                    struct QuickPool *pool);
// Adds every entry with a known parent to the children lists, in entry
// order, calling check(arg, children) now and then (the budget); after
// quick_dns_write. 0, or -1 when a temporary file fails (reason in *failed).
int quick_dns_children(QuickDns *d, QuickTable *children, void (*check)(void *, QuickTable *),
                       void *arg, std::string *failed);
// The id2children key text of a parent id.
std::string quick_children_key(ID parent);
