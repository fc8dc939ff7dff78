// State of one quick load, shared by its parts: the read of the input (which
// stores id2entry.dbb and, at debug level 0, gathers everything the later
// passes need), the passes that print what the passes without -q print, and
// the writing of the files by the worker threads.
//
// Threads: the main thread reads the input and runs the passes; the workers
// run the jobs of the pool. A chain runs one job at a time, so what only the
// jobs of one chain touch needs no lock: it is handed from job to job by the
// pool's own lock. "Main" below means the main thread; "chain" the jobs of
// the named chain; a lock named is held around every read and write made
// while other threads may be at work.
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
#include "quick/group.h"
#include "quick/pool.h"
#include "quick/quick.h"
#include "quick/spool.h"
#include "quick/table.h"
#include "store/ldbm.h"

struct Backend;
struct KeysJob;

enum {
    QUICK_PUT_BYTES = 80,     // one store costs about as much time as writing 80 bytes
};

enum {
    QUICK_MAX_PARTS = 8,      // most parts a type's keys are split into
    QUICK_TYPE_PARTS = 4,     // parts of a quick load's types, at most one per worker
};

// One part of a type's keys (those whose hash falls in it) and its own
// table, group and chain, so that the gathering of a big type is spread
// over several threads; the writing merges the parts in key order.
typedef struct QuickPart {
    // The part's chain (the gathering, then the writing, which frees them and
    // sets them to null).
    QuickTable *table;
    QuickGroup *group;        // its insertions on their way to the table
    QuickChain *chain;
    // The part's chain, after each flush; main reads it (relaxed) to order
    // the writings: what writing its table would cost, the bytes of its keys
    // and ids and QUICK_PUT_BYTES for each list.
    std::atomic<size_t> write_hint;
    // Under the type's order_lock: emptied groups of jobs, kept with their
    // room, and the part's set of full keys as the jobs making keys see it:
    // a copy the chain makes after a flush.
    std::vector<QuickGroup *> idle_groups;
    std::shared_ptr<const QuickFullSet> full_snapshot;
    size_t full_snapshot_used;    // the chain's: group->full_used when the copy was made
} QuickPart;

// An attribute type met in the input (the scan's first spelling kept).
typedef struct QuickType {
    // Written by main when the type is registered, then only read.
    std::string name;         // lower-cased: index lookup and file name
    std::string spelling;     // as first met
    int mask, syntax;         // of ldbm_index_lookup
    const char *unsafe;       // why it gets no pass although indexed (index_pass_refusal), or null
    int parts;                // parts of its keys (1 but for the gathering of a quick load)
    QuickPart *part;          // indexed types only
    // Those of the first part, for the code that knows one part (the same rules).
    QuickChain *chain;
    QuickTable *table;
    QuickGroup *group;
    // Main, before it queues the type's writing on the chain.
    CachedDb *db;             // its file, once opened for its writing
    int opened_ahead;         // opened before its pass, which opens it again without truncating it
    // The type's chain (its writing); main reads them once the pool is stopped.
    int write_failed;
    std::string write_failed_key;
    // Keys are made by any worker for several batches at once; they reach
    // the groups in batch order.
    uint64_t next_batch_number;   // main: number of the type's next batch with values
    std::mutex order_lock;        // guards the two fields below and the parts' lists
    uint64_t next_to_take;        // number of the next batch to go to the chains
    std::map<uint64_t, KeysJob *> *keys_ready;  // batches whose keys are made, ahead of next_to_take
} QuickType;

