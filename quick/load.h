// State of one quick load, shared by its parts: the read of the input (which
// stores id2entry.dbb and, at debug level 0, gathers everything the later
// passes need), the passes that print what the passes without -q print, and
// the writing of the files by the worker threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quick/dn_set.h"
#include "quick/pool.h"
#include "quick/spool.h"
#include "quick/table.h"
#include "store/ldbm.h"

struct Backend;

enum {
    QUICK_PUT_BYTES = 80,     // one store costs about as much time as writing 80 bytes
};

// An attribute type met in the input (the scan's first spelling kept).
typedef struct QuickType {
    std::string name;         // lower-cased: index lookup and file name
    std::string spelling;     // as first met
    int mask, syntax;         // of ldbm_index_lookup
    const char *unsafe;       // why it gets no pass although indexed, or null
    QuickTable *table;        // indexed types only
    QuickGroup *group;        // its insertions on their way to the table
    QuickChain *chain;        // its gathering and writing, in order
    CachedDb *db;             // its file, once opened for its writing
    int early;                // opened before its pass, which then finds it
    // Set by the worker that writes its file, read once the pool is stopped.
    int write_failed;
    std::string write_failed_key;
    // What writing its table would cost, as of its last flush: the bytes of
    // its keys and ids, and QUICK_PUT_BYTES for each list.
    std::atomic<size_t> write_hint;
    // Keys are made for several batches at once; they reach the group in
    // batch order: `made` holds the batches made ahead of `next_take`.
    uint64_t next_seq;        // number of the next batch with values (reader only)
    std::mutex order_lock;
    uint64_t next_take;
    std::map<uint64_t, struct KeysJob *> *made;
    std::vector<QuickGroup *> *spare;   // emptied groups of jobs, kept with their room
    // The group's set of full keys as the jobs making keys see it (under
    // order_lock), and its size when it was copied.
    std::shared_ptr<const std::vector<uint64_t>> full_copy;
    size_t full_copied;
} QuickType;

typedef struct QuickLoad {
    Backend *be;
    LdbmInfo *li;
    int number;                       // K of the phase vectors
    const char *input;
    const char *config;
    int gather;                       // 1: the read gathers for every pass
    size_t budget;                    // bytes of lists before a spill
    size_t group_items;               // insertions a type notes before they go to its table
    QuickPool *pool;
    QuickChain *entry_chain;          // id2entry stores, in id order
    QuickChain *dn_chain;             // dn2id and id2children writing
    CachedDb *id2entry;
    ID allids_count;                  // next id, for lists that become allids

    // id2entry stores: the first failure ends the load (2: the spool failed)
    QuickSpool spool;
    std::atomic<int> entry_failed;
    std::string entry_failed_text;

    QuickDns dns;
    QuickTable *children;
    CachedDb *dn2id_early, *children_early;   // opened when the input was read
    int dn_failed;                    // dn2id store failed
    std::string dn_failed_text;
    int children_failed;
    std::string children_failed_key;

    // every type met, by lower-cased name; `scanned` lists those with an
    // index mask in order of first appearance
    std::unordered_map<std::string, QuickType *> types;
    std::vector<QuickType *> scanned;
    std::vector<QuickType *> writing;  // types whose writing holds a place, in order

    // batches in flight between the reader and the workers
    std::mutex flow_lock;
    std::condition_variable flow;
    int in_flight;
    int keys_making;                  // keys jobs not yet handed to their chain
    int spill_warned;
} QuickLoad;

/* API */
// The entry pass's read: every record goes to id2entry.dbb through the
// workers (queued when it returns) and, when load->gather is set, to the
// gathering (done but for the keys jobs queued); returns the number of
// entries.
int quick_read_input(QuickLoad *load);
// Waits until id2entry.dbb is stored; a failed store prints the entry pass's
// message and ends the program.
void quick_entries_wait(QuickLoad *load);
// The type of a lower-cased name, made and registered when new: mask and
// syntax looked up, the unsafe reason found, and for an indexed type its
// table and chain. spelling is the name as met.
QuickType *quick_type_register(QuickLoad *load, const std::string &name,
                               const std::string &spelling);
// Adds the keys of one value of `type` for entry id to the type's group
// (quick_group_flush moves them to its table); *rank counts the entry's
// insertions into the type's file.
void quick_index_value(QuickLoad *load, QuickType *type, const char *value, size_t length,
                       ID id, uint32_t *rank);
// Spills the table when the lists are over the budget and it holds a fair
// share of them.
void quick_budget_check(QuickLoad *load, QuickTable *t);
