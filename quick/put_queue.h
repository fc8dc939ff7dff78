// The puts of one file handed from the thread that makes its records to a
// worker that stores them, so that making the records (merging lists,
// building blocks) and the library's puts run side by side. The records
// go in chunks through a short queue and are put in the order they were
// added, one chunk at a time by whoever holds the turn to put. Until a
// worker has taken the putting up, the maker puts the oldest chunk itself
// whenever the queue is full: it never waits for a worker that may be busy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "store/ldbm.h"

struct Backend;
struct QuickPool;

enum {
    QUICK_PUT_CHUNK = 128 << 10,      // bytes of records handed over at once
    QUICK_PUT_QUEUED = 2,             // full chunks waiting at most
};

// Records of a chunk, one after the other: key size and data size (u32
// each), the key, the data.
typedef struct QuickPutChunk {
    std::vector<char> bytes;
    size_t used;
} QuickPutChunk;

enum {
    QUICK_PUTTER_WAITING = 0,         // the worker's job has not started
    QUICK_PUTTER_RUNNING = 1,         // a worker puts
    QUICK_PUTTER_OVER = 2,            // every record is put (a late worker's job does nothing)
};

// Made by the maker; shared with the worker's job under `lock` (but the
// chunk being filled, the maker's own).
typedef struct QuickPutQueue {
    Backend *be;
    CachedDb *db;
    int stop_at_failure;              // no put after a failed one
    QuickPutChunk *filling;           // the maker's
    std::mutex lock;
    std::condition_variable moved;    // a chunk was queued or put, or the state changed
    std::deque<QuickPutChunk *> full; // in the order of their records
    std::vector<QuickPutChunk *> spare;
    int state;                        // QUICK_PUTTER_*
    int putting;                      // a chunk is being put (only one at a time)
    int closed;                       // the maker adds no more
    int holders;                      // the maker and the worker's job: the last frees it
    // Whoever puts: the first failure (atomic, so that the maker may look
    // at it meanwhile) and its key text, read once the queue is closed.
    std::atomic<int> failed;
    std::string failed_key;
} QuickPutQueue;

/* API */
// A queue of puts into db (a file of be); with a pool, a job of the pool
// puts them (queued ahead of the jobs waiting), else the maker does.
// stop_at_failure: the records after a failed put are not put.
QuickPutQueue *quick_put_queue_start(QuickPool *pool, Backend *be, CachedDb *db,
                                     int stop_at_failure);
// Room for one record: copies the key (key_size bytes, its NUL included)
// and returns where its data_size bytes of data go, to be written before
// the next call.
char *quick_put_queue_add(QuickPutQueue *q, const void *key, size_t key_size, size_t data_size);
// Whether a put has failed so far (for a maker that stops at the first).
int quick_put_queue_failed(QuickPutQueue *q);
// Puts what is left, waits until every record is put and frees the queue:
// 0, or -1 with the key of the first failed put in *failed_key.
int quick_put_queue_finish(QuickPutQueue *q, std::string *failed_key);
