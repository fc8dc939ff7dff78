// Quick mode's own pieces: the budget setting and its shares, the worker pool when the
// system refuses threads, and the gathered lists, which must come back the
// same (ids and the timing of their 2047th and 4093rd insertions) whether a
// table kept them in memory or spilled them.
#include "quick/quick.h"
#include "quick/load.h"
#include "quick/pool.h"
#include "quick/dn_runs.h"
#include "quick/group.h"
#include "quick/runs.h"
#include "quick/sort.h"
#include "quick/table.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<int> jobs_run;

void count_job(void *) { jobs_run++; }

int refuse_after_two(int index) { return index >= 2; }
int refuse_every(int) { return 1; }

TEST(QuickPool, WorksOnTheThreadsTheSystemGives) {
    quick_pool_test_start_fails = refuse_after_two;
    QuickPool *p = quick_pool_start(6);
    quick_pool_test_start_fails = nullptr;
    QuickChain *c = quick_chain_new(p, 0);
    jobs_run = 0;
    for (int i = 0; i < 200; i++) {
        quick_pool_submit(p, count_job, nullptr);
        quick_chain_push(c, count_job, nullptr);
    }
    quick_chain_wait(c);
    quick_pool_stop(p);
    EXPECT_EQ(jobs_run.load(), 400);
}

std::mutex seen_lock;
std::vector<int> seen;

void note_job(void *arg) {
    std::lock_guard<std::mutex> hold(seen_lock);
    seen.push_back((int)(intptr_t)arg);
}

// A joined job runs after every job pushed before it to the chains it waits
// for, and the jobs of its own chain after it; on one worker too, which it
// must not hold while it waits.
TEST(QuickPool, JoinedJobRunsOnceTheOtherChainsAreDone) {
    for (int workers : {1, 4}) {
        seen.clear();
        QuickPool *p = quick_pool_start(workers);
        QuickChain *a = quick_chain_new(p, 0), *b = quick_chain_new(p, 0);
        QuickChain *c = quick_chain_new(p, 0);
        for (int i = 0; i < 100; i++) {
            quick_chain_push(a, note_job, (void *)1);
            quick_chain_push(b, note_job, (void *)2);
        }
        QuickChain *after[] = {a, b};
        quick_chain_push_joined(c, after, 2, note_job, (void *)3, workers == 1);
        quick_chain_push(c, note_job, (void *)4);
        quick_chain_push(a, note_job, (void *)5);
        quick_chain_wait(c);
        quick_chain_wait(a);
        quick_pool_stop(p);
        ASSERT_EQ(seen.size(), 203u) << workers;
        auto at = [&](int v) { return std::find(seen.begin(), seen.end(), v) - seen.begin(); };
        EXPECT_EQ(std::count(seen.begin(), seen.begin() + at(3), 1), 100) << workers;
        EXPECT_EQ(std::count(seen.begin(), seen.begin() + at(3), 2), 100) << workers;
        EXPECT_LT(at(3), at(4)) << workers;
    }
}

std::mutex side_lock;
std::condition_variable side_moved;
bool side_holding, side_open;

void side_hold_job(void *) {
    std::unique_lock<std::mutex> hold(side_lock);
    side_holding = true;
    side_moved.notify_all();
    while (!side_open)
        side_moved.wait(hold);
}

void side_count_job(void *arg) { (*(std::atomic<int> *)arg)++; }

