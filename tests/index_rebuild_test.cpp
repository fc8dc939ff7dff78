// dbforge-index against a fresh load: a directory loaded under configuration
// A, whose index files are rebuilt under configuration B (types added, kinds
// changed, a type dropped), must hold exactly the files of a fresh load
// under B (dumped). Also: a rebuild killed at any moment leaves each file old
// or new and its rerun the new files; the errors; the directory lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <strings.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store/dbfile.h"
#include "support/dirlock.h"
#include "tests/fixture_runner.h"

// run_in sets this around a run that asks for a small memory budget and clears it afterwards.
static const char MEMORY_VARIABLE[] = "DBFORGE_MEMORY";
// A file with this ending is unfinished work of a rebuild: the kill test leaves it out of the
// old-or-new check, and leftovers() looks for it after the rerun.
static const char TEMP_SUFFIX[] = ".rebuild";

// name -> dump (".dbb") or contents (anything else) of every file of a directory.
typedef std::map<std::string, std::string> DirImage;

static bool ends_with(const std::string &s, const std::string &suffix)
{
    // The length test comes first because s.size() - suffix.size() would wrap for a shorter s, and
    // compare() throws when its start lies past the end.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes the whole directory at once, so two images can be compared for missing and surplus files
// as well as for contents.
static DirImage image_of(const std::string &path)
{
    DirImage im;
    for (const std::string &name : list_dir(path))
        im[name] = ends_with(name, ".dbb") ? dump_file(path + "/" + name)
                                           : read_file(path + "/" + name);
    return im;
}

// Compares the names before the contents. Both maps are sorted, so equal sets of files give equal
// vectors.
static void expect_same_files(const DirImage &want, const DirImage &got, const std::string &what)
{
    std::vector<std::string> want_names, got_names;
    for (const auto &f : want)
        want_names.push_back(f.first);
    for (const auto &f : got)
        got_names.push_back(f.first);
    // This has to be fatal: the loop below calls got.at() for each wanted name, which would throw
    // for a file that is absent.
    ASSERT_EQ(got_names, want_names) << what;
    // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, reports just the file's name and does not
    // print two whole dumps.
    for (const auto &f : want)
        EXPECT_TRUE(got.at(f.first) == f.second) << what << ": " << f.first << " differs";
}

// A working directory with in.ldif, a.conf, b.conf and the database folders.
typedef struct RebuildCase {
    LoadRun run;
    std::vector<std::string> dirs;
} RebuildCase;

// Builds the tree root/run/<dirs> with both configurations beside each other. The commands name
// in.ldif, a.conf and b.conf without a path, so they must be run in run.cwd. The caller ends the
// case with run_free.
static RebuildCase case_new(const std::string &ldif, const std::string &conf_a,
                            const std::string &conf_b, const std::vector<std::string> &dirs)
{
    RebuildCase c;
    c.run.root = make_temp_dir();
    c.run.cwd = c.run.root + "/run";
    c.dirs = dirs;
    mkdir(c.run.cwd.c_str(), 0755);
    for (const std::string &d : dirs)
        mkdir((c.run.cwd + "/" + d).c_str(), 0755);
    write_file(c.run.cwd + "/in.ldif", ldif);
    write_file(c.run.cwd + "/a.conf", conf_a);
    write_file(c.run.cwd + "/b.conf", conf_b);
    return c;
}

// Runs argv in the case's directory and returns its status; the output stays in c->run for the
// caller to look at. A null memory leaves the variable alone for this run.
static int run_in(RebuildCase *c, const std::vector<std::string> &argv, const char *memory = nullptr)
{
    if (memory != nullptr)
        setenv(MEMORY_VARIABLE, memory, 1);
    run_program(&c->run, argv);
    // The variable is set in the test process itself and inherited by the program, so without this
    // the budget of one run would carry over to the next.
    unsetenv(MEMORY_VARIABLE);
    return c->run.status;
}

// n holds the words that select a database, such as {"-n", "2"}, or is empty.
static std::vector<std::string> load_command(const char *conf, const std::vector<std::string> &n)
{
    std::vector<std::string> argv = {built_program("dbforge"), "-i", "in.ldif", "-f", conf, "-q"};
    argv.insert(argv.end(), n.begin(), n.end());
    return argv;
}

// The rebuild is always given b.conf, whichever configuration the directory was loaded under.
// extra may hold options, the -n pair and names of attribute types.
static std::vector<std::string> index_command(const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {built_program("dbforge-index"), "-f", "b.conf"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// The loader's "not indexed" warnings, in order.
static std::string type_warnings(const std::string &err)
{
    std::istringstream in(err);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Warning: attribute type", 0) == 0)
            out += line + "\n";
    return out;
}

// Loads under A, rebuilds under B with `extra`, and compares every folder
// with a fresh load under B.
static void expect_rebuild_matches(const std::string &ldif, const std::string &conf_a,
                                   const std::string &conf_b, const std::vector<std::string> &n,
                                   const std::vector<std::string> &dirs,
                                   const std::vector<std::string> &extra, const char *memory,
                                   const std::string &what)
{
    // An ASSERT that fails below leaves this function only, so a test that calls it twice still
    // makes its second comparison; the trace tells which of the two failed.
    SCOPED_TRACE(what);
    // The fresh load gets a directory tree of its own, so nothing written under A can reach the
    // files that serve as the expected result.
    RebuildCase fresh = case_new(ldif, conf_a, conf_b, dirs);
    ASSERT_EQ(run_in(&fresh, load_command("b.conf", n)), 0) << fresh.run.err;
    std::string fresh_warnings = type_warnings(fresh.run.err);

    RebuildCase c = case_new(ldif, conf_a, conf_b, dirs);
    ASSERT_EQ(run_in(&c, load_command("a.conf", n)), 0) << c.run.err;
    // The words that select the database go to the rebuild too; otherwise it could work on another
    // database than the one both loads filled.
    std::vector<std::string> argv = index_command(n);
    argv.insert(argv.end(), extra.begin(), extra.end());
    ASSERT_EQ(run_in(&c, argv, memory), 0) << c.run.err;
    // Warnings are compared as text and in order: the rebuild must warn about the same types as a
    // load under B, in the same sequence.
    EXPECT_EQ(type_warnings(c.run.err), fresh_warnings);
    for (const std::string &d : dirs)
        expect_same_files(image_of(fresh.run.cwd + "/" + d), image_of(c.run.cwd + "/" + d), d);
    run_free(&fresh.run);
    run_free(&c.run);
}

// Configuration A: the fixture's, with one more index line in the selected
// database's section (after its "directory" line). B: that line and the
// fixture's first index line dropped, other index lines with "sub" toggled,
// new types added and the kinds of objectclass changed.
static const char EXTRA_A[] = "index givenname,l,telephonenumber,uid eq,sub";
// One string holding two index lines. The types of the first that the fixture did not index before
// need files that the load under A did not write.
static const char EXTRA_B[] = "index cn,sn,mail,o,ou,description,title pres,eq,sub\n"
                              "index objectclass sub";

// Compares the first word without regard to case. Leading blanks are skipped, an empty line yields
// an empty word and matches nothing, and a longer word such as "indexes" does not count as
// "index".
static bool keyword_is(const std::string &line, const char *word)
{
    std::istringstream in(line);
    std::string first;
    in >> first;
    return strcasecmp(first.c_str(), word) == 0;
}

// Appends to *a and *b, which the caller passes in empty. number is the position, counted from 1,
// of the "directory" line after which the extra index lines go; if there are fewer such lines,
// none are added.
static void derive_configs(const std::string &conf, int number, std::string *a, std::string *b)
{
    std::istringstream in(conf);
    int directories = 0;
    bool dropped = false;
    for (std::string line; std::getline(in, line);) {
        bool index = keyword_is(line, "index");
        *a += line + "\n";
        // Only the first index line of the whole text is left out of B, whichever database's
        // section it stands in.
        if (index && !dropped) {
            dropped = true;
        } else if (index) {
            // Changes the kinds of the line in either direction: "index sn eq,sub" has "sub" at 12
            // and becomes "index sn eq,pres", while "index cn pres,eq" has none and becomes "index
            // cn pres,eq,sub".
            size_t at = line.find("sub");
            *b += at != std::string::npos ? line.substr(0, at) + "pres" + line.substr(at + 3)
                                          : line + ",sub";
            *b += "\n";
        } else {
            *b += line + "\n";
        }
        // Runs after the line itself was copied, so the extra lines follow the "directory" line
        // and belong to its database. The count goes up only on "directory" lines, because &&
        // stops at the first false test.
        if (keyword_is(line, "directory") && ++directories == number) {
            *a += std::string(EXTRA_A) + "\n";
            *b += std::string(EXTRA_B) + "\n";
        }
    }
}

// Splits at blanks and line ends alike, so a list may stand on one line or on several; empty text
// gives an empty vector.
static std::vector<std::string> words_in(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

class RebuildFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(RebuildFixture, MatchesAFreshLoadUnderTheNewConfiguration)
{
    const std::string dir = fixture_dir(GetParam());
    // Such a fixture has no complete database to start from, and the load under B could not supply
    // the expected files.
    if (fixture_status(GetParam()) != 0)
        GTEST_SKIP() << "the fixture's load fails";
    // -n of the fixture's arguments selects the database here too (-d is left out)
    std::vector<std::string> args = words_in(read_file(dir + "/args")), n;
    int number = 1;
    // Writing the bound as i + 1 < size keeps args[i + 1] within the vector for a trailing "-n",
    // and does not wrap for an empty one.
    for (size_t i = 0; i + 1 < args.size(); i++)
        if (args[i] == "-n") {
            n = {"-n", args[i + 1]};
            number = atoi(args[i + 1].c_str());
        }
    std::vector<std::string> dirs = words_in(read_file(dir + "/dirs"));
    // A fixture that lists no directories uses the single folder "db".
    if (dirs.empty())
        dirs = {"db"};
    std::string a, b;
    derive_configs(read_file(dir + "/rosterd.conf"), number, &a, &b);
    std::string ldif = read_file(dir + "/input.ldif");
    expect_rebuild_matches(ldif, a, b, n, dirs, {"--remove-unindexed"}, nullptr, "-j 1");
    // The same comparison with three jobs: how the work is divided must not show in the files.
    expect_rebuild_matches(ldif, a, b, n, dirs, {"--remove-unindexed", "-j", "3"}, nullptr, "-j 3");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RebuildFixture, ::testing::ValuesIn(fixture_names()),
                         fixture_test_name);

// Returns what the generator prints for this number of entries and this seed.
static std::string generated_ldif(int entries, int seed)
{
    LoadRun gen;
    gen.root = make_temp_dir();
    gen.cwd = gen.root;
    run_program(&gen, {built_program("bench/gen-ldif"), std::to_string(entries),
                       std::to_string(seed)});
    // EXPECT, since ASSERT returns without a value and does not compile in a function that returns
    // a string.
    EXPECT_EQ(gen.status, 0) << gen.err;
    run_free(&gen);
    return gen.out;
}

static std::string bench_config(void)
{
    return read_file(std::string(DBFORGE_SOURCE_DIR) + "/bench/bench.conf");
}

// B of the generated directories: telephoneNumber dropped, member's kinds
// changed, title and ou added; cn and mail lose approx.
static std::string bench_config_b(void)
{
    std::string conf = bench_config();
    // Replaces the first occurrence of an exact piece of bench.conf, tabs included. If that file
    // is edited and the text no longer matches, the EXPECT fails; otherwise A and B would quietly
    // become alike and the tests would prove less.
    auto replace = [&](const std::string &from, const std::string &to) {
        size_t at = conf.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            conf.replace(at, from.size(), to);
    };
    // Splits one index line into two: sn and uid keep approx, cn and mail go to a new line without
    // it, where title and ou join them.
    replace("index\t\tcn,sn,mail,uid\t\tpres,eq,approx,sub",
            "index\t\tsn,uid\t\tpres,eq,approx,sub\nindex cn,mail,title,ou pres,eq,sub");
    replace("index\t\ttelephoneNumber\t\tpres,eq,sub\n", "");
    replace("index\t\tmember\t\t\tpres,eq", "index\t\tmember\t\t\tsub");
    return conf;
}

TEST(RebuildGenerated, ListsPastBothThresholdsInMemoryAndSpilled)
{
    // 5000 entries: presence and common keys pass 2046 (header and two
    // blocks) and 4092 ids (allids).
    std::string ldif = generated_ldif(5000, 7);
    std::string a = bench_config(), b = bench_config_b();
    expect_rebuild_matches(ldif, a, b, {}, {"db"}, {"--remove-unindexed"}, nullptr, "-j 1");
    // Four jobs and a small budget make the same lists come together by another route; the
    // expected files do not change.
    expect_rebuild_matches(ldif, a, b, {}, {"db"}, {"--remove-unindexed", "-j", "4"}, "64K",
                           "-j 4, DBFORGE_MEMORY=64K");
}

TEST(RebuildGenerated, NamedTypesOnlyAreRewritten)
{
    std::string ldif = generated_ldif(1500, 8);
    std::string b = bench_config_b();
    RebuildCase fresh = case_new(ldif, bench_config(), b, {"db"});
    ASSERT_EQ(run_in(&fresh, load_command("b.conf", {})), 0) << fresh.run.err;
    RebuildCase c = case_new(ldif, bench_config(), b, {"db"});
    ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
    DirImage before = image_of(c.run.cwd + "/db");
    // "CN" is in capitals on purpose of the check below: the name must select cn.dbb whatever its
    // case.
    ASSERT_EQ(run_in(&c, index_command({"-j", "2", "CN", "title"})), 0) << c.run.err;
    DirImage after = image_of(c.run.cwd + "/db"), want = image_of(fresh.run.cwd + "/db");
    EXPECT_EQ(after.at("cn.dbb"), want.at("cn.dbb"));
    EXPECT_EQ(after.at("title.dbb"), want.at("title.dbb"));
    // cn loses approx under B, so its file must have changed. Without this, the equality with the
    // fresh load would also hold for a rebuild that did nothing.
    EXPECT_NE(before.at("cn.dbb"), after.at("cn.dbb"));
    // mail and member have other kinds in b.conf, yet must keep their old contents because they
    // were not named. telephonenumber is no longer indexed at all, but stays since
    // --remove-unindexed is not given.
    for (const char *kept : {"mail.dbb", "member.dbb", "telephonenumber.dbb", "sn.dbb"})
        EXPECT_EQ(after.at(kept), before.at(kept)) << kept;
    // the file of the dropped type is only listed
    EXPECT_NE(c.run.err.find("telephonenumber.dbb\": the configuration does not index"),
              std::string::npos) << c.run.err;
    EXPECT_NE(c.run.out.find("cn.dbb\": "), std::string::npos) << c.run.out;
    run_free(&fresh.run);
    run_free(&c.run);
}

// A continuation key is made of a backslash, the key and the first id of the block. "=120"
// starting at id 47 and "=1" starting at id 2047 both give \=12047.
TEST(RebuildGenerated, ContinuationKeysOfTwoListsCoincide)
{
    // "=120" splits at entry 2093 and holds \=12047 when "=1" splits at 4093:
    // "=1" becomes allids there, as one insertion after another makes it.
    std::string ldif;
    for (int i = 1; i <= 4200; i++) {
        ldif += "dn: cn=e" + std::to_string(i) + ",o=x\n";
        // Ids 47 to 2093 are 2047 ids, one more than the 2046 a list holds before it splits, so
        // the split falls exactly on the last of them.
        if (i >= 47 && i <= 2093)
            ldif += "x: 120\n";
        // Again 2047 ids, from 2047 to 4093. Entries 2047 to 2093 carry both values, and the
        // second split comes 2000 entries after the first. Moving any of these bounds undoes the
        // clash.
        if (i >= 2047 && i <= 4093)
            ldif += "x: 1\n";
        ldif += "\n";
    }
    // A has no index line, so the file for x is made by the rebuild alone.
    std::string a = "database ldbm\nsuffix \"o=x\"\ndirectory db\n";
    expect_rebuild_matches(ldif, a, a + "index x eq\n", {}, {"db"}, {"-j", "2"}, nullptr, "clash");
    // A budget whose half holds a few hundred entries' values: the entries
    // are read again and again, a range of ids each time, and the clash
    // still falls where the ids meet it.
    expect_rebuild_matches(ldif, a, a + "index x eq\n", {}, {"db"}, {"-j", "3", "x"}, "64K",
                           "clash, read in ranges");
}

// Names of the unfinished files in dir; empty after a rebuild that ran to its end.
static std::vector<std::string> leftovers(const std::string &dir)
{
    std::vector<std::string> found;
    for (const std::string &name : list_dir(dir))
        if (ends_with(name, TEMP_SUFFIX))
            found.push_back(name);
    return found;
}

// Starts argv in cwd with its output thrown away, kills it after `micros`.
static void run_and_kill(const std::string &cwd, const std::vector<std::string> &argv, int micros)
{
    // Empties the stdio buffers so the child does not start with a copy of output still waiting to
    // be written.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        exec_program(argv);
    }
    // Must stand before the kill: a failed fork returns -1, and kill(-1, SIGKILL) would go to
    // every process this user may signal.
    ASSERT_GT(pid, 0);
    usleep((useconds_t)micros);
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting makes sure the killed program is gone before the caller reads the directory or
    // starts another run in it.
    waitpid(pid, &status, 0);
}

TEST(RebuildKill, EveryFileOldOrNewThenTheRerunCompletes)
{
    std::string ldif = generated_ldif(6000, 9);
    std::string b = bench_config_b();
    RebuildCase fresh = case_new(ldif, bench_config(), b, {"db"});
    ASSERT_EQ(run_in(&fresh, load_command("b.conf", {})), 0) << fresh.run.err;
    DirImage want = image_of(fresh.run.cwd + "/db");
    RebuildCase c = case_new(ldif, bench_config(), b, {"db"});
    ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
    std::string db = c.run.cwd + "/db";
    DirImage old = image_of(db);
    // All runs work on the same directory, so a later one may start from a mixture of old and new
    // files. The delays spread the kill from before any work to well into the run or past its end.
    for (int micros : {0, 20000, 60000, 150000, 300000, 600000, 1200000}) {
        SCOPED_TRACE("killed after " + std::to_string(micros) + " us");
        run_and_kill(c.run.cwd, index_command({"-j", "2"}), micros);
        for (const auto &f : image_of(db)) {
            if (ends_with(f.first, TEMP_SUFFIX))
                continue;
            // count() is asked first because at() throws for a missing name; title.dbb, for one,
            // exists only in the new image.
            bool is_old = old.count(f.first) != 0 && old.at(f.first) == f.second;
            bool is_new = want.count(f.first) != 0 && want.at(f.first) == f.second;
            EXPECT_TRUE(is_old || is_new) << f.first << " is neither the old nor the new file";
        }
    }
    // what a killed run may leave, and a damaged one of its kind
    write_file(db + "/cn.dbb.rebuild", "half a file");
    write_file(db + "/gone.dbb.rebuild", "");
    // --remove-unindexed is needed here for the directory to match the fresh load, which has no
    // telephonenumber.dbb.
    ASSERT_EQ(run_in(&c, index_command({"-j", "2", "--remove-unindexed"})), 0) << c.run.err;
    EXPECT_TRUE(leftovers(db).empty());
    expect_same_files(want, image_of(db), "rerun");
    run_free(&fresh.run);
    run_free(&c.run);
}

// Three entries, numbered from 1 in this order, so cn=a is entry 2 and cn=b is entry 3.
static const char SMALL_LDIF[] = "dn: o=x\nobjectclass: organization\n\n"
                                 "dn: cn=a,o=x\nobjectclass: person\ncn: Alpha\n\n"
                                 "dn: cn=b,o=x\nobjectclass: person\ncn: Beta\n\n";
static const char SMALL_CONF[] = "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn eq\n";

// Replaces the stored text of entry id (its data bytes as given).
static void overwrite_entry(const std::string &db, ID id, const std::string &data)
{
    std::string path = db + "/id2entry.dbb";
    DbHandle h = ldbm_file_open(path.c_str(), O_RDWR, 0600, 100000);
    ASSERT_NE(h, nullptr);
    // The key is the id in four bytes, lowest first. Only the lowest is filled in, so id must be
    // below 256.
    unsigned char key[4] = {(unsigned char)id, 0, 0, 0};
    // LDBM_REPLACE because the load has already stored a record under this key.
    ASSERT_EQ(ldbm_store(h, ldbm_datum_of(key, 4),
                         ldbm_datum_of(data.data(), (unsigned)data.size()), LDBM_REPLACE),
              0);
    // Closed before the rebuild opens the same file in another process.
    ldbm_file_close(h);
}

TEST(RebuildErrors, DamagedEntryRecordsLeaveTheOldFiles)
{
    // size is given apart from the text because the records contain zero bytes, at which a plain C
    // string would end. The first text is 11 bytes long, which leaves out the literal's own
    // closing zero.
    static const struct {
        const char *data;
        size_t size;
        const char *reason;
    } cases[] = {
        {"3\ncn: Beta\n", 11, "does not end with a zero byte"},
        {"3\ncn: Beta\n\0", 12, "its id line names another entry"},
        {"cn: Beta\n\0", 10, "does not begin with its id line"},
        {"2\ncn: B\0eta\n\0", 13, "holds a zero byte before its end"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.reason);
        RebuildCase c = case_new(SMALL_LDIF, SMALL_CONF, std::string(SMALL_CONF) + "index sn\n",
                                 {"db"});
        ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
        std::string db = c.run.cwd + "/db";
        overwrite_entry(db, 2, std::string(k.data, k.size));
        DirImage before = image_of(db);
        // Only cn is asked for, whose values come from the damaged record; the run must fail and
        // leave cn.dbb as it was.
        EXPECT_EQ(run_in(&c, index_command({"cn"})), 1);
        EXPECT_NE(c.run.err.find("entry 2 of \"db/id2entry.dbb\" is damaged: "), std::string::npos)
            << c.run.err;
        EXPECT_NE(c.run.err.find(k.reason), std::string::npos) << c.run.err;
        expect_same_files(before, image_of(db), "after the failed run");
        run_free(&c.run);
    }
}

// A stored text's bad lines are skipped as the loader's reader skips them,
// the value of an indexed type or of any other: the rebuilt file is that of
// a load of the good lines alone, with the types named or chosen from the
// entries (a type whose only line is bad is held by no entry).
TEST(RebuildRecords, BadLinesOfAStoredTextAreSkipped)
{
    static const char STORED[] = "2\nobjectclass: person\ndescription:\ntitle:: !!\n"
                                 "cn:: !!\ncn:\ncn: Gamma\n: x\nno colon\nsn: S\n";
    static const char GOOD[] = "dn: o=x\nobjectclass: organization\n\n"
                               "dn: cn=a,o=x\nobjectclass: person\ncn: Gamma\n\n"
                               "dn: cn=b,o=x\nobjectclass: person\ncn: Beta\n\n";
    std::string b = std::string(SMALL_CONF) + "index description,title eq\n";
    RebuildCase fresh = case_new(GOOD, SMALL_CONF, b, {"db"});
    ASSERT_EQ(run_in(&fresh, load_command("b.conf", {})), 0) << fresh.run.err;
    DirImage want = image_of(fresh.run.cwd + "/db");
    for (const std::vector<std::string> &types :
         std::vector<std::vector<std::string>>{{"cn"}, {}}) {
        SCOPED_TRACE(types.empty() ? "every type" : "cn named");
        RebuildCase c = case_new(SMALL_LDIF, SMALL_CONF, b, {"db"});
        ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
        std::string db = c.run.cwd + "/db";
        overwrite_entry(db, 2, std::string(STORED, sizeof STORED));
        ASSERT_EQ(run_in(&c, index_command(types)), 0) << c.run.err;
        DirImage got = image_of(db);
        EXPECT_TRUE(got.at("cn.dbb") == want.at("cn.dbb"));
        EXPECT_EQ(got.count("description.dbb") + got.count("title.dbb"), 0u);
        run_free(&c.run);
    }
    run_free(&fresh.run);
}

TEST(RebuildErrors, RefusedRunsSayWhy)
{
    // loaded says whether the directory is filled first. Where it is false the image taken before
    // is that of an unloaded folder, and the refused run must add no file to it.
    static const struct {
        const char *what;
        std::vector<std::string> words;
        bool loaded;
        const char *message;
    } cases[] = {
        {"no id2entry.dbb", {}, false, "\"db/id2entry.dbb\" is missing"},
        {"an unindexed type", {"title"}, true,
         "attribute type \"title\" is not indexed by the configuration"},
        {"a store's name", {"dn2id"}, true, "is the name of a store of the database"},
        {"no jobs", {"-j", "0"}, true, "usage: dbforge-index"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        RebuildCase c = case_new(SMALL_LDIF, SMALL_CONF, SMALL_CONF, {"db"});
        if (k.loaded) {
            ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
        }
        DirImage before = image_of(c.run.cwd + "/db");
        EXPECT_EQ(run_in(&c, index_command(k.words)), 1);
        EXPECT_NE(c.run.err.find(k.message), std::string::npos) << c.run.err;
        expect_same_files(before, image_of(c.run.cwd + "/db"), "after the refused run");
        run_free(&c.run);
    }
}

TEST(RebuildErrors, DirectoryInUseByAnotherProgram)
{
    RebuildCase c = case_new(SMALL_LDIF, SMALL_CONF, SMALL_CONF, {"db"});
    ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
    std::string db = c.run.cwd + "/db";
    DirImage before = image_of(db);
    // a child holds the lock as a load would
    int ready[2];
    // The pipe tells the parent when the lock is held; without it the rebuild could start before
    // the child got that far.
    ASSERT_EQ(pipe(ready), 0);
    fflush(nullptr);
    pid_t holder = fork();
    if (holder == 0) {
        // A failure to lock is reported as 'n', so the parent stops with a clear mismatch and does
        // not wait for a byte that will not come.
        char byte = directory_lock(db.c_str(), DIRECTORY_LOCK_EXCLUSIVE) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        // Keeps the child alive, and with it the lock, until the parent kills it.
        pause();
        _exit(0);
    }
    char byte = 0;
    // Blocks until the child has tried to lock.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(run_in(&c, index_command({})), 1);
    EXPECT_NE(c.run.err.find("another program is using the database directory"), std::string::npos)
        << c.run.err;
    // and a load is refused while a rebuild holds it: the same lock
    EXPECT_EQ(run_in(&c, load_command("a.conf", {})), 1);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    expect_same_files(before, image_of(db), "after the refused runs");
    run_free(&c.run);
}

TEST(RebuildFiles, UnindexedFilesListedOrRemovedAndUnheldTypesLoseTheirFile)
{
    std::string a = std::string(SMALL_CONF) + "index sn,description eq\n";
    // The added entry is the only one with sn, so that the load under A writes an sn.dbb for B to
    // drop.
    RebuildCase c = case_new(SMALL_LDIF + std::string("dn: cn=c,o=x\nsn: S\n\n"), a,
                             std::string(SMALL_CONF) + "index description eq\n", {"db"});
    ASSERT_EQ(run_in(&c, load_command("a.conf", {})), 0) << c.run.err;
    std::string db = c.run.cwd + "/db";
    // No entry has a description, so the load made no such file; a copy of cn.dbb stands in for an
    // outdated one.
    write_file(db + "/description.dbb", read_file(db + "/cn.dbb"));
    ASSERT_EQ(run_in(&c, index_command({"cn", "description"})), 0) << c.run.err;
    EXPECT_NE(c.run.err.find("Warning: \"db/sn.dbb\": the configuration does not index sn"),
              std::string::npos) << c.run.err;
    struct stat st;
    // Without --remove-unindexed the file is reported and kept.
    EXPECT_EQ(stat((db + "/sn.dbb").c_str(), &st), 0);
    // no entry holds description: a load writes no file for it
    EXPECT_NE(stat((db + "/description.dbb").c_str(), &st), 0);
    // With no types named, the run covers all that b.conf indexes, and the option turns the
    // earlier warning into a removal.
    ASSERT_EQ(run_in(&c, index_command({"--remove-unindexed"})), 0) << c.run.err;
    EXPECT_NE(stat((db + "/sn.dbb").c_str(), &st), 0);
    EXPECT_NE(c.run.out.find("Removed \"db/sn.dbb\""), std::string::npos) << c.run.out;
    run_free(&c.run);
}
