// The worker threads of quick mode (-j N): jobs run on N threads; a chain
// runs its jobs one at a time in the order they were pushed, which is how
// every file and every list table is kept in the hands of one thread.
#pragma once

#include <cstddef>

typedef void (*QuickJob)(void *arg);

typedef struct QuickPool QuickPool;
typedef struct QuickChain QuickChain;
typedef struct QuickSideJob QuickSideJob;

/* API */
// Starts n worker threads (at least 1); when the system refuses a thread,
// the pool works with those started, and with none it prints why and exits 1.
QuickPool *quick_pool_start(int n);
// Test hook: when set, the start of worker `index` fails as the system's
// refusal would whenever it returns nonzero.
extern int (*quick_pool_test_start_fails)(int index);
// Runs job(arg) on some worker.
void quick_pool_submit(QuickPool *p, QuickJob job, void *arg);
// Number of jobs queued and not yet started.
size_t quick_pool_backlog(QuickPool *p);
// Queues a job ahead of every job waiting (somebody waits for it).
void quick_pool_submit_first(QuickPool *p, QuickJob job, void *arg);
// A new chain of the pool; the jobs of an urgent chain go before every job
// already waiting (it holds what the main thread waits for).
QuickChain *quick_chain_new(QuickPool *p, int urgent);
// Runs job(arg) after every job pushed to the chain before it.
void quick_chain_push(QuickChain *c, QuickJob job, void *arg);
// quick_chain_push of a job that goes to the front of the queue when its
// turn comes, whatever the chain.
void quick_chain_push_first(QuickChain *c, QuickJob job, void *arg);
// quick_chain_push (first: quick_chain_push_first) of a job that also
// waits, once its turn on c has come, until every job pushed so far to the
// n chains of `after` has run (no worker waits meanwhile).
void quick_chain_push_joined(QuickChain *c, QuickChain *const *after, size_t n, QuickJob job,
                             void *arg, int first);
// Waits until every job pushed to the chain so far has run.
void quick_chain_wait(QuickChain *c);
// A job some worker may run for the caller meanwhile (queued ahead of the
// jobs waiting); quick_side_job_finish runs it on the caller's thread when no
// worker has taken it yet, so that waiting for it never waits for a worker.
// Without a pool it runs at the finish.
QuickSideJob *quick_side_job_start(QuickPool *p, QuickJob job, void *arg);
// Returns once the job has run, and frees s.
void quick_side_job_finish(QuickSideJob *s);
// Waits until no job is queued or running.
void quick_pool_wait(QuickPool *p);
// Waits for the pool to be idle, ends the threads and frees the pool and
// its chains.
void quick_pool_stop(QuickPool *p);