// A side job runs once, whether a worker takes it or the caller does: on a
// pool whose only worker is busy the finish runs it at once (and the late
// turn of the worker does nothing), without a pool too.
TEST(QuickPool, SideJobRunsOnceWhoeverTakesIt) {
    for (int kind = 0; kind < 3; kind++) {  // no pool, idle workers, the one worker busy
        SCOPED_TRACE(kind);
        QuickPool *p = kind == 0 ? nullptr : quick_pool_start(kind == 1 ? 3 : 1);
        side_holding = side_open = false;
        if (kind == 2) {
            quick_pool_submit(p, side_hold_job, nullptr);
            std::unique_lock<std::mutex> hold(side_lock);
            while (!side_holding)
                side_moved.wait(hold);
        }
        std::atomic<int> runs{0};
        std::vector<QuickSideJob *> jobs;
        for (int i = 0; i < 50; i++)
            jobs.push_back(quick_side_job_start(p, side_count_job, &runs));
        for (QuickSideJob *s : jobs)
            quick_side_job_finish(s);
        EXPECT_EQ(runs.load(), 50);
        {
            std::lock_guard<std::mutex> hold(side_lock);
            side_open = true;
            side_moved.notify_all();
        }
        if (p != nullptr)
            quick_pool_stop(p);
        EXPECT_EQ(runs.load(), 50);
    }
}

TEST(QuickPool, NoThreadAtAllEndsTheLoadWithWhy) {
    EXPECT_EXIT(
        {
            quick_pool_test_start_fails = refuse_every;
            quick_pool_start(2);
        },
        ::testing::ExitedWithCode(1), "dbforge: cannot start a worker thread \\(");
}

