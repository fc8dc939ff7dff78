// The puts of one file on a worker of their own, fed in chunks by the
// thread that makes the records.
#include "quick/put_queue.h"

#include <algorithm>
#include <cstring>

#include "quick/pool.h"
#include "quick/write.h"

enum {
    RECORD_HEAD = 2 * sizeof(uint32_t),
};

// Puts the chunk's records in order (the one thread that puts).
static void put_chunk(QuickPutQueue *q, QuickPutChunk *c)
{
    for (size_t at = 0; at < c->used;) {
        uint32_t head[2];
        memcpy(head, &c->bytes[at], sizeof head);
        const char *key = &c->bytes[at + RECORD_HEAD];
        at += RECORD_HEAD + head[0] + head[1];
        if (q->stop_at_failure && q->failed.load(std::memory_order_relaxed))
            continue;
        if (quick_put(q->be, q->db, key, head[0], key + head[0], head[1]) != 0 &&
            !q->failed.load(std::memory_order_relaxed)) {
            q->failed_key = key;
            q->failed.store(1, std::memory_order_release);
        }
    }
    c->used = 0;
}

static void spare_chunk(QuickPutQueue *q, QuickPutChunk *c)
{
    c->used = 0;
    q->spare.push_back(c);
}

static void queue_free(QuickPutQueue *q)
{
    delete q->filling;
    for (QuickPutChunk *c : q->spare)
        delete c;
    delete q;
}

// One holder is done (under the lock, which it gives up): the last frees it.
static void let_go(QuickPutQueue *q, std::unique_lock<std::mutex> &hold)
{
    bool last = --q->holders == 0;
    hold.unlock();
    if (last)
        queue_free(q);
}

// Puts the oldest queued chunk once the turn to put is free (under the
// lock, given up meanwhile).
static void put_oldest(QuickPutQueue *q, std::unique_lock<std::mutex> &hold)
{
    while (q->putting)
        q->moved.wait(hold);
    if (q->full.empty())
        return;
    QuickPutChunk *c = q->full.front();
    q->full.pop_front();
    q->putting = 1;
    q->moved.notify_all();        // room in the queue
    hold.unlock();
    put_chunk(q, c);
    hold.lock();
    q->putting = 0;
    spare_chunk(q, c);
    q->moved.notify_all();
}

static void putter_job(void *arg)
{
    QuickPutQueue *q = (QuickPutQueue *)arg;
    std::unique_lock<std::mutex> hold(q->lock);
    if (q->state == QUICK_PUTTER_OVER) {
        let_go(q, hold);
        return;
    }
    // From now on the maker leaves the putting to this job.
    q->state = QUICK_PUTTER_RUNNING;
    for (;;) {
        while (q->full.empty() && !q->closed)
            q->moved.wait(hold);
        if (q->full.empty() && !q->putting)
            break;
        put_oldest(q, hold);
    }
    q->state = QUICK_PUTTER_OVER;
    q->moved.notify_all();
    let_go(q, hold);
}

static QuickPutChunk *new_chunk(void)
{
    QuickPutChunk *c = new QuickPutChunk();
    c->bytes.resize(QUICK_PUT_CHUNK);
    c->used = 0;
    return c;
}

QuickPutQueue *quick_put_queue_start(QuickPool *pool, Backend *be, CachedDb *db,
                                     int stop_at_failure)
{
    QuickPutQueue *q = new QuickPutQueue();
    q->be = be;
    q->db = db;
    q->stop_at_failure = stop_at_failure;
    q->filling = new_chunk();
    q->state = QUICK_PUTTER_WAITING;
    q->putting = 0;
    q->closed = 0;
    q->holders = pool != nullptr ? 2 : 1;
    q->failed.store(0, std::memory_order_relaxed);
    if (pool != nullptr)
        quick_pool_submit_first(pool, putter_job, q);
    return q;
}

// The chunk being filled joins the queue; while no worker puts, the maker
// makes room itself by putting the oldest.
static void hand_over(QuickPutQueue *q)
{
    QuickPutChunk *c = q->filling;
    if (c->used == 0)
        return;
    std::unique_lock<std::mutex> hold(q->lock);
    while (q->full.size() >= QUICK_PUT_QUEUED) {
        if (q->state == QUICK_PUTTER_RUNNING)
            q->moved.wait(hold);      // the worker runs: waiting for it is safe
        else
            put_oldest(q, hold);
    }
    q->full.push_back(c);
    q->moved.notify_all();
    if (q->spare.empty()) {
        hold.unlock();
        q->filling = new_chunk();
        return;
    }
    q->filling = q->spare.back();
    q->spare.pop_back();
}

char *quick_put_queue_add(QuickPutQueue *q, const void *key, size_t key_size, size_t data_size)
{
    size_t need = RECORD_HEAD + key_size + data_size;
    if (q->filling->used > 0 && q->filling->used + need > QUICK_PUT_CHUNK)
        hand_over(q);
    QuickPutChunk *c = q->filling;
    if (c->bytes.size() < c->used + need)
        c->bytes.resize(std::max<size_t>(QUICK_PUT_CHUNK, c->used + need));
    uint32_t head[2] = {(uint32_t)key_size, (uint32_t)data_size};
    char *at = &c->bytes[c->used];
    memcpy(at, head, sizeof head);
    memcpy(at + RECORD_HEAD, key, key_size);
    c->used += need;
    return at + RECORD_HEAD + key_size;
}

int quick_put_queue_failed(QuickPutQueue *q)
{
    return q->failed.load(std::memory_order_acquire);
}

int quick_put_queue_finish(QuickPutQueue *q, std::string *failed_key)
{
    hand_over(q);
    std::unique_lock<std::mutex> hold(q->lock);
    q->closed = 1;
    q->moved.notify_all();
    while (q->state == QUICK_PUTTER_WAITING && (!q->full.empty() || q->putting))
        put_oldest(q, hold);
    if (q->state == QUICK_PUTTER_WAITING)
        q->state = QUICK_PUTTER_OVER;
    while (q->state == QUICK_PUTTER_RUNNING)
        q->moved.wait(hold);
    int rc = 0;
    if (q->failed.load(std::memory_order_acquire)) {
        *failed_key = q->failed_key;
        rc = -1;
    }
    let_go(q, hold);
    return rc;
}
