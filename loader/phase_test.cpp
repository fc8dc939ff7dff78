// Phase vectors, the dispatcher's name table, database selection in a phase
// and the database close of the load sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/backend.h"
#include "loader/driver.h"
#include "loader/phase.h"
#include "loader/sequence.h"
#include "store/ldbm.h"
#include "support/trace.h"

static std::vector<std::string> words(const PhaseVector &v)
{
    std::vector<std::string> w;
    for (int i = 0; v.words[i] != nullptr; i++)
        w.push_back(v.words[i]);
    EXPECT_EQ((int)w.size(), v.count);
    return w;
}

TEST(PhaseVector, WordsOfEachPhase)
{
    typedef std::vector<std::string> Words;
    PhaseVector v;
    phase_vector_build(&v, "entrypass", "in.ldif", "r.conf", 1, 0, nullptr);
    EXPECT_EQ(words(v), (Words{"entrypass", "-i", "in.ldif", "-f", "r.conf", "-n", "1"}));
    phase_vector_build(&v, "dnpass", "in.ldif", "r.conf", 2, 2048, nullptr);
    EXPECT_EQ(words(v), (Words{"dnpass", "-i", "in.ldif", "-f", "r.conf", "-n", "2", "-d", "2048"}));
    phase_vector_build(&v, "indexpass", "in.ldif", "r.conf", 2, -1, "-ifoo");
    EXPECT_EQ(words(v), (Words{"indexpass", "-i", "in.ldif", "-f", "r.conf", "-n", "2", "-d", "-1",
                               "-ifoo"}));
    phase_vector_build(&v, "indexpass", "in.ldif", "r.conf", 7, 0, "cn");
    EXPECT_EQ(words(v), (Words{"indexpass", "-i", "in.ldif", "-f", "r.conf", "-n", "7", "cn"}));
}

TEST(RunPhase, UnknownNameIsTracedAndReturns)
{
    char dir[] = "/tmp/phase-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string trace = std::string(dir) + "/t.trc";
    trace_enabled = 1;
    trace_init(trace.c_str());
    char name[] = "Indexpasses";
    char *argv[] = {name, nullptr};
    run_phase("Indexpasses", argv);
    FILE *f = fopen(trace.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[256] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "InitDebug\r\nCould not find Indexpasses\n\n");
    unlink(trace.c_str());
    rmdir(dir);
}

static Backend *add_ldbm(void)
{
    return backend_new("ldbm");
}

TEST(SelectDatabase, PhaseSelectionByNumberAndDefault)
{
    int first = backend_count;
    Backend *a = add_ldbm();
    Backend *b = add_ldbm();
    int pos = 0;
    EXPECT_EQ(select_database(first + 2, "Dnpass - out\n", &pos), b);
    EXPECT_EQ(pos, first + 2);
    EXPECT_EQ(select_database(backend_count, "Dnpass - out\n", &pos), backend_table[backend_count - 1]);
    if (first == 0) {
        EXPECT_EQ(select_database(DATABASE_NUMBER_NONE, "Dnpass - out\n", &pos), a);
        EXPECT_EQ(pos, 1);
    }
    std::string range = "Dnpass - out\nMust be in the range 1 to " + std::to_string(backend_count) +
                        " \\(number of databases in the config file\\)\n";
    EXPECT_EXIT(select_database(0, "Dnpass - out\n", &pos), ::testing::ExitedWithCode(1), range);
    EXPECT_EXIT(select_database(backend_count + 1, "Dnpass - out\n", &pos),
                ::testing::ExitedWithCode(1), range);
}

static int failing_close(Backend *)
{
    return -1;
}

TEST(CloseDatabase, FailedSyncOrCloseEndsTheRun)
{
    Backend *be = add_ldbm();
    be->op_close = failing_close;
    EXPECT_EXIT(close_database(be), ::testing::ExitedWithCode(1),
                "could not all be synced and closed; the load is not complete");
}
