// dbforge-index: rebuilds index files of a loaded database from the entries
// stored in id2entry.dbb. The stored texts are read in id order, parsed with
// the loader's line reader and gathered by the quick load's tables; each
// file is written under a temporary name, synced, and renamed over the old
// one only once every new file is complete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quick/load.h"

#define INDEX_NAME "dbforge-index"
#define INDEX_TRACE_FILE "dbforge-index.trc"
// Temporary files end in this: no load writes such a name (every file of a
// load ends in ".dbb" or is NEXTID), and the readers' listings of ".dbb"
// files pass over them.
#define INDEX_TEMP_SUFFIX ".dbb.rebuild"

enum {
    INDEX_JOBS_MAX = 256,
    SKETCH_REGISTERS = 1024,
};

// What a walk met of one type's values: their count and bytes, and a sketch
// of their hashes that tells about how many are distinct.
typedef struct ValueSketch {
    uint8_t reg[SKETCH_REGISTERS];
    uint64_t values;
    uint64_t bytes;
} ValueSketch;

// One index file to rebuild. Written by main before the workers start; the
// fields marked "writer" by the type's chain, read by main once the pool is
// stopped.
typedef struct RebuildTarget {
    QuickType *type;              // its table, group and chain
    std::string path;             // <directory>/<type>.dbb
    std::string temp_path;        // <directory>/<type>.dbb.rebuild
    int met;                      // main: some entry holds the type
    int queued;                   // main: its writing is queued
    // writer
    int failed;
    std::string failure;
    long keys;                    // records that are not continuation blocks
    long allids;                  // of them, lists in the allids form
} RebuildTarget;

// State of one rebuild, main thread only unless said otherwise.
typedef struct Rebuild {
    Backend *be;
    LdbmInfo *li;
    QuickLoad *load;
    int named;                    // 1: only the types of the command line
    ID next;                      // NEXTID: ids below it are read; allids count
    // Types chosen so far, in the order they were chosen (command line, or
    // first appearance in the entries). The targets stay where they are.
    std::vector<RebuildTarget *> targets;
    int writing;                  // the targets are final and their paths checked
} Rebuild;

/* API */
// gather.cpp
// The target of a type's lower-cased name, made and registered when new (its
// temporary file's path noted for the exit handler); the warning of a type
// the loader gives no pass is printed here. Null when the type gets no file.
RebuildTarget *rebuild_choose(Rebuild *r, const std::string &name, const std::string &spelling);
// Reads every stored entry (each worker through a handle of its own), meets
// them in id order, with the meter, and gathers the values of the chosen
// types (of every indexed type met when r->named is 0), the types whose
// files cost most to write first; the writing of each type is queued as soon
// as its values are gathered. A damaged record ends the program (status 1)
// before any file is written.
void rebuild_gather(Rebuild *r);

// plan.cpp
void value_sketch_add(ValueSketch *s, const char *value, size_t length);
void value_sketch_merge(ValueSketch *into, const ValueSketch *from);
// About how many distinct values the sketch has met.
double value_sketch_distinct(const ValueSketch *s);
// What writing the file of the sketch's type would cost, in bytes written
// (QUICK_PUT_BYTES a put); 0 for no value.
double value_sketch_write_cost(const ValueSketch *s);
// The names (indexes in cost, those costing more than 0) in gathering
// rounds: each in a round of its own, the costliest first (equal costs in
// the names' order).
std::vector<std::vector<uint32_t>> gather_rounds(const std::vector<double> &cost);

// files.cpp
// Removes what a killed run left: every "*.dbb.rebuild" of the directory.
void rebuild_remove_leftovers(const char *directory);
// Once the targets are final, before any writing: ends the run (status 1)
// when a link or anything but a regular file stands at the target or the
// temporary path of any target, and hands the temporary paths to the exit
// handler.
void rebuild_writings_begin(Rebuild *r);
// Queues the writing of the target on its type's chain, once every value of
// the type has gone to the keys jobs, when entries hold the type and it is
// not queued yet: temporary file written (its records counted as they are
// put) and synced.
void rebuild_queue_writing(Rebuild *r, RebuildTarget *t);
// Once the writings are done: any failure ends the run (the old files stay);
// otherwise every new file is renamed over its old one and the directory
// synced; a chosen type that no entry holds loses its old file.
void rebuild_replace_files(Rebuild *r);
// Lists the index files of types the configuration does not index, with a
// warning, or removes them when `remove` is set.
void rebuild_unindexed_files(Rebuild *r, int remove);
