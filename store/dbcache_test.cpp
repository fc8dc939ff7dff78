// Open-file cache: place choice, reference counts, waiting for a release,
// refused names, and the database close.
#include "store/dbcache.h"

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>

#include "store/dbfile.h"
#include "store/ldbm_test_util.h"
#include "support/blocked_thread_test_util.h"
#include "support/trace.h"

namespace {

const int CREATE = O_RDWR | O_CREAT;

// Each test gets its own temporary directory, with the trace file inside it, and an open database.
// li points into what be->private_data holds, so it must not be used after ldbm_backend_close,
// which frees it.
struct DbCacheTest : ::testing::Test {
    std::string dir;
    std::string trace;
    Backend *be = nullptr;
    LdbmInfo *li = nullptr;
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        trace = dir + "/t.trc";
        trace_init(trace.c_str());
        debug_level = 0;
        be = test_backend(dir);
        li = test_info(be);
    }
    void TearDown() override
    {
        // A test that closes the database itself leaves private_data null. The globals debug_level
        // and current_time are reset because the next test shares them.
        if (be->private_data != nullptr)
            ldbm_backend_close(be);
        free(be);
        debug_level = 0;
        current_time = 0;
        remove_tree(dir);
    }
    CachedDb *open(const char *name, int flags = CREATE)
    {
        // The caller holds the reference it gets. The database close gives back only one reference
        // per place, so a file opened twice here must be released once before the test ends.
        return ldbm_cache_open(be, name, ".dbb", flags);
    }
    // The index comes from pointer subtraction within li->dbcache; a failed open gives -1, which
    // equals no place.
    int place(CachedDb *c) { return c == nullptr ? -1 : (int)(c - li->dbcache); }
    // Opens f0 .. f9 into places 0 .. 9, opened at the times given.
    void fill(const int *times = nullptr)
    {
        // All ten references are kept, so afterwards no place is free or idle: opening another
        // name would wait until one is released.
        for (int i = 0; i < LDBM_CACHE_PLACES; i++) {
            current_time = times != nullptr ? times[i] : 0;
            std::string name = "f" + std::to_string(i);
            ASSERT_EQ(place(open(name.c_str())), i);
        }
        current_time = 0;
    }
};

Datum text(const char *s)
{
    // The size counts the terminating null, so "v" is stored as 2 bytes and can be read back as a
    // C string.
    return ldbm_datum_of(s, (unsigned)strlen(s) + 1);
}

int open_fds(void)
{
    // The count includes the "." and ".." entries and the descriptor of the listing itself. That
    // surplus is the same at each call, so only comparisons between two counts mean anything.
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

TEST_F(DbCacheTest, SameNameSharesAPlaceAndCaseCounts)
{
    debug_level = 4;
    CachedDb *a = open("id2entry", CREATE | O_TRUNC);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a->name), dir + "/id2entry.dbb");
    EXPECT_EQ(a->blksize, 8192);
    EXPECT_EQ(a->maxids, 2046);
    EXPECT_EQ(a->maxindirect, 2);
    ASSERT_EQ(cached_store(a, text("k"), text("v"), LDBM_REPLACE), 0);
    // The second open finds the file: its truncate flag does nothing.
    CachedDb *b = open("id2entry", CREATE | O_TRUNC);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refcnt, 2);
    Datum d = cached_fetch(a, text("k"));
    EXPECT_EQ(d.size, 2u);
    ldbm_datum_release(a->handle, d);
    // Names are compared with strcmp, so the upper-case name is a different file and takes the
    // next free place, 1.
    CachedDb *c = open("ID2ENTRY");
    EXPECT_EQ(place(c), 1);
    std::string log = read_file(trace);
    // 578 is the decimal sum of O_RDWR (2), O_CREAT (64) and O_TRUNC (512); the mode 600 is
    // printed in octal.
    EXPECT_NE(log.find("=> ldbm_cache_open( \"" + dir + "/id2entry.dbb\", 578, 600 )\n"),
              std::string::npos);
    EXPECT_NE(log.find("ldbm_cache_open (blksize 8192) (maxids 2046) (maxindirect 2)\n"
                       "<= ldbm_cache_open (opened 0)\n"),
              std::string::npos);
    EXPECT_NE(log.find("<= ldbm_cache_open (cache 0)\n"), std::string::npos);
    // The close keeps a file open that is still held twice.
    ldbm_cache_release(be, b);
}

