// The walk of a rebuild: id2entry.dbb read in parts of its key space, side
// by side, each part by a worker of the pool through a handle of its own
// (one lookup per id would cost a search each, and the keys, little-endian
// ids, are not in id order). Each worker copies its records into batches,
// checks every record as the store's form (its id line, its text, one zero
// byte at its end), parses it with the loader's line reader, as the index
// pass parses a record (the values of the other types left unparsed), and
// keeps the values of the types that may be chosen; the gathering then meets
// them in id order.
//
// What the walk keeps is bounded by a share of the budget: when it grows
// past it, the walk keeps fewer ids (the upper half of its range is dropped)
// and the ids left out are read by a further walk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/nextid.h"
#include "tools/index/index_tool.h"

enum {
    BATCH_SHIFT = 10,             // records of one walk batch: at most 1 << BATCH_SHIFT
};

// A type name as the walk has met it, lower-cased; shared by the walk's
// workers under Walk.lock.
typedef struct WalkName {
    std::string name;
    int kept;                     // its values may be gathered
} WalkName;

// A kept value: its name and its bytes in the batch's values (NUL-ended).
typedef struct WalkValue {
    uint32_t name;
    uint32_t length;
    size_t offset;
} WalkValue;

// The kept values of one record, consecutive in line order.
typedef struct WalkRecord {
    ID id;
    size_t first;
    uint32_t count;
} WalkRecord;

struct Walk;

// Records as one walker met them, parsed by it batch by batch: only the
// values of the kept names stay, the texts are freed. Read by main's replay
// only (kept and records until its first pass is over, values until its
// last round has copied them into its batches).
typedef struct WalkBatch {
    uint32_t index;               // in the walk's batches, once the walkers are done
    std::vector<char> text;       // the records' data, each NUL-ended
    std::vector<size_t> start;
    std::vector<ID> ids;
    std::vector<char> values;
    std::vector<WalkValue> kept;
    std::vector<WalkRecord> records;   // the records of the walk's ids, in key order
} WalkBatch;

// First line of a name, in id order.
typedef struct FirstLine {
    ID id;
    uint32_t line;
    uint32_t name;
    std::string spelling;
} FirstLine;

// A spelling as one walker has met it.
typedef struct Spelled {
    uint32_t name;
    int kept;
} Spelled;

// One part of the key space (first key byte from <= byte < to: the low byte
// of the id, so every part holds about as many records), walked by one
// worker with a handle of its own. Its fields are its own.
typedef struct Walker {
    struct Walk *walk;
    unsigned from, to;
    std::vector<WalkBatch *> batches;
    WalkBatch *filling;
    unsigned char last_key[LDBM_ID_BYTES];
    int any;
    const char *failure;          // why its walk cannot be trusted, or null
    ID hi;                        // the walk's end as its batches last met it
    std::vector<std::pair<std::string, Spelled>> guess;
    std::unordered_map<std::string, Spelled> spellings;
    ID damaged;                   // its lowest damaged id, or NOID
    const char *damage;
    std::vector<ValueSketch> sketches;  // by name: the kept values it met (main reads
                                        // them once the walk is over)
    std::vector<int32_t> seen;    // walker_parse's, -1 between batches
} Walker;

typedef struct Walk {
    Rebuild *r;
    std::string path;
    ID lo;                        // the ids kept by this walk: lo <= id < hi
    size_t share;                 // bytes the kept values may take
    std::vector<Walker> walkers;
    std::vector<WalkBatch *> batches;  // all of them, once the walkers are done
    // Under lock.
    std::mutex lock;
    std::condition_variable changed;
    ID hi;
    size_t kept_bytes;
    int active;                   // walkers walking
    int finished;                 // walkers done
    int behind;                   // of them, those whose batches keep ids past hi
    std::vector<WalkBatch *> done;     // the batches of the walkers done, kept below hi
    std::vector<WalkName> names;
    std::unordered_map<std::string, uint32_t> by_name;
    std::vector<int> first_of;    // by name: index in firsts, or -1
    std::vector<FirstLine> firsts;
} Walk;

/* API */
// Walks every part of the key space on the pool's workers (w->r, lo, hi,
// share and names set by the caller); then w->batches holds the batches of
// all, each keeping only the ids below w->hi, and each walker its failure,
// its lowest damaged id and the sketches of its kept values.
void walk_all(Walk *w);
// Lets the records of the walk's batches go: only their values stay.
void walk_release_records(Walk *w);
// Frees the batches.
void walk_free(Walk *w);
