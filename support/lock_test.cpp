// Locks and events: the kept auto-reset signal, the mutex held again after a
// wait, null handles, and a second creation of the global lock set.
#include "support/lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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

    // The next wait blocks until the next signal.
    std::atomic<int> woke{0};
    std::thread waiter([&] {
        mutex_lock(&m);
        event_wait(&e, &m);
        woke = 1;
        woke = mutex_unlock(&m) == 0 ? 2 : 3;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(woke.load(), 0);
    // The waiter released m while it waits.
    ASSERT_EQ(mutex_lock(&m), 0);
    EXPECT_EQ(event_signal(&e), 0);
    EXPECT_EQ(mutex_unlock(&m), 0);
    waiter.join();
    EXPECT_EQ(woke.load(), 2);

    EXPECT_EQ(event_destroy(&e), 0);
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
    EXPECT_EQ(current_time, 0);
}

}  // namespace