typedef struct QuickLoad {
    // Written by main before the workers start, then only read.
    Backend *be;
    LdbmInfo *li;
    const QuickLoaderOps *ops;        // the loader's side of the passes
    int jobs;                         // worker threads asked for (-j)
    int gather;                       // 1: the read gathers for every pass
    size_t budget;                    // bytes of lists before a spill: DBFORGE_MEMORY less
                                      // the share of what is not counted with them
    int flow_batches;                 // batches in flight at most, for DBFORGE_MEMORY
    size_t group_items;               // insertions a type notes before they go to its table
    int type_parts;                   // parts of the types registered (0 or 1: one)
    QuickPool *pool;
    QuickChain *entry_chain;          // id2entry stores, in id order
    QuickChain *dn_chain;             // dn2id and id2children writing
    QuickChain *children_chain;       // id2children writing beside dn2id's (see children_chain_of)
    CachedDb *id2entry;
    // Main, once the input is read (before the writings that use it are queued).
    ID allids_count;                  // next id, for lists that become allids
    int next_id;                      // the entry pass's result: the meter's divisor

    // Bytes held by all tables, compared with the budget: every thread that
    // holds a table adds and takes its share (atomic).
    std::atomic<size_t> memory_used;
    std::atomic<int> live_tables;     // tables made and not yet written (atomic)
    // Bytes the spills freed since the memory was last given back to the
    // system (atomic): a give-back walks every free piece of the heap, each
    // one a flush of every thread's address translations, so it waits until
    // there is a share of the budget to give.
    std::atomic<size_t> spilled_since_trim;

    // id2entry stores, by the entry chain; main reads them once the chain is
    // waited for. The first failure ends the load (2: the spool failed).
    QuickSpool spool;                 // main adds the texts, the chain stores them
    std::atomic<int> entry_failed;
    std::string entry_failed_text;

    // The DN chain (the DN facts of the batches, in the order they are
    // taken in, then the writing); main reads it once the chain is waited
    // for, but for dns.note_failed (atomic).
    QuickDns dns;
    // The DN chain, then main once the chain is waited for.
    QuickTable *children;
    CachedDb *dn2id_ahead, *children_ahead;   // main: opened when the input was read
    int dn_failed;                    // dn2id store failed
    std::string dn_failed_text;
    int children_failed;
    std::string children_failed_key;

    // Main only: every type met, by lower-cased name; `indexed_types` lists
    // those with an index mask in order of first appearance; `writings` the
    // types whose writing holds a place of the open-file cache, in order.
    std::unordered_map<std::string, QuickType *> types;
    std::vector<QuickType *> indexed_types;
    std::vector<QuickType *> writings;

    // Batches in flight between the reader and the workers, under flow_lock
    // (with `flow` signalled at each change).
    std::mutex flow_lock;
    std::condition_variable flow;
    int in_flight;
    int deferring;                    // batches put aside, not yet written (under flow_lock)
    // The quick load's read: buffers of batches that are over, kept for the
    // next batches (a new one costs the system a fresh page at every 4 KB).
    int recycle;                      // set by main before the read
    std::vector<std::vector<char>> spare_buffers;   // under flow_lock
    int defer_fd;                     // main: the file of the batches put aside, or -1 (unopened)
    int keys_making;                  // keys jobs not yet handed to their chain
    int spill_warned;
} QuickLoad;

/* API */
// Batches in flight at most for the load's threads.
int quick_flow_limit(const QuickLoad *load);
// Waits until one batch more may be in flight, and counts it.
void quick_flow_enter(QuickLoad *load);
// A batch is done: one fewer in flight, and the waiting reader is woken.
void quick_flow_leave(QuickLoad *load);
// The list budget of DBFORGE_MEMORY (QUICK_DEFAULT_BUDGET_MB when unset;
// a text that is not a size is said on standard error and the default used).
size_t quick_budget_from_environment(void);
// Insertions a type notes before they go to its table, for a budget.
size_t quick_group_items(size_t budget);
// Shares DBFORGE_MEMORY (`whole` bytes) out between the holders of the
// load: sets the list budget, the group size and the batches in flight,
// and has the allocator give freed memory back. For main, before the pool
// starts.
void quick_memory_plan(QuickLoad *load, size_t whole);
// Gives the memory freed so far back to the system (after a big free:
// a spill, the end of the read). Any thread.
void quick_memory_trim(void);
// The entry pass's read: every record goes to id2entry.dbb through the
// workers (queued when it returns) and, when load->gather is set, to the
// gathering (done but for the keys jobs queued); returns the number of
// entries.
int quick_read_input(QuickLoad *load);
// Ends the program when a chain's writing failed (`failed` not 0): 2, its
// temporary file of `spilled` failed (`text` says why); otherwise the store
// failed, and the pass's `message` (a format with one %s, for `text`) comes
// before the reason line naming `what` and the file. Main, once the chain is
// waited for.
void quick_failure_exit(QuickLoad *load, int failed, const std::string &text,
                        const char *spilled, const char *message, const char *what,
                        const char *file_name);
// Waits until id2entry.dbb is stored; a failed store prints the entry pass's
// message and ends the program.
void quick_entries_wait(QuickLoad *load);
// The type of a lower-cased name, made and registered when new: mask and
// syntax looked up, the unsafe reason found, and for an indexed type its
// table and chain. spelling is the name as met. Main only.
QuickType *quick_type_register(QuickLoad *load, const std::string &name,
                               const std::string &spelling);
// The part of a key of this hash among n.
static inline int quick_part_of(uint32_t hash, int n)
{
    return (int)(((uint64_t)hash * (uint64_t)n) >> 32);
}
// The end of one part's gathering: its last insertions go to its table,
// its groups are freed (the part's chain).
void quick_part_end(QuickPart *p);
// Queues the writing of the type's file: every part but the first ends on
// its own chain, then `write` (which ends part 0 itself) runs on part 0's
// chain once they all have. first: ahead of the chains' queues.
void quick_type_queue_writing(QuickType *t, QuickJob write, void *arg, int first);
// What writing the type's tables would cost (the sum of its parts' hints).
size_t quick_type_write_hint(const QuickType *t);
// Adds the keys of one value of `type` for entry id to the type's group
// (moved to its table every group_items keys); *rank counts the entry's
// insertions into the type's file. For the thread that holds the table.
void quick_index_value(QuickLoad *load, QuickType *type, const char *value, size_t length,
                       ID id, uint32_t *rank);
// Spills the table when the lists are over the budget and it holds a fair
// share of them. For the thread that holds the table.
void quick_budget_check(QuickLoad *load, QuickTable *t);
// A new empty table, counted in the load's memory.
QuickTable *quick_load_table(QuickLoad *load);
