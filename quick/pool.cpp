// Worker pool: one queue of ready jobs under one lock. A chain keeps its
// pending jobs apart and hands the next one to the queue only when the one
// before it has finished.
#include "quick/pool.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

enum { MAX_THREADS = 256 };

// The chains a joined job waits for, each with the count of its jobs done
// that it waits to see.
typedef std::vector<std::pair<QuickChain *, long>> Join;

// A job on its way: copied as it moves from queue to queue, under the pool lock.
typedef struct Pending {
    QuickJob job;
    void *arg;
    QuickChain *chain;            // null: a job of no chain
    int first;                    // goes to the front of the queue
    Join *join;                   // null, or what it waits for (freed once it is queued)
} Pending;

// Every field but `pool` and `urgent` (set when it is made) is read and
// written under its pool's lock, by the pushing thread and the workers.
struct QuickChain {
    QuickPool *pool;
    std::deque<Pending> waiting;  // pushed, not yet handed to the queue
    int busy;                     // a job of the chain is queued or running
    int urgent;                   // its jobs go to the front of the queue
    long pushed, done;            // jobs pushed and finished so far
};

// `lock` guards every other field; `threads` is written by the thread that
// starts and stops the pool, before the workers start and after they end.
struct QuickPool {
    std::mutex lock;
    std::condition_variable work;     // a job was queued, or the pool stops
    std::condition_variable idle;     // a job finished
    std::deque<Pending> ready;        // jobs any worker may take, in order
    std::vector<std::thread *> threads;
    std::vector<QuickChain *> chains; // freed with the pool
    std::vector<QuickChain *> joining;  // chains whose next job waits for other chains
    int running;                      // jobs being run
    int stopping;                     // the workers end once `ready` is empty
};

static bool joined(const Join *j)
{
    if (j != nullptr)
        for (const auto &w : *j)
            if (w.first->done < w.second)
                return false;
    return true;
}

// Hands the job whose turn on its chain has come to the queue, unless it
// waits for other chains (the chain then stays busy and waits in `joining`).
static void dispatch(QuickPool *p, const Pending &j)
{
    if (!joined(j.join)) {
        p->joining.push_back(j.chain);
        j.chain->waiting.push_front(j);
        return;
    }
    Pending ready = j;
    delete ready.join;
    ready.join = nullptr;
    if (ready.first)
        p->ready.push_front(ready);
    else
        p->ready.push_back(ready);
    p->work.notify_one();
}

// After a job of a chain ended: the joined jobs whose chains are all done
// go to the queue.
static void dispatch_joined(QuickPool *p)
{
    for (size_t i = 0; i < p->joining.size();) {
        QuickChain *c = p->joining[i];
        if (!joined(c->waiting.front().join)) {
            i++;
            continue;
        }
        p->joining.erase(p->joining.begin() + (long)i);
        Pending j = c->waiting.front();
        c->waiting.pop_front();
        dispatch(p, j);
    }
}

static void worker(QuickPool *p)
{
    std::unique_lock<std::mutex> hold(p->lock);
    for (;;) {
        while (p->ready.empty() && !p->stopping)
            p->work.wait(hold);
        if (p->ready.empty())
            return;
        Pending job = p->ready.front();
        p->ready.pop_front();
        p->running++;
        hold.unlock();
        job.job(job.arg);
        hold.lock();
        p->running--;
        QuickChain *c = job.chain;
        if (c != nullptr) {
            c->done++;
            if (c->waiting.empty()) {
                c->busy = 0;
            } else {
                Pending next = c->waiting.front();
                c->waiting.pop_front();
                dispatch(p, next);
            }
            if (!p->joining.empty())
                dispatch_joined(p);
        }
        p->idle.notify_all();
    }
}

int (*quick_pool_test_start_fails)(int index);

QuickPool *quick_pool_start(int n)
{
    if (n < 1)
        n = 1;
    if (n > MAX_THREADS)
        n = MAX_THREADS;
    QuickPool *p = new QuickPool();
    p->running = 0;
    p->stopping = 0;
    p->threads.reserve((size_t)n);
    for (int i = 0; i < n; i++) {
        // The work is the same on fewer threads: a thread that cannot be had
        // is done without, as long as one runs.
        try {
            if (quick_pool_test_start_fails != nullptr && quick_pool_test_start_fails(i))
                throw std::system_error(EAGAIN, std::generic_category());
            p->threads.push_back(new std::thread(worker, p));
        } catch (const std::system_error &e) {
            if (i > 0)
                break;
            fflush(stdout);
            fprintf(stderr, "dbforge: cannot start a worker thread (%s)\n", e.what());
            exit(1);
        }
    }
    return p;
}

void quick_pool_submit(QuickPool *p, QuickJob job, void *arg)
{
    std::lock_guard<std::mutex> hold(p->lock);
    p->ready.push_back({job, arg, nullptr, 0, nullptr});
    p->work.notify_one();
}

