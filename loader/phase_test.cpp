// Phase vectors, the dispatcher's name table, database selection in a phase
// and the database close of the load sequence.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/access.h"
#include "config/backend.h"
#include "config/config.h"
#include "config/objectclass.h"
#include "loader/driver.h"
#include "loader/phase.h"
#include "loader/sequence.h"
#include "store/ldbm.h"
#include "store/ldbm_config.h"
#include "support/files_test_util.h"
#include "support/trace.h"

// Every program registers the ldbm type before it reads a configuration.
static const int ldbm_type_ready = (ldbm_type_register(), 0);

// Copies the words up to the null entry and checks that this entry stands at `count`, the number
// of words a pass is given.
static std::vector<std::string> words(const PhaseVector &v)
{
    std::vector<std::string> w;
    for (int i = 0; v.words[i] != nullptr; i++)
        w.push_back(v.words[i]);
    EXPECT_EQ((int)w.size(), v.count);
    return w;
}

// Debug level 0 adds no -d pair; any other value does, -1 included. The type "-ifoo" would scan as
// an option, so it must stay the last word, where phase_prologue sets it apart before the scan.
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
    std::string dir = make_temp_dir();
    std::string trace = dir + "/t.trc";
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
    // The format already ends in a newline and trace_message adds its own, hence the two at the
    // end; the first line comes from trace_init.
    EXPECT_EQ(std::string(buf, n), "InitDebug\r\nCould not find Indexpasses\n\n");
    unlink(trace.c_str());
    rmdir(dir.c_str());
}

static Backend *add_ldbm(void)
{
    return backend_new("ldbm");
}

TEST(SelectDatabase, PhaseSelectionByNumberAndDefault)
{
    // Tests that ran earlier in the same process may have filled the table, so the numbers are
    // counted from here: with 0 entries before, b is number 2.
    int first = backend_count;
    Backend *a = add_ldbm();
    Backend *b = add_ldbm();
    int pos = 0;
    EXPECT_EQ(select_database(first + 2, "Dnpass - out\n", &pos), b);
    EXPECT_EQ(pos, first + 2);
    EXPECT_EQ(select_database(backend_count, "Dnpass - out\n", &pos), backend_table[backend_count - 1]);
    // Without a number the first ldbm entry of the whole table is chosen, which is sure to be `a`
    // only if the table was empty.
    if (first == 0) {
        EXPECT_EQ(select_database(DATABASE_NUMBER_NONE, "Dnpass - out\n", &pos), a);
        EXPECT_EQ(pos, 1);
    }
    // The pattern is a regular expression, so the parentheses are escaped. The numbers tried below
    // are the nearest ones outside the range, and each exit happens in a child process.
    std::string range = "Dnpass - out\nMust be in the range 1 to " + std::to_string(backend_count) +
                        " \\(number of databases in the config file\\)\n";
    EXPECT_EXIT(select_database(0, "Dnpass - out\n", &pos), ::testing::ExitedWithCode(1), range);
    EXPECT_EXIT(select_database(backend_count + 1, "Dnpass - out\n", &pos),
                ::testing::ExitedWithCode(1), range);
}

// Every pass reads the configuration again; its reading is let go once the
// next pass's replaces it, so that passes cost no more memory than one.
TEST(PhasePrologue, EachReadingReplacesTheOneOfThePassBefore)
{
    std::string dir = make_temp_dir();
    std::string conf = dir + "/r.conf", input = dir + "/in.ldif";
    FILE *f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "access to * by * read\nobjectclass top requires objectclass\n"
               "database ldbm\nsuffix o=x\ndirectory %s\nindex cn eq\n"
               "access to dn=.*,o=x by self write\nrootdn cn=admin,o=x\n"
               "database ldbm\nsuffix o=y\nindex sn sub\n", dir.c_str());
    fclose(f);
    // An empty input is enough, as the prologue opens it and reads no record. All three passes
    // must find this same unchanged file, or input_check_unchanged ends the run.
    f = fopen(input.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string trace = dir + "/t.trc";
    trace_init(trace.c_str());

    int first = backend_count;
    Backend *current = nullptr;
    // Stands for the driver's own reading, which stays while the passes replace theirs; its first
    // database gets the number first + 1.
    config_read_file(conf.c_str(), &current);
    int driver = backend_count;
    Backend *mine = backend_table[first];
    for (int pass = 0; pass < 3; pass++) {
        PhaseVector v;
        phase_vector_build(&v, "indexpass", input.c_str(), conf.c_str(), first + 1, 0, "cn");
        char *attr = nullptr;
        EXPECT_EQ(phase_prologue(v.count, v.words, PHASE_INDEXPASS, &attr), mine);
        // The file defines two databases, so from an empty table the driver leaves 2 and each pass
        // ends at 4; without the release the passes would end at 4, 6 and 8.
        EXPECT_EQ(backend_count, driver + (driver - first)) << "pass " << pass;
        int classes = 0, rules = 0;
        for (ObjectClass *oc = object_classes; oc != nullptr; oc = oc->next)
            classes++;
        for (AccessRule *r = global_access_rules; r != nullptr; r = r->next)
            rules++;
        // One class and one global rule come from the driver and one each from the latest pass;
        // the access line below a database belongs to that database and is not counted.
        EXPECT_EQ(classes, 2) << "pass " << pass;
        EXPECT_EQ(rules, 2) << "pass " << pass;
    }
    // The driver's definition is whole; so is the last reading's.
    EXPECT_TRUE(backend_has_suffix(mine, "O=X"));
    EXPECT_TRUE(backend_is_rootdn(mine, "CN=ADMIN,O=X"));
    ASSERT_NE(mine->access_rules, nullptr);
    int mask = 0, syntax = 0;
    ldbm_index_lookup((LdbmInfo *)mine->private_data, "cn", &mask, &syntax);
    EXPECT_NE(mask, 0);
    // The table ends with the second database of the third reading, so this checks that the
    // release took the old reading and not the new one.
    Backend *last = backend_table[backend_count - 1];
    EXPECT_TRUE(backend_has_suffix(last, "O=Y"));
    ldbm_index_lookup((LdbmInfo *)last->private_data, "sn", &mask, &syntax);
    EXPECT_NE(mask, 0);
    unlink(conf.c_str());
    unlink(input.c_str());
    unlink(trace.c_str());
    rmdir(dir.c_str());
}

static int failing_close(Backend *)
{
    return -1;
}

TEST(CloseDatabase, FailedSyncOrCloseEndsTheRun)
{
    // close_database exits in the child process only; the test program goes on, with this failing
    // backend still in its table.
    Backend *be = add_ldbm();
    be->op_close = failing_close;
    EXPECT_EXIT(close_database(be), ::testing::ExitedWithCode(1),
                "could not all be synced and closed; the load is not complete");
}
