// Loads whose expectations depend on the run rather than on one fixture:
// database numbers out of range, a NEXTID that cannot be written, and a
// second load into a directory that already holds a database.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/fixture_runner.h"

static const char BANNER[] =
    "******************************************\n"
    "*                                        *\n"
    "*          Create LDBM Database          *\n"
    "*                                        *\n"
    "******************************************\n";
static const char SUCCESS[] = "<<<< LDBM Database ended successfully >>>>";

TEST(Selection, NumberOutOfRangeEndsBeforeAnyPass)
{
    // "select" has two ldbm definitions; a later -n overrides the fixture's.
    const char *const numbers[] = {"0", "abc", "3", "-1"};
    for (const char *n : numbers) {
        LoadRun run = run_fixture("select", {"-n", n});
        EXPECT_EQ(run.status, 1) << n;
        EXPECT_EQ(run.out, BANNER) << n;
        EXPECT_EQ(run.err, "dbforge: Database number selected via -n is out of range: it must be in "
                           "the range 1 to 2 (number of databases in the config file)\n")
            << n;
        EXPECT_EQ(read_file(run.cwd + "/dbforge.trc"),
                  "InitDebug\r\n"
                  "Database number selected via -n is out of range\n\n"
                  "Must be in the range 1 to 2 (number of databases in the config file)\n\n")
            << n;
        EXPECT_TRUE(list_dir(run.cwd + "/one").empty()) << n;
        EXPECT_TRUE(list_dir(run.cwd + "/two").empty()) << n;
        run_free(&run);
    }
}

TEST(Selection, NoLdbmDatabase)
{
    LoadRun run;
    run.root = make_temp_dir();
    run.cwd = run.root;
    ASSERT_TRUE(write_file(run.cwd + "/in.ldif", "dn: o=x\n"));
    ASSERT_TRUE(write_file(run.cwd + "/rosterd.conf", "sizelimit 10\n"));
    run_program(&run, {built_program("dbforge"), "-i", "in.ldif", "-f", "rosterd.conf"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(read_file(run.cwd + "/dbforge.trc"),
              "InitDebug\r\nNo ldbm database found in config file\n\n");
    run_free(&run);
}

// NEXTID cannot be created (a directory stands in its place), or a link to
// a full device stands there, which is refused before anything is written
// through it: the run ends with status 1 after the messages, without the
// success lines.
TEST(NextId, UnwritableNextIdEndsTheRun)
{
    LoadRun run;
    struct Case {
        const char *what;
        const char *err;
    } cases[] = {
        {"directory", "db/NEXTID: Is a directory\nCould not write next id 4\n"
                      "dbforge: Could not write next id 4 to db/NEXTID: Is a directory\n"},
        {"link to a full device", "dbforge: database file \"db/NEXTID\" is a symbolic link: refused\n"},
    };
    for (const Case &c : cases) {
        run.root = make_temp_dir();
        run.cwd = run.root + "/run";
        fixture_prepare("records", run.cwd);
        std::string nextid = run.cwd + "/db/NEXTID";
        if (std::string(c.what) == "directory")
            ASSERT_EQ(mkdir(nextid.c_str(), 0755), 0);
        else
            ASSERT_EQ(symlink("/dev/full", nextid.c_str()), 0);
        run_program(&run, fixture_command("records", {}));
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err, c.err) << c.what;
        EXPECT_EQ(run.out.find("objects in database"), std::string::npos) << c.what;
        EXPECT_EQ(run.out.find(SUCCESS), std::string::npos) << c.what;
        run_free(&run);
    }
}

// Every file a load writes starts empty, so a second load into the same
// directory gives the files of that load alone; files it did not write are
// named on standard error.
TEST(SecondLoad, SameDirectoryGivesTheSecondLoadsFiles)
{
    LoadRun run = run_fixture("records", {});
    ASSERT_EQ(run.status, 0);
    // crlf writes the same set of files with other contents
    run_fixture_in(&run, "crlf", {});
    expect_fixture_result("crlf", run);

    run_fixture_in(&run, "empty", {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err,
              "Warning: \"db/dn.dbb\" was not written by this load and may be stale\n"
              "Warning: \"db/objectclass.dbb\" was not written by this load and may be stale\n");
    for (const char *f : {"id2entry", "dn2id", "id2children"})
        EXPECT_EQ(dump_file(run.cwd + "/db/" + f + ".dbb"), "") << f;
    EXPECT_EQ(read_file(run.cwd + "/db/NEXTID"), "1\n");
    run_free(&run);
}

TEST(SecondLoad, SameInputTwiceGivesTheSameFiles)
{
    LoadRun run = run_fixture("types", {});
    expect_fixture_result("types", run);
    run_fixture_in(&run, "types", {});
    expect_fixture_result("types", run);
    run_free(&run);
}
