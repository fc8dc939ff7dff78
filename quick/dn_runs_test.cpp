// Runs bigger than the piece they are written through, and a record bigger
// than the piece itself, must merge back whole and in (text, id) order.
#include "quick/dn_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "support/files_test_util.h"

namespace {

typedef std::tuple<std::string, ID, uint32_t> Record;

TEST(QuickDnRuns, BigRunsAndABigRecordMergeBackInOrder) {
    std::string dir = make_temp_dir();
    std::vector<Record> want;
    // Some 3 MB a run, several runs; texts repeat under other ids.
    for (ID id = 1; id <= 200000; id++) {
        std::string text = "CN=" + std::to_string((id * 7919) % 50000) + ",OU=PEOPLE,O=X";
        want.emplace_back(text, id, id % 13);
    }
    want.emplace_back(std::string((size_t)3 << 20, 'Z'), 200001, 5);
    want.emplace_back("CN=LAST", 200002, 6);
    QuickDnRuns r;
    quick_dn_runs_init(&r, dir.c_str(), (size_t)8 << 20);
    for (const Record &w : want)
        ASSERT_EQ(quick_dn_runs_add(&r, std::get<0>(w).data(), std::get<0>(w).size(),
                                    std::get<1>(w), std::get<2>(w)),
                  0);
    ASSERT_EQ(quick_dn_runs_finish(&r), 0);
    EXPECT_GT(r.run_offsets.size(), 3u);
    std::sort(want.begin(), want.end());

    QuickDnMerge m;
    quick_dn_merge_start(&m, &r);
    std::vector<Record> got;
    const QuickDnRecord *rec;
    while ((rec = quick_dn_merge_next(&m)) != nullptr)
        got.emplace_back(std::string(rec->text, rec->length), rec->id, rec->aux);
    EXPECT_EQ(m.failed, 0);
    quick_dn_merge_end(&m);
    quick_dn_runs_free(&r);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    remove_tree(dir);
}

}  // namespace
