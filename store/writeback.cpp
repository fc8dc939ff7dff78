// The writeback thread: made on the first request, it takes descriptor
// copies from a queue, asks the system to write each file out and closes
// the copy. Made once and never freed: the thread may still wait on it at
// exit. Without a thread to be had, the caller asks the system itself.
#include "store/writeback.h"

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

typedef struct Writeback {
    std::mutex lock;
    std::condition_variable moved;  // a request came or was carried out
    std::deque<int> queue;          // descriptor copies, under lock
    int busy;                       // under lock: a request is being carried out
} Writeback;

// Written once, under the call_once below; read after it.
static Writeback *writeback;

static void write_out(int fd)
{
    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    close(fd);
}

static void writeback_loop(Writeback *w)
{
    std::unique_lock<std::mutex> hold(w->lock);
    for (;;) {
        while (w->queue.empty())
            w->moved.wait(hold);
        int fd = w->queue.front();
        w->queue.pop_front();
        w->busy = 1;
        hold.unlock();
        write_out(fd);
        hold.lock();
        w->busy = 0;
        w->moved.notify_all();
    }
}

void ldbm_cache_writeback(CachedDb *db)
{
    // After the exit handler's sync the place lock stays held: this waits
    // for the end of the process.
    mutex_lock(&db->lock);
    int fd = db->handle != nullptr ? db->handle->fd(db->handle) : -1;
    int copy = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    mutex_unlock(&db->lock);
    if (copy < 0)
        return;
    static std::once_flag thread_made;
    std::call_once(thread_made, [] {
        Writeback *w = new Writeback();
        w->busy = 0;
        try {
            std::thread(writeback_loop, w).detach();
            writeback = w;
        } catch (const std::system_error &) {
            delete w;  // no thread to be had: the caller asks itself
        }
    });
    if (writeback == nullptr) {
        write_out(copy);
        return;
    }
    std::lock_guard<std::mutex> hold(writeback->lock);
    writeback->queue.push_back(copy);
    writeback->moved.notify_all();
}

void ldbm_writeback_wait(void)
{
    if (writeback == nullptr)
        return;
    std::unique_lock<std::mutex> hold(writeback->lock);
    while (!writeback->queue.empty() || writeback->busy)
        writeback->moved.wait(hold);
}
