// Quick mode's conductor: the load state, the worker pool, the memory
// budget, and the exit handler that syncs every open file of the database
// however the program ends (the files are not synced store by store).
#include "quick/quick.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <algorithm>

#include "config/backend.h"
#include "quick/load.h"
#include "quick/passes.h"
#include "quick/write.h"
#include "store/dbcache.h"
#include "store/writeback.h"
#include "support/trace.h"

enum {
    MIN_BUDGET = 64 << 10,
    // Blocks from this size are mapped apart and go back to the system when
    // freed; the heaps give back what is free at their top beyond the trim
    // threshold, and no more heaps than worker threads by default, so that
    // memory one thread frees is what the next one takes. (Batches and
    // chunks come from the heaps: mapping each anew costs more time.)
    MMAP_THRESHOLD = 8 << 20,
    TRIM_THRESHOLD = 4 << 20,
    TOP_PAD = 1 << 20,
    ARENAS = 8,
    GROUP_SHARE = 256,            // of the budget, for the noted insertions of one type
    GROUP_ITEMS_MIN = 16 << 10,
    GROUP_ITEMS_MAX = 128 << 10,
    DN_SHARE = 4,                 // of the list budget, for the DNs before they spill
    // What the lists leave to the rest: the batches in flight (each its
    // text, the parsed copy, its values and DNs), then the groups, the
    // spool's buffers, the writings' work, one share; and the library's
    // cache of every file open at once, with its own bookkeeping.
    FLOW_SHARE = 16,
    BATCH_COST = 3 << 20,
    FLOW_MIN = 2,
    WORK_SHARE = 8,
    SPOOL_HOLD_SHARE = 16,        // of the budget (within the work's share): texts stored at once
    CACHE_PERCENT = 125,
    LISTS_MIN_SHARE = 4,          // the lists keep at least this share of the budget
};

// The load of this run, for the exit handler. Never freed, and kept
// reachable: a fatal exit may come while workers still use it.
static QuickLoad *running_load;

// Whatever stops the program after this point: the files keep what was
// stored before it.
static void sync_at_exit(void)
{
    if (running_load != nullptr)
        ldbm_cache_stop_writes(running_load->be);
}

size_t quick_parse_budget(const char *text)
{
    char *end;
    unsigned long long v = strtoull(text, &end, 10);
    if (end == text)
        return 0;
    unsigned long long unit = 1;
    switch (*end) {
    case 'k': case 'K': unit = 1ull << 10; end++; break;
    case 'm': case 'M': unit = 1ull << 20; end++; break;
    case 'g': case 'G': unit = 1ull << 30; end++; break;
    }
    if (*end != '\0' || v == 0 || v > (~0ull >> 2) / unit)
        return 0;
    return (size_t)(v * unit);
}

size_t quick_budget_from_environment(void)
{
    size_t budget = (size_t)QUICK_DEFAULT_BUDGET_MB << 20;
    const char *text = getenv(QUICK_MEMORY_VARIABLE);
    if (text == nullptr)
        return budget;
    size_t b = quick_parse_budget(text);
    if (b == 0) {
        fflush(stdout);
        fprintf(stderr, "dbforge: %s=%s is not a size such as 64M or 1G; using %dM\n",
                QUICK_MEMORY_VARIABLE, text, QUICK_DEFAULT_BUDGET_MB);
        return budget;
    }
    return b < (size_t)MIN_BUDGET ? (size_t)MIN_BUDGET : b;
}

size_t quick_group_items(size_t budget)
{
    // The insertions noted ahead of the tables take a small share of the budget.
    return std::min<size_t>(GROUP_ITEMS_MAX,
                            std::max<size_t>(GROUP_ITEMS_MIN,
                                             budget / GROUP_SHARE / sizeof(QuickGroupItem)));
}

void quick_memory_plan(QuickLoad *load, size_t whole)
{
    size_t flow = whole / FLOW_SHARE;
    load->flow_batches = (int)std::max<size_t>(FLOW_MIN, flow / BATCH_COST);
    size_t caches = (size_t)LDBM_CACHE_PLACES *
                    (size_t)std::max(load->li->dbcachesize, 0) / 100 * CACHE_PERCENT;
    size_t rest = (size_t)load->flow_batches * BATCH_COST + whole / WORK_SHARE + caches;
    size_t lists = whole > rest ? whole - rest : 0;
    load->budget = std::max(lists, whole / LISTS_MIN_SHARE);
    load->group_items = quick_group_items(load->budget);
    load->spool.hold_limit = whole / SPOOL_HOLD_SHARE;
    mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    mallopt(M_TOP_PAD, TOP_PAD);
    mallopt(M_ARENA_MAX, ARENAS);
}

void quick_memory_trim(void)
{
    // Workers trim after their spills. The allocator's first setup, which a
    // trim does where nothing has allocated through it yet (an interposed
    // allocator), is not safe against a second thread: one at a time.
    static std::mutex trimming;
    std::lock_guard<std::mutex> hold(trimming);
    malloc_trim(0);
}

void quick_passes(Backend *be, const QuickLoaderOps *ops, int jobs,
                  std::unordered_set<std::string> *written)
{
    QuickLoad *load = new QuickLoad();
    load->be = be;
    load->li = (LdbmInfo *)be->private_data;
    load->ops = ops;
    load->jobs = jobs;
    // With debug bits set every pass reads the input itself, so that the
    // traces of its parsing come out as often as without -q.
    load->gather = debug_level == 0;
    quick_memory_plan(load, quick_budget_from_environment());
    // The gathering of a type is spread over parts on as many chains, up to
    // QUICK_TYPE_PARTS, as the biggest types would otherwise bound it.
    load->type_parts = load->gather ? std::min(jobs, (int)QUICK_TYPE_PARTS) : 1;
    load->pool = quick_pool_start(jobs);
    load->entry_chain = quick_chain_new(load->pool, 1);
    load->dn_chain = quick_chain_new(load->pool, 1);
    load->children_chain = quick_chain_new(load->pool, 1);
    load->spool.fd = -1;
    load->defer_fd = -1;
    quick_dns_init(&load->dns);
    // Replayed from what the read gathered, the DN pass can take its flags
    // from runs on disk.
    if (load->gather)
        quick_dns_limit(&load->dns, load->li->directory, load->budget / DN_SHARE,
                        &load->memory_used);

    // Every file is synced once, at the close, and at any exit before it.
    load->li->defer_syncs = 1;
    running_load = load;
    atexit(sync_at_exit);

    quick_entry_pass(load);
    quick_dn_pass(load);
    ops->reopen_input();
    quick_index_passes(load, written);
    quick_pool_stop(load->pool);
    quick_index_failures_report(load);
    ldbm_writeback_wait();

    load->pool = nullptr;
    quick_dns_free(&load->dns);
}
