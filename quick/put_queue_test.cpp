// The put queue: every record reaches the file in the order it was added,
// whoever puts it (the maker alone, a worker, or the maker until a busy
// worker is free), and the first failed put is the one reported.
#include "quick/put_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "quick/pool.h"
#include "store/ldbm_fixture.h"

namespace {

// Holds a worker of the pool until opened.
typedef struct Gate {
    std::mutex lock;
    std::condition_variable moved;
    bool holding = false, open = false;
} Gate;

void hold_job(void *arg)
{
    Gate *g = (Gate *)arg;
    std::unique_lock<std::mutex> hold(g->lock);
    g->holding = true;
    g->moved.notify_all();
    while (!g->open)
        g->moved.wait(hold);
}

void gate_wait_held(Gate *g)
{
    std::unique_lock<std::mutex> hold(g->lock);
    while (!g->holding)
        g->moved.wait(hold);
}

void gate_open(Gate *g)
{
    std::lock_guard<std::mutex> hold(g->lock);
    g->open = true;
    g->moved.notify_all();
}

std::map<std::string, std::string> dump_file(const std::string &path)
{
    std::map<std::string, std::string> out;
    DB *file = dbopen(path.c_str(), O_RDONLY, 0, DB_BTREE, nullptr);
    EXPECT_NE(file, nullptr) << path;
    if (file == nullptr)
        return out;
    DBT key, data;
    for (int rc = file->seq(file, &key, &data, R_FIRST); rc == 0;
         rc = file->seq(file, &key, &data, R_NEXT))
        out[std::string((const char *)key.data, key.size)] =
            std::string((const char *)data.data, data.size);
    file->close(file);
    return out;
}

enum { NONE, IDLE, BUSY, FREED_MIDWAY };

}  // namespace

// A key comes back many times, in records of every size (one larger than a
// chunk): the file keeps the data of its last record.
TEST(QuickPutQueue, RecordsArePutInTheOrderTheyCame) {
    for (int pool_kind : {NONE, IDLE, BUSY, FREED_MIDWAY}) {
        SCOPED_TRACE(pool_kind);
        TestDb db = test_db_open();
        ((LdbmInfo *)db.be->private_data)->defer_syncs = 1;
        CachedDb *c = ldbm_cache_open(db.be, "t", ".dbb", O_RDWR | O_CREAT | O_TRUNC);
        ASSERT_NE(c, nullptr);
        QuickPool *pool = pool_kind == NONE ? nullptr : quick_pool_start(pool_kind == IDLE ? 2 : 1);
        Gate gate;
        if (pool_kind == BUSY || pool_kind == FREED_MIDWAY) {
            quick_pool_submit(pool, hold_job, &gate);
            gate_wait_held(&gate);
        }
        QuickPutQueue *q = quick_put_queue_start(pool, db.be, c, 0);
        std::map<std::string, std::string> want;
        const int n = 20000;
        for (int i = 0; i < n; i++) {
            if (pool_kind == FREED_MIDWAY && i == n / 2)
                gate_open(&gate);
            std::string key = "k" + std::to_string(i % 997);
            size_t size = i == n / 3 ? QUICK_PUT_CHUNK * 2 : i % 5 == 0 ? 3000 : 20;
            std::string data(size, (char)('a' + i % 26));
            data.replace(0, std::to_string(i).size(), std::to_string(i));
            key.push_back('\0');
            char *at = quick_put_queue_add(q, key.data(), key.size(), data.size());
            memcpy(at, data.data(), data.size());
            want[key] = data;
        }
        std::string failed;
        EXPECT_EQ(quick_put_queue_finish(q, &failed), 0);
        if (pool_kind == BUSY)
            gate_open(&gate);
        if (pool != nullptr)
            quick_pool_stop(pool);
        ldbm_cache_release(db.be, c);
        ASSERT_EQ(ldbm_cache_sync_all(db.be), 0);
        EXPECT_TRUE(dump_file(db.dir + "/t.dbb") == want);
        test_db_close(&db);
    }
}

// On a file that refuses every put, the first record's key is the one
// reported, with a worker or without.
TEST(QuickPutQueue, FirstFailedPutIsReported) {
    for (int workers : {0, 2}) {
        SCOPED_TRACE(workers);
        TestDb db = test_db_open();
        ((LdbmInfo *)db.be->private_data)->defer_syncs = 1;
        CachedDb *made = ldbm_cache_open(db.be, "t", ".dbb", O_RDWR | O_CREAT | O_TRUNC);
        ASSERT_NE(made, nullptr);
        ldbm_cache_discard(db.be, made);
        CachedDb *c = ldbm_cache_open(db.be, "t", ".dbb", O_RDONLY);
        ASSERT_NE(c, nullptr);
        QuickPool *pool = workers > 0 ? quick_pool_start(workers) : nullptr;
        QuickPutQueue *q = quick_put_queue_start(pool, db.be, c, 1);
        for (int i = 0; i < 5000; i++) {
            std::string key = "key" + std::to_string(i);
            char *at = quick_put_queue_add(q, key.c_str(), key.size() + 1, 100);
            memset(at, 'x', 100);
        }
        std::string failed;
        EXPECT_EQ(quick_put_queue_finish(q, &failed), -1);
        EXPECT_EQ(failed, "key0");
        if (pool != nullptr)
            quick_pool_stop(pool);
        ldbm_cache_release(db.be, c);
        test_db_close(&db);
    }
}