TEST(QuickBudget, SizesWithTheirSuffixes) {
    struct Case {
        const char *text;
        size_t bytes;  // 0: not a size
    } cases[] = {
        {"64M", 64u << 20}, {"1G", 1u << 30}, {"512k", 512u << 10}, {"1000", 1000},
        {"", 0},            {"M", 0},         {"10X", 0},           {"0", 0},
        {"-5M", 0},         {"2MB", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(quick_parse_budget(c.text), c.bytes) << c.text;
}

TEST(QuickBudget, ListsCachesAndBatchesShareTheWholeBudget) {
    // The lists never get more than the budget leaves beside the library's
    // caches and the batches in flight, nor less than a quarter of it.
    struct Case {
        size_t whole;
        int dbcachesize;
    } cases[] = {
        {64u << 10, 100000}, {16u << 20, 4000000}, {256u << 20, 4000000},
        {256u << 20, 100000}, {1u << 30, 4000000}, {size_t(8) << 30, 50000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.whole) + " " + std::to_string(c.dbcachesize));
        LdbmInfo *li = new LdbmInfo();
        li->dbcachesize = c.dbcachesize;
        QuickLoad *load = new QuickLoad();
        load->li = li;
        quick_memory_plan(load, c.whole);
        size_t caches = (size_t)LDBM_CACHE_PLACES * (size_t)c.dbcachesize;
        EXPECT_GE(load->budget, c.whole / 4);
        EXPECT_GE(load->flow_batches, 2);
        if (c.whole / 4 * 3 > caches) {
            EXPECT_LE(load->budget + caches, c.whole);
        }
        delete load;
        delete li;
    }
}

// Every list as the merge gives it: key -> ids, split and full events.
std::map<std::string, std::vector<ID>> lists_of(QuickTable *t,
                                                std::map<std::string, std::string> *events) {
    std::map<std::string, std::vector<ID>> out;
    QuickMerge m;
    quick_merge_start(&m, t);
    const QuickList *l;
    while ((l = quick_merge_next(&m)) != nullptr) {
        std::vector<ID> ids;
        if (l->count < QUICK_KEEP_IDS)
            ids.assign(l->ids, l->ids + l->count);
        else
            ids = {l->first, l->count};
        out[l->key] = ids;
        if (l->count >= QUICK_SPLIT_AT)
            (*events)[l->key] = std::to_string(l->split.id) + "/" + std::to_string(l->split.rank) +
                                " " + std::to_string(l->full.id) + "/" +
                                std::to_string(l->full.rank);
    }
    quick_merge_end(&m);
    return out;
}

TEST(QuickTable, SpilledRunsMergeToTheListsKeptInMemory) {
    char dir[] = "/tmp/quick_table_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Keys that stay small, pass 2047 or 4093 ids, repeat within an entry,
    // or start late; the spill points cut lists anywhere.
    std::map<std::string, std::vector<ID>> got[2];
    std::map<std::string, std::string> events[2];
    for (int spill = 0; spill < 2; spill++) {
        QuickTable *t = new QuickTable();
        quick_table_init(t, nullptr);
        QuickGroup *g = new QuickGroup();
        for (ID id = 1; id <= 9000; id++) {
            uint32_t rank = 0;
            char a[16], u[16];
            snprintf(a, sizeof a, "=A%u", id % 7);
            snprintf(u, sizeof u, "~%u", id);
            const std::string keys[] = {"*", a, "=B", id % 3 == 0 ? "=C" : "=D", "=B", u};
            for (const std::string &k : keys) {
                if (k == "=C" && id < 5000)
                    continue;
                quick_group_add(g, k.data(), k.size(), QuickStamp{id, rank++});
            }
            if (id % 100 == 0)
                quick_group_flush(g, t);
            if (spill && id % 1777 == 0) {
                quick_group_flush(g, t);
                ASSERT_EQ(quick_table_spill(t, dir), 0);
            }
        }
        quick_group_flush(g, t);
        EXPECT_EQ(t->runs, spill ? 5 : 0);
        got[spill] = lists_of(t, &events[spill]);
        quick_table_free(t);
        delete t;
        delete g;
    }
    EXPECT_EQ(got[1], got[0]);
    EXPECT_EQ(events[1], events[0]);
    // "=B" is inserted twice per entry: its 2047th id is entry 2047, rank 2.
    EXPECT_EQ(events[0]["=B"], "2047/2 4093/2");
    EXPECT_EQ(got[0]["=A3"].size(), 1286u);
    rmdir(dir);
}

TEST(QuickGroup, TakenGroupsGiveTheListsOfDirectInsertions) {
    // Batches of entries noted in groups of their own and taken behind the
    // part's own insertions, with short and longer keys and a list that
    // becomes full on the way (its later insertions dropped at the take):
    // the lists are those of one insertion after the other.
    QuickTable *want = new QuickTable();
    quick_table_init(want, nullptr);
    QuickTable *t = new QuickTable();
    quick_table_init(t, nullptr);
    QuickGroup *g = new QuickGroup();
    QuickGroup *job = new QuickGroup();
    int dropped_whole = 0;
    const ID batch = 40;
    for (ID first = 1; first <= 6000; first += batch) {
        int own = (first / batch) % 4 == 3;
        for (ID id = first; id < first + batch; id++) {
            uint32_t rank = 0;
            char a[16], l[40], u[16];
            snprintf(a, sizeof a, "=A%u", id % 5);
            snprintf(l, sizeof l, "=a longer key %u", id % 11);
            snprintf(u, sizeof u, "~%u", id);
            // A batch of the full list's key alone, once it is full.
            int only_full = id > 5000 && (first / batch) % 4 == 1;
            const std::string keys[] = {"*", a, l, u, l};
            for (const std::string &k : keys) {
                if (only_full && k != "*")
                    continue;
                QuickStamp when{id, rank++};
                quick_table_add(want, k.data(), k.size(), when);
                quick_group_add(own ? g : job, k.data(), k.size(), when);
            }
        }
        if (!own) {
            size_t noted = g->items.size();
            quick_group_take(g, job);
            EXPECT_TRUE(job->items.empty());
            dropped_whole += g->items.size() == noted;
        }
        if (g->items.size() >= 900 || (first / batch) % 7 == 6)
            quick_group_flush(g, t);
    }
    quick_group_flush(g, t);
    EXPECT_GT(dropped_whole, 0);
    std::map<std::string, std::string> want_events, got_events;
    std::map<std::string, std::vector<ID>> want_lists = lists_of(want, &want_events);
    EXPECT_EQ(lists_of(t, &got_events), want_lists);
    EXPECT_EQ(got_events, want_events);
    EXPECT_EQ(want_lists["=a longer key 3"].size(), 520u);
    delete job;
    delete g;
    quick_table_free(t);
    quick_table_free(want);
    delete t;
    delete want;
}

TEST(QuickSort, TextsInByteOrder) {
    // Shares alike in their first bytes (up to past the 16 the sort reads as
    // numbers), texts that begin others, bytes above 127, shares below and
    // above the size sorted by comparison.
    struct Case {
        const char *name;
        std::string common;  // every text begins with it
        int count;
    } cases[] = {
        {"none alike", "", 5000},
        {"one byte alike", "=", 3000},
        {"fifteen alike", "UID=USER000,OU=", 2000},
        {"twenty alike", "CN=SOMEBODY,OU=PEOPLE", 2000},
        {"few", "*", 20},
    };
    const char alphabet[] = {'A', 'B', 'Z', ',', '0', '9', '\x7f', '\x80', '\xe9', '\xff'};
    for (const Case &c : cases) {
        unsigned seed = 7;
        std::vector<std::string> owned;
        for (int i = 0; i < c.count; i++) {
            seed = seed * 1103515245u + 12345u;
            std::string t = c.common;
            for (unsigned n = seed >> 16 & 7; n > 0; n--) {
                seed = seed * 1103515245u + 12345u;
                t.push_back(alphabet[(seed >> 16) % sizeof alphabet]);
            }
            owned.push_back(t);
        }
        std::sort(owned.begin(), owned.end());
        owned.erase(std::unique(owned.begin(), owned.end()), owned.end());
        std::vector<std::string> want = owned;  // byte order (char_traits compares unsigned)
        for (size_t i = 0; i < owned.size(); i++)
            std::swap(owned[i], owned[(i * 7919) % owned.size()]);
        std::vector<QuickText> texts;
        for (size_t i = 0; i < owned.size(); i++)
            texts.push_back({owned[i].c_str(), (uint32_t)owned[i].size(), (uint32_t)i});
        quick_sort_texts(&texts);
        std::vector<std::string> got;
        for (const QuickText &t : texts) {
            EXPECT_EQ(t.text, owned[t.tag].c_str()) << c.name;  // the tag stays with its text
            got.push_back(std::string(t.text, t.length));
        }
        EXPECT_EQ(got, want) << c.name;
    }
}

}  // namespace