TEST_F(DbCacheTest, ReusesTheIdlePlaceOpenedFirst)
{
    const int times[LDBM_CACHE_PLACES] = {5, 3, 9, 3, 8, 7, 6, 5, 4, 2};
    fill(times);
    // Place 9 has the smallest time but is in use; 1 and 3 tie, 1 wins.
    for (int i = 0; i < 9; i++)
        ldbm_cache_release(be, &li->dbcache[i]);
    // g1 is stored with opened-at time 0, the smallest of all, but it stays held. The next search
    // therefore passes over place 1 and finds place 3, whose time is 3.
    EXPECT_EQ(place(open("g1")), 1);
    EXPECT_EQ(li->dbcache[1].refcnt, 1);
    EXPECT_EQ(std::string(li->dbcache[1].name), dir + "/g1.dbb");
    EXPECT_EQ(place(open("g2")), 3);
}

TEST_F(DbCacheTest, AllTimesZeroTakesTheLowestIdlePlace)
{
    fill();
    ldbm_cache_release(be, &li->dbcache[6]);
    EXPECT_EQ(place(open("g")), 6);
    for (int i = 0; i < LDBM_CACHE_PLACES; i++)
        ldbm_cache_release(be, &li->dbcache[i]);
    // All ten places are idle with time 0. The search replaces its choice only for a strictly
    // smaller time, so place 0 is kept and f0 is closed to make room.
    EXPECT_EQ(place(open("h")), 0);
    // This is a hit by name: g still sits in place 6 although nobody held it.
    EXPECT_EQ(place(open("g")), 6);
    // A file whose place was taken is opened anew when asked for again.
    EXPECT_EQ(place(open("f0")), 1);
}

TEST_F(DbCacheTest, FailedOpenLeavesThePlaceFree)
{
    debug_level = 4;
    ASSERT_EQ(place(open("a")), 0);
    // Without O_CREAT the open fails with errno 2. A place gets its name only after a successful
    // open, so place 1 stays free and "b" takes it below.
    EXPECT_EQ(open("missing", O_RDWR), nullptr);
    EXPECT_EQ(li->dbcache[1].name, nullptr);
    EXPECT_EQ(li->dbcache[1].handle, nullptr);
    EXPECT_NE(read_file(trace).find("<= ldbm_cache_open NULL \"" + dir +
                                    "/missing.dbb\" errno 2 reason \"No such file or directory\")\n"),
              std::string::npos);
    EXPECT_EQ(place(open("b")), 1);
}

TEST_F(DbCacheTest, RefusesNamesOutsideTheDirectory)
{
    const char *names[] = {"../x", "a/b", "a\\b", "/etc/passwd"};
    for (const char *n : names) {
        EXPECT_EQ(open(n), nullptr) << n;
    }
    std::string longname(255, 'x');
    EXPECT_EQ(open(longname.c_str()), nullptr);
    // The longest path accepted is 255 characters.
    std::string fits(255 - dir.size() - 1 - 4, 'y');
    // The directory, one slash, the name and the four characters of ".dbb" add up to exactly 255;
    // only a longer path is refused.
    EXPECT_NE(open(fits.c_str()), nullptr);
    // The name that fits took place 0. The refused ones returned before the search for a place, so
    // the others are untouched.
    for (int i = 1; i < LDBM_CACHE_PLACES; i++)
        EXPECT_EQ(li->dbcache[i].name, nullptr);
    // The refusals are traced whatever the debug level, which is 0 here.
    std::string log = read_file(trace);
    EXPECT_NE(log.find("<= ldbm_cache_open NULL \"../x.dbb\" file name holds a path separator\n"),
              std::string::npos);
    EXPECT_NE(log.find("path longer than 255 characters"), std::string::npos);
}

TEST_F(DbCacheTest, WaitsUntilAPlaceBecomesIdle)
{
    debug_level = 0x100;
    fill();
    open("f4");  // place 4 now held twice
    std::atomic<pid_t> tid{0};
    // An open that returned gives -1 or a place from 0 to 9, so -2 can only mean that the opener
    // has not come back yet.
    std::atomic<int> got{-2};
    std::thread opener([&] {
        // The thread id is published before the open, so that the main thread can watch this
        // thread go to sleep.
        tid = current_thread_id();
        got = place(open("late"));
    });
    while (tid == 0)
        thread_yield();
    auto done = [&] { return got != -2; };
    EXPECT_TRUE(wait_blocked_or(tid, done));
    // The wait also ends when the opener is done; this check tells the two outcomes apart.
    EXPECT_EQ(got, -2);
    // Leaves a reference: no signal, the opener sleeps on.
    ldbm_cache_release(be, &li->dbcache[4]);
    EXPECT_TRUE(wait_blocked_or(tid, done));
    EXPECT_EQ(got, -2);
    // The count goes from 1 to 0, which signals the event. The opener wakes, finds place 4 idle,
    // closes f4 and opens its own file there.
    ldbm_cache_release(be, &li->dbcache[4]);
    opener.join();
    EXPECT_EQ(got, 4);
    EXPECT_NE(read_file(trace).find("ldbm_cache_open no unused db to close - waiting\n"),
              std::string::npos);
}

