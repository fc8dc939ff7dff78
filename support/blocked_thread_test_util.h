// Test helpers for waits: whether another thread of this process sleeps in
// the kernel, so that a test knows a waiter has reached its wait without
// guessing a delay. A thread that is woken is marked runnable before the
// waking call returns, so a waiter seen asleep after a signal or an unlock
// has not been woken by it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Longest wait for a thread to block before the test gives up on it.
static const int BLOCK_WAIT_SECONDS = 10;

/* API */
// Kernel id of the calling thread.
static inline pid_t current_thread_id(void)
{
    return gettid();
}

// Whether thread tid of this process is asleep ("S" in its stat line); false
// when it has ended.
static inline bool thread_is_blocked(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char line[512];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    // The state follows the command name, which may hold spaces and parentheses.
    const char *close = strrchr(line, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'S';
}

// Yields until thread tid is asleep or done() holds; true then, false after
// BLOCK_WAIT_SECONDS without either.
static inline bool wait_blocked_or(pid_t tid, const std::function<bool()> &done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(BLOCK_WAIT_SECONDS);
    while (!done() && !thread_is_blocked(tid)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sched_yield();
    }
    return true;
}
