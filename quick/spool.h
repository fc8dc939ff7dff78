// The entry texts of a quick load on their way to id2entry.dbb. Its keys
// are little-endian ids, so the key order interleaves the input order
// (id 256 comes before id 1); the texts are kept in a temporary file beside
// the database, in 256 buckets by the first key byte, and each bucket is
// sorted and stored in turn, so that the file is written in key order with
// two buckets in memory at a time (the next one is read back and sorted on a
// thread of its own while one is stored).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/ldbm.h"

enum {
    QUICK_SPOOL_BUCKETS = 256,
    QUICK_SPOOL_CHUNK = 64 << 10,
};

// One bucket's bytes written at once to the temporary file.
typedef struct QuickSpoolChunk {
    uint64_t offset;
    uint32_t size;
} QuickSpoolChunk;

// Written by the jobs of the entry chain, one batch after the other as the
// input is read, then read and freed by the chain's job that stores
// id2entry.dbb; main only opens it, before the read.
typedef struct QuickSpool {
    int fd;                                   // unlinked temporary file, -1 if none
    uint64_t size;                            // bytes written to it
    int failed;                               // a write to it failed
    std::vector<std::string> buffers;         // per bucket, not yet written
    std::vector<std::vector<QuickSpoolChunk>> chunks;
    // Set before the read (0: no bound): the bytes of texts storing holds at
    // once; a bigger bucket is read in as many passes as it takes.
    size_t hold_limit;
} QuickSpool;

/* API */
// Opens the temporary file in directory: 0, or -1 (the spool is then
// unusable and the caller stores directly).
int quick_spool_open(QuickSpool *sp, const char *directory);
// Keeps the text (size bytes, its NUL included) of entry id. A bucket holds
// at most QUICK_SPOOL_CHUNK bytes before they are written (or one text).
void quick_spool_add(QuickSpool *sp, ID id, const char *text, size_t size);
// Stores every kept text in db in key order: 0; -1 with the text of the
// first store that failed in *failed; -2 with the reason when the temporary
// file could not be written or read. Closes the temporary file.
int quick_spool_store(QuickSpool *sp, struct Backend *be, CachedDb *db, std::string *failed);