// What a second handle on the file reads under key: the data, or "" when
// the file holds no such record (or cannot be opened).
std::string on_disk(const std::string &path, const char *key)
{
    // This handle bypasses the cache, so it sees only what has reached the file, not what the
    // cached handle still keeps in memory.
    DbHandle h = ldbm_file_open(path.c_str(), O_RDONLY, 0600, 100000);
    if (h == nullptr)
        return "";
    Datum d = ldbm_lookup(h, text(key));
    std::string got = d.data != nullptr ? std::string((const char *)d.data) : "";
    ldbm_datum_release(h, d);
    ldbm_file_close(h);
    return got;
}

TEST_F(DbCacheTest, BulkPutIsSyncedUnlessTheDatabaseDefersItsSyncs)
{
    CachedDb *c = open("bulk");
    ASSERT_EQ(ldbm_cache_put(be, c, text("k1"), text("v1"), 0), 0);
    EXPECT_EQ(on_disk(dir + "/bulk.dbb", "k1"), "v1");
    li->defer_syncs = 1;
    ASSERT_EQ(ldbm_cache_put(be, c, text("k2"), text("v2"), 0), 0);
    // With defer_syncs set the put goes through ldbm_put, and the record stays in the handle's
    // memory until the sync below writes it out.
    EXPECT_EQ(on_disk(dir + "/bulk.dbb", "k2"), "");
    EXPECT_EQ(ldbm_cache_sync_all(be), 0);
    EXPECT_EQ(on_disk(dir + "/bulk.dbb", "k2"), "v2");
    // The key exists already, so LDBM_INSERT reports 1 and not 0, in deferred mode too.
    EXPECT_EQ(ldbm_cache_put(be, c, text("k2"), text("v3"), LDBM_INSERT), 1);
    ldbm_cache_release(be, c);
}

TEST_F(DbCacheTest, PlaceIsReadyForAnOpenFileOrAFreeOrIdlePlace)
{
    EXPECT_EQ(ldbm_cache_place_ready(be, "late", ".dbb"), 1);
    fill();
    EXPECT_EQ(ldbm_cache_place_ready(be, "late", ".dbb"), 0);
    EXPECT_EQ(ldbm_cache_place_ready(be, "f3", ".dbb"), 1);
    EXPECT_EQ(ldbm_cache_place_ready(be, "F3", ".dbb"), 0);
    // A path too long for the cache can match no open file, so with every place held the answer is
    // 0; once a place is idle it is 1, as for other names.
    EXPECT_EQ(ldbm_cache_place_ready(be, std::string(300, 'x').c_str(), ".dbb"), 0);
    ldbm_cache_release(be, &li->dbcache[5]);
    EXPECT_EQ(ldbm_cache_place_ready(be, "late", ".dbb"), 1);
    EXPECT_EQ(ldbm_cache_place_ready(be, std::string(300, 'x').c_str(), ".dbb"), 1);
}

