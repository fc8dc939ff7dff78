// The library's replaceable system calls: writes are counted when they fail,
// and its wait for a free cache page ends the program once a write failed,
// since no page can be freed by waiting then.
#include "store/write_guard.h"

#include <db.h>
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "support/fatal.h"

static std::atomic<long> failures;
static std::atomic<int> first_error;
static std::atomic<int> installed;

static void note_failure(ssize_t written, size_t size)
{
    if (written >= 0 && (size_t)written == size)
        return;
    int err = written < 0 ? errno : ENOSPC;
    int none = 0;
    first_error.compare_exchange_strong(none, err);
    failures.fetch_add(1);
    if (written < 0)
        errno = err;
}

static ssize_t guarded_pwrite(int fd, const void *buf, size_t size, off_t offset)
{
    ssize_t n = pwrite(fd, buf, size, offset);
    note_failure(n, size);
    return n;
}

static ssize_t guarded_write(int fd, const void *buf, size_t size)
{
    ssize_t n = write(fd, buf, size);
    note_failure(n, size);
    return n;
}

// The library waits here when it finds no page to reuse. After a failed
// write no page will come free: the load cannot be completed. The worker
// that waits holds the locks of its file, which the exit handlers would take:
// the program ends at once, writing through stdio nothing that may be locked.
static int guarded_yield(u_long secs, u_long usecs)
{
    if (failures.load() > 0) {
        char text[256];
        int n = snprintf(text, sizeof text,
                         "%s: a database file could not be written: %s\n", fatal_program,
                         strerror(first_error.load()));
        if (n > 0)
            (void)!write(2, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
        _exit(1);
    }
    if (secs == 0 && usecs == 0) {
        sched_yield();
        return 0;
    }
    struct timespec t;
    t.tv_sec = (time_t)(secs + usecs / 1000000);
    t.tv_nsec = (long)(usecs % 1000000) * 1000;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    return 0;
}

void ldbm_write_guard_install(void)
{
    if (installed.exchange(1) != 0)
        return;
    db_env_set_func_pwrite(guarded_pwrite);
    db_env_set_func_write(guarded_write);
    db_env_set_func_yield(guarded_yield);
}

long ldbm_write_failures(void)
{
    return failures.load();
}