// Records come back from many runs in strcmp order of their texts, then by
// id: a DN before the DNs it begins, the empty text first, a text longer
// than one read of a run whole.
TEST(QuickDnRuns, MergeGivesTextOrderThenIdsAcrossRuns) {
    char dir[] = "/tmp/dn-runs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    QuickDnRuns r;
    quick_dn_runs_init(&r, dir, 4096);
    std::vector<std::pair<std::string, ID>> want;
    const std::string texts[] = {"", "A", "A,B", "A,B,C", "B", "AB", std::string(300000, 'Z')};
    for (ID id = 1; id <= 3000; id++) {
        std::string t = texts[(id * 7) % 7 == 0 ? (id / 7) % 7 : id % 7];
        if (id % 5 == 0)
            t += std::to_string(id % 13);
        want.push_back({t, id});
        ASSERT_EQ(quick_dn_runs_add(&r, t.data(), t.size(), id, id * 3), 0);
    }
    ASSERT_EQ(quick_dn_runs_finish(&r), 0);
    EXPECT_GT(r.run_offsets.size(), 10u);
    std::sort(want.begin(), want.end(), [](const auto &a, const auto &b) {
        int c = strcmp(a.first.c_str(), b.first.c_str());
        return c != 0 ? c < 0 : a.second < b.second;
    });
    QuickDnMerge m;
    quick_dn_merge_start(&m, &r);
    size_t i = 0;
    const QuickDnRecord *rec;
    while ((rec = quick_dn_merge_next(&m)) != nullptr && i < want.size()) {
        ASSERT_EQ(std::string(rec->text, rec->length), want[i].first) << i;
        ASSERT_EQ(rec->text[rec->length], 0);
        ASSERT_EQ(rec->id, want[i].second);
        ASSERT_EQ(rec->aux, want[i].second * 3);
        i++;
    }
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(i, want.size());
    EXPECT_EQ(m.failed, 0);
    quick_dn_merge_end(&m);
    quick_dn_runs_free(&r);
    rmdir(dir);
}
