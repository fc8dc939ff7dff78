// Locks and events: mutual exclusion, the kept auto-reset signal, the mutex
// held again after a wait, null handles, and a second creation of the global
// lock set.
#include "support/lock.h"
#include "support/blocked_thread_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(Lock, KeptSignalIsConsumedByOneWait) {
    Mutex m;
    Event e;
    ASSERT_EQ(mutex_create(&m, 0), 0);
    ASSERT_EQ(event_create(&e, 0), 0);

    // Two signals while nobody waits count as one.
    EXPECT_EQ(event_signal(&e), 0);
    EXPECT_EQ(event_signal(&e), 0);
    ASSERT_EQ(mutex_lock(&m), 0);
    EXPECT_EQ(event_wait(&e, &m), 0);  // returns at once
    EXPECT_EQ(mutex_unlock(&m), 0);    // and m is ours again

    // The next wait sleeps until the next signal, and gives m up meanwhile.
    std::atomic<pid_t> tid{0};
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        tid = current_thread_id();
        mutex_lock(&m);
        event_wait(&e, &m);
        woke = 1;
        woke = mutex_unlock(&m) == 0 ? 2 : 3;
    });
    while (tid == 0)
        thread_yield();
    EXPECT_TRUE(wait_blocked_or(tid, [&] { return woke != 0; }));
    EXPECT_EQ(woke.load(), 0);
    EXPECT_EQ(pthread_mutex_trylock(m.handle), 0);
    EXPECT_EQ(event_signal(&e), 0);
    EXPECT_EQ(mutex_unlock(&m), 0);
    waiter.join();
    EXPECT_EQ(woke.load(), 2);

    EXPECT_EQ(event_destroy(&e), 0);
    EXPECT_EQ(mutex_destroy(&m), 0);
}

// Threads taking m in turn never overlap: each sees the flag down as it
// enters, and no increment of the unguarded counter is lost.
static void expect_mutual_exclusion(Mutex *m) {
    const int threads = 4, rounds = 20000;
    std::atomic<bool> inside{false};
    std::atomic<int> overlaps{0};
    long counter = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                mutex_lock(m);
                if (inside.exchange(true))
                    overlaps++;
                counter++;
                inside = false;
                mutex_unlock(m);
            }
        });
    for (std::thread &w : workers)
        w.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, (long)threads * rounds);
}

TEST(Lock, MutexLetsOneThreadInAtATime) {
    Mutex m;
    ASSERT_EQ(mutex_create(&m, 0), 0);
    expect_mutual_exclusion(&m);
    EXPECT_EQ(mutex_destroy(&m), 0);
}

TEST(Lock, MisuseAndNullHandlesReportFailure) {
    Mutex m;
    ASSERT_EQ(mutex_create(&m, 0), 0);
    EXPECT_EQ(mutex_unlock(&m), 1);  // not owned
    EXPECT_EQ(mutex_destroy(&m), 0);

    Mutex none = {nullptr};
    Event no_event = {nullptr};
    EXPECT_EQ(mutex_lock(&none), 1);
    EXPECT_EQ(mutex_unlock(&none), 1);
    EXPECT_EQ(mutex_destroy(&none), 1);
    EXPECT_EQ(event_signal(&no_event), 1);
    EXPECT_EQ(event_destroy(&no_event), 1);
    EXPECT_EQ(event_wait(&no_event, &none), 0);
    thread_yield();
    thread_notify(1, 2);
}

TEST(Lock, GlobalLocksCanBeCreatedAgain) {
    Mutex *all[] = {&active_ops_lock, &connection_lock, &current_time_lock, &entry_text_lock,
                    &send_stats_lock, &pattern_lock, &access_rights_lock};
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(global_locks_create(), 0);
        for (Mutex *m : all) {
            EXPECT_EQ(mutex_lock(m), 0);
            EXPECT_EQ(mutex_unlock(m), 0);
        }
    }
    // The handles made again still exclude.
    for (Mutex *m : all)
        expect_mutual_exclusion(m);
    EXPECT_EQ(current_time, 0);
}

}  // namespace