TEST_F(DbCacheTest, StoppedWritesAreSyncedAndNoPutFollows)
{
    // The locks stay held for good: the stop runs in a child process.
    EXPECT_EXIT(
        {
            li->defer_syncs = 1;
            CachedDb *c = open("stop");
            ldbm_cache_put(be, c, text("before"), text("kept"), 0);
            ldbm_cache_stop_writes(be);
            if (on_disk(dir + "/stop.dbb", "before") != "kept")
                _exit(2);
            std::atomic<pid_t> tid{0};
            std::atomic<int> returned{0};
            std::thread writer([&] {
                tid = current_thread_id();
                // ldbm_cache_stop_writes still holds this place's lock, so the put blocks there,
                // before it reaches the check of writes_stopped. If it did return, the child would
                // exit with 3; 2 means that the earlier record was not synced.
                ldbm_cache_put(be, c, text("after"), text("lost"), 0);
                returned = 1;
            });
            writer.detach();
            while (tid == 0)
                thread_yield();
            bool blocked = wait_blocked_or(tid, [&] { return returned != 0; });
            _exit(blocked && returned == 0 && on_disk(dir + "/stop.dbb", "after") == "" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(DbCacheTest, CloseLeavesNothingOpen)
{
    int before = open_fds();
    // Level 5 combines 1, which gives the backend lines, with 4, which gives the flushing lines.
    debug_level = 5;
    CachedDb *a = open("a");
    CachedDb *b = open("b");
    ASSERT_EQ(cached_store(a, text("k"), text("v"), LDBM_REPLACE), 0);
    // b is now idle but still open, while a is held once: the close must handle both, and it
    // lowers a count only when it is above 0.
    ldbm_cache_release(be, b);
    EXPECT_GT(open_fds(), before);
    // The trace is started afresh, so that the exact comparison below sees only the lines of the
    // close and not those of the opens.
    trace_init(trace.c_str());
    EXPECT_EQ(ldbm_backend_close(be), 0);
    EXPECT_EQ(be->private_data, nullptr);
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(read_file(trace), "ldbm backend syncing\n"
                                "ldbm flushing db (" + dir + "/a.dbb)\n"
                                "ldbm flushing db (" + dir + "/b.dbb)\n"
                                "ldbm backend done syncing\n");
    ASSERT_TRUE(db_tools_present()) << DB_TOOLS_MISSING;
    EXPECT_TRUE(db_verify(dir + "/a.dbb"));
    EXPECT_TRUE(db_verify(dir + "/b.dbb"));
}

TEST_F(DbCacheTest, CloseOfAnEmptyCacheWritesItsTwoLines)
{
    debug_level = 1;
    EXPECT_EQ(ldbm_backend_close(be), 0);
    EXPECT_EQ(read_file(trace), "ldbm backend syncing\nldbm backend done syncing\n");
}

TEST_F(DbCacheTest, CloseReportsAFailedSyncOrClose)
{
    struct Case {
        int fail_sync, fail_close;
    } cases[] = {{1, 0}, {0, 1}};
    for (const Case &c : cases) {
        Backend *fb = test_backend(dir);
        LdbmInfo *fl = test_info(fb);
        // The place is filled by hand as a successful open would leave it. The name must come from
        // the heap because closing the place frees it, and one reference lets the close bring the
        // count to 0.
        fl->dbcache[0].handle = fake_open();
        fl->dbcache[0].refcnt = 1;
        fl->dbcache[0].name = strdup("fake.dbb");
        fake_of(fl->dbcache[0].handle)->fail_sync = c.fail_sync;
        fake_of(fl->dbcache[0].handle)->fail_close = c.fail_close;
        trace_init(trace.c_str());
        EXPECT_EQ(ldbm_backend_close(fb), -1);
        // A failure does not stop the close: the LdbmInfo is released and private_data cleared all
        // the same.
        EXPECT_EQ(fb->private_data, nullptr);
        std::string log = read_file(trace);
        EXPECT_NE(log.find(c.fail_sync ? "ldbm flushing db (fake.dbb) failed"
                                       : "ldbm close of db (fake.dbb) failed"),
                  std::string::npos)
            << log;
        free(fb);
    }
}

// A file closed to make room for another and whose close failed is no
// longer in the cache, but the database close still reports it.
TEST_F(DbCacheTest, FailedCloseOfAReusedPlaceReachesTheClose)
{
    fill();
    // The real file is closed first, since its handle is about to be overwritten by the fake one.
    ASSERT_EQ(ldbm_file_close(li->dbcache[0].handle), 0);
    li->dbcache[0].handle = fake_open();
    fake_of(li->dbcache[0].handle)->fail_close = 1;
    ldbm_cache_release(be, &li->dbcache[0]);
    // The failed close only sets close_failed; the open of g goes on and succeeds in the same
    // place.
    EXPECT_EQ(place(open("g")), 0);
    EXPECT_NE(read_file(trace).find("ldbm close of db (" + dir + "/f0.dbb) failed"),
              std::string::npos);
    for (int i = 0; i < LDBM_CACHE_PLACES; i++)
        ldbm_cache_release(be, &li->dbcache[i]);
    // The files now in the cache are real ones that sync and close normally, so the -1 comes from
    // the remembered close_failed alone.
    EXPECT_EQ(ldbm_backend_close(be), -1);
}

TEST_F(DbCacheTest, DiscardClosesOnLastReference)
{
    CachedDb *a = open("a");
    open("a");
    ldbm_cache_discard(be, a);
    EXPECT_EQ(a->refcnt, 1);
    EXPECT_NE(a->name, nullptr);
    ldbm_cache_discard(be, a);
    // a points to a place in the LdbmInfo, not to memory of its own, so it can still be read after
    // its file is closed.
    EXPECT_EQ(a->name, nullptr);
    EXPECT_EQ(a->handle, nullptr);
}

}  // namespace
