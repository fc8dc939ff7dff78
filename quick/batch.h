// The batches of the one read of a quick load and the jobs that make the
// keys of their values. A batch is filled by the main thread, parsed once
// (by main or by one worker), then only read: by main as it takes it in and
// by the jobs that store its texts, note its DNs and make its keys. The last
// job to let it go frees it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quick/load.h"

// One value of an indexed type.
typedef struct QuickItem {
    ID id;
    uint32_t length;
    const char *value;
} QuickItem;

// A type as one batch meets it; written by the batch's parse.
typedef struct BatchType {
    std::string name;             // lower-cased
    std::string spelling;
    int gathered;                 // indexed and not refused: its values are gathered
    int scannable;                // the driver's scan would consider it
    QuickType *type;              // set by main when the batch is taken in
    std::vector<QuickItem> items;
} BatchType;

typedef struct QuickBatch {
    // Written by main as it fills the batch, before any job sees it.
    QuickLoad *load;
    ID first;
    std::vector<char> text;       // records with their id line, each NUL-ended (parsed in
                                  // place once spooled)
    std::vector<size_t> start;    // offset of each record in text
    std::vector<size_t> size;     // its stored size (to a NUL, the NUL included)
    std::vector<size_t> prefix;   // length of its id line
    // Written by the parse; read once `parsed` is seen set under the flow lock.
    std::vector<char> work;       // copies parsed in place (without a spool)
    std::vector<BatchType> types;
    std::vector<char> dn_text;    // the DNs and parents of dn_facts, upper-cased normalized
    std::vector<QuickDnFacts> dn_facts;   // of each record, for the DN chain
    std::atomic<int> pending;     // jobs still using the batch (atomic)
    // A batch read while the batches in flight fill their room is put aside
    // in the load's deferral file (while the entry chain spools its texts),
    // and read back once there is room. Main sets the place; the rest is
    // written under the flow lock.
    uint64_t deferred_at;
    size_t deferred_bytes;
    int deferred_left;            // of its two jobs
    int deferred_written;
    int deferred_error;
    int read_back;                // its texts are back in memory (or failed to be)
    int parsed;                   // its parse is over (under the flow lock)
} QuickBatch;

struct KeysJob;

// The take of a keys job's keys of one part.
typedef struct KeysTake {
    struct KeysJob *job;
    int part;
} KeysTake;

// The making of the keys of one batch's values of one type. Made by main;
// then the keys job (any worker) fills it, and the takes (one on each part's
// chain) move its keys to the parts' groups; the last frees it.
typedef struct KeysJob {
    QuickBatch *batch;
    size_t type;                  // index in batch->types
    uint64_t batch_number;        // the batch's number among the type's
    QuickGroup *keys[QUICK_MAX_PARTS];  // its keys by part, until they go to the parts' groups
    KeysTake takes[QUICK_MAX_PARTS];
    std::atomic<int> takes_left;  // takes not yet over (atomic)
    // Values from `rest` on would have made too many keys at once: their
    // keys are made in the take, in pieces (each part's take makes them all
    // and keeps its own) (`rest_rank`: the rank of the
    // entry's next insertion when that value's entry began before it).
    size_t rest;
    uint32_t rest_rank;
} KeysJob;

/* API */
// One job lets the batch go; the last frees it and gives its share of the
// batches in flight back.
void quick_batch_release(QuickBatch *b);
// The keys job: makes the keys of job's values, then hands the batches of
// its type whose keys are made, in order, to the type's chain. For the pool.
void quick_keys_job(void *arg);
// Main: queues a keys job for each gathered type of the taken-in batch that
// has values (each type's `type` set), in the type's batch order.
void quick_batch_queue_keys(QuickBatch *b);
// Main: waits until every queued keys job has handed its keys to its chain,
// so that a job queued on a chain after this runs behind all of them.
void quick_keys_wait(QuickLoad *load);