size_t quick_pool_backlog(QuickPool *p)
{
    std::lock_guard<std::mutex> hold(p->lock);
    return p->ready.size();
}

void quick_pool_submit_first(QuickPool *p, QuickJob job, void *arg)
{
    std::lock_guard<std::mutex> hold(p->lock);
    p->ready.push_front({job, arg, nullptr, 1, nullptr});
    p->work.notify_one();
}

enum {
    SIDE_QUEUED = 0,
    SIDE_RUNNING = 1,
    SIDE_DONE = 2,
};

// Shared by the caller and the pool's turn under `lock`; the last of the
// two to let go frees it.
struct QuickSideJob {
    QuickJob job;
    void *arg;
    std::mutex lock;
    std::condition_variable done;
    int state;                    // SIDE_*
    int holders;
};

static void side_let_go(QuickSideJob *s, std::unique_lock<std::mutex> &hold)
{
    bool last = --s->holders == 0;
    hold.unlock();
    if (last)
        delete s;
}

// Runs the job unless a thread has taken it already (under the lock, given
// up while it runs).
static void side_run_if_queued(QuickSideJob *s, std::unique_lock<std::mutex> &hold)
{
    if (s->state != SIDE_QUEUED)
        return;
    s->state = SIDE_RUNNING;
    hold.unlock();
    s->job(s->arg);
    hold.lock();
    s->state = SIDE_DONE;
    s->done.notify_all();
}

static void side_turn(void *arg)
{
    QuickSideJob *s = (QuickSideJob *)arg;
    std::unique_lock<std::mutex> hold(s->lock);
    side_run_if_queued(s, hold);
    side_let_go(s, hold);
}

QuickSideJob *quick_side_job_start(QuickPool *p, QuickJob job, void *arg)
{
    QuickSideJob *s = new QuickSideJob();
    s->job = job;
    s->arg = arg;
    s->state = SIDE_QUEUED;
    s->holders = p != nullptr ? 2 : 1;
    if (p != nullptr)
        quick_pool_submit_first(p, side_turn, s);
    return s;
}

void quick_side_job_finish(QuickSideJob *s)
{
    std::unique_lock<std::mutex> hold(s->lock);
    side_run_if_queued(s, hold);
    while (s->state == SIDE_RUNNING)
        s->done.wait(hold);
    side_let_go(s, hold);
}

QuickChain *quick_chain_new(QuickPool *p, int urgent)
{
    QuickChain *c = new QuickChain();
    c->pool = p;
    c->busy = 0;
    c->urgent = urgent;
    c->pushed = c->done = 0;
    std::lock_guard<std::mutex> hold(p->lock);
    p->chains.push_back(c);
    return c;
}

// Under the pool lock.
static void chain_push_locked(QuickChain *c, QuickJob job, void *arg, int first, Join *join)
{
    QuickPool *p = c->pool;
    c->pushed++;
    Pending j = {job, arg, c, first, join};
    if (c->busy) {
        c->waiting.push_back(j);
        return;
    }
    c->busy = 1;
    dispatch(p, j);
}

static void chain_push(QuickChain *c, QuickJob job, void *arg, int first)
{
    std::lock_guard<std::mutex> hold(c->pool->lock);
    chain_push_locked(c, job, arg, first, nullptr);
}

void quick_chain_push_joined(QuickChain *c, QuickChain *const *after, size_t n, QuickJob job,
                             void *arg, int first)
{
    std::lock_guard<std::mutex> hold(c->pool->lock);
    Join *join = new Join();
    for (size_t i = 0; i < n; i++)
        join->push_back({after[i], after[i]->pushed});
    chain_push_locked(c, job, arg, first || c->urgent, join);
}

void quick_chain_push(QuickChain *c, QuickJob job, void *arg)
{
    chain_push(c, job, arg, c->urgent);
}

void quick_chain_push_first(QuickChain *c, QuickJob job, void *arg)
{
    chain_push(c, job, arg, 1);
}

void quick_chain_wait(QuickChain *c)
{
    QuickPool *p = c->pool;
    std::unique_lock<std::mutex> hold(p->lock);
    long target = c->pushed;
    while (c->done < target)
        p->idle.wait(hold);
}

void quick_pool_wait(QuickPool *p)
{
    std::unique_lock<std::mutex> hold(p->lock);
    while (!p->ready.empty() || p->running > 0)
        p->idle.wait(hold);
}

void quick_pool_stop(QuickPool *p)
{
    quick_pool_wait(p);
    {
        std::lock_guard<std::mutex> hold(p->lock);
        p->stopping = 1;
        p->work.notify_all();
    }
    for (std::thread *t : p->threads) {
        t->join();
        delete t;
    }
    for (QuickChain *c : p->chains)
        delete c;
    delete p;
}
