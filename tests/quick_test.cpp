// Quick mode (-q) against the load without it: every fixture with -j 1, 2,
// 3, 4 and 8, generated directories of several sizes and seeds (one run with the
// list budget so small that every table spills), and directories built so
// that continuation keys of two lists coincide, one value with more keys
// than the budget lets a table hold, and more indexed types than the
// open-file cache has places. The result must be the same:
// database files (dumped), NEXTID, console output, trace file, exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/fixture_runner.h"

static const char MEMORY_VARIABLE[] = "DBFORGE_MEMORY";
static const char BENCH_CONFIG[] = "/bench/bench.conf";

// Everything a load leaves: its outputs and each file of its directory.
typedef struct LoadImage {
    int status;
    std::string out, err, trace;
    std::map<std::string, std::string> files;  // name -> NEXTID text or dump
} LoadImage;

static LoadImage image_of(const LoadRun &run, const std::string &dir)
{
    LoadImage im;
    im.status = run.status;
    im.out = run.out;
    im.err = run.err;
    im.trace = read_file(run.cwd + "/dbforge.trc");
    std::string path = run.cwd + "/" + dir;
    for (const std::string &name : list_dir(path)) {
        bool db = name.size() > 4 && name.compare(name.size() - 4, 4, ".dbb") == 0;
        im.files[name] = db ? dump_file(path + "/" + name) : read_file(path + "/" + name);
    }
    return im;
}

// traces: the trace files must agree too (not so when one load has debug
// bits set and the other not).
static void expect_same(const LoadImage &want, const LoadImage &got, const std::string &what,
                        bool traces = true)
{
    EXPECT_EQ(got.status, want.status) << what;
    EXPECT_EQ(escape_output(got.out), escape_output(want.out)) << what;
    EXPECT_EQ(escape_output(got.err), escape_output(want.err)) << what;
    if (traces) {
        EXPECT_EQ(escape_output(got.trace), escape_output(want.trace)) << what;
    }
    std::vector<std::string> want_names, got_names;
    for (const auto &f : want.files)
        want_names.push_back(f.first);
    for (const auto &f : got.files)
        got_names.push_back(f.first);
    ASSERT_EQ(got_names, want_names) << what;
    for (const auto &f : want.files)
        EXPECT_TRUE(got.files.at(f.first) == f.second) << what << ": " << f.first << " differs";
}

// One load of in.ldif with rosterd.conf (both already in `dir`, copied into
// a fresh working directory) with extra words; `memory` sets the budget.
static LoadImage load_image(const std::string &dir, const std::vector<std::string> &extra,
                            const char *memory = nullptr)
{
    LoadRun run = load_run_new();
    write_file(run.cwd + "/in.ldif", read_file(dir + "/in.ldif"));
    write_file(run.cwd + "/rosterd.conf", read_file(dir + "/rosterd.conf"));
    std::vector<std::string> argv = {built_program("dbforge"), "-i", "in.ldif", "-f",
                                     "rosterd.conf"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (memory != nullptr)
        setenv(MEMORY_VARIABLE, memory, 1);
    run_program(&run, argv);
    unsetenv(MEMORY_VARIABLE);
    LoadImage im = image_of(run, "db");
    run_free(&run);
    return im;
}

// Loads `dir` without -q and then in each quick variant; all must agree.
static void expect_quick_agrees(const std::string &dir, const std::vector<std::string> &args,
                                bool spill)
{
    LoadImage want = load_image(dir, args);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *jobs : {"1", "2", "3", "4", "8"}) {
        std::vector<std::string> quick = args;
        quick.insert(quick.end(), {"-q", "-j", jobs});
        expect_same(want, load_image(dir, quick), std::string("-q -j ") + jobs);
    }
    if (spill) {
        std::vector<std::string> quick = args;
        quick.insert(quick.end(), {"-q", "-j", "4"});
        expect_same(want, load_image(dir, quick, "64K"), "-q -j 4 with DBFORGE_MEMORY=64K");
    }
}

class QuickFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(QuickFixture, MatchesExpectationsAtEveryJobCount)
{
    for (const char *jobs : {"1", "2", "3", "4", "8"}) {
        LoadRun run = run_fixture(GetParam(), {"-q", "-j", jobs});
        SCOPED_TRACE(std::string("-q -j ") + jobs);
        expect_fixture_result(GetParam(), run);
        run_free(&run);
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, QuickFixture, ::testing::ValuesIn(fixture_names()),
                         fixture_test_name);

// A directory of the benchmark's generator, loaded with its configuration.
static std::string generated_dir(int entries, int seed)
{
    std::string dir = make_temp_dir();
    LoadRun gen;
    gen.root = dir;
    gen.cwd = dir;
    run_program(&gen, {built_program("bench/gen-ldif"), std::to_string(entries),
                       std::to_string(seed)});
    EXPECT_EQ(gen.status, 0) << gen.err;
    write_file(dir + "/in.ldif", gen.out);
    write_file(dir + "/rosterd.conf", read_file(std::string(DBFORGE_SOURCE_DIR) + BENCH_CONFIG));
    return dir;
}

TEST(QuickGenerated, SmallDirectoryTwoSeeds)
{
    for (int seed : {1, 2}) {
        std::string dir = generated_dir(400, seed);
        SCOPED_TRACE("seed " + std::to_string(seed));
        expect_quick_agrees(dir, {}, false);
        remove_tree(dir);
    }
}

TEST(QuickGenerated, LargerDirectoryAndSpilledLists)
{
    std::string dir = generated_dir(2500, 3);
    expect_quick_agrees(dir, {}, true);
    remove_tree(dir);
}

TEST(QuickGenerated, KeysOfListsTurnedAllidsAreDroppedAsTheyAreMade)
{
    // Past 4093 entries the presence keys and the common substring pieces
    // are allids: the jobs that make keys drop them. A budget of 96M gives
    // the smallest batches of insertions (so that lists turn full between
    // batches) and no spill (which would start the lists again): 96M leaves
    // the lists 28M beside the library's caches of this configuration. With debug
    // bits set every index pass reads the input itself and nothing is
    // dropped ahead: the files must agree.
    std::string dir = generated_dir(16000, 4);
    LoadImage want = load_image(dir, {"-q", "-d", "2048"});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *jobs : {"1", "3"})
        expect_same(want, load_image(dir, {"-q", "-j", jobs}, "96M"),
                    std::string("-q -j ") + jobs, false);
    remove_tree(dir);
}

// Writes `text` to the FIFO at `path` in two halves, `pause_ms` apart, and
// ends (a forked child).
[[noreturn]] static void feed_in_two_bursts(const std::string &path, const std::string &text,
                                            long pause_ms)
{
    signal(SIGPIPE, SIG_DFL);
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0)
        _exit(1);
    size_t half = text.size() / 2;
    auto put = [fd](const char *p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd, p, n);
            if (w <= 0)
                _exit(1);
            p += w;
            n -= (size_t)w;
        }
    };
    put(text.data(), half);
    struct timespec pause = {pause_ms / 1000, (pause_ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
    put(text.data() + half, text.size() - half);
    _exit(0);
}

// The load of `dir` whose input comes through a FIFO in two bursts.
static LoadImage load_image_in_bursts(const std::string &dir, const std::vector<std::string> &extra,
                                      const char *memory)
{
    LoadRun run = load_run_new();
    write_file(run.cwd + "/rosterd.conf", read_file(dir + "/rosterd.conf"));
    std::string fifo = run.cwd + "/in.fifo";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string text = read_file(dir + "/in.ldif");
    fflush(nullptr);
    pid_t writer = fork();
    if (writer == 0)
        feed_in_two_bursts(fifo, text, 300);
    std::vector<std::string> argv = {built_program("dbforge"), "-i", "in.fifo", "-f",
                                     "rosterd.conf"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    setenv(MEMORY_VARIABLE, memory, 1);
    run_program(&run, argv);
    unsetenv(MEMORY_VARIABLE);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    LoadImage im = image_of(run, "db");
    run_free(&run);
    return im;
}

// The batches the gathering has no room for are put aside while the input
// is read on; during the pause between the two bursts of the input the
// gathering catches up, and those put aside come back while the second
// burst is still read and put aside behind them. A budget of 96M leaves two
// batches in flight; the files must be those of the plain file's load.
TEST(QuickGenerated, BatchesPutAsideComeBackWhileTheInputIsStillRead)
{
    std::string dir = generated_dir(16000, 5);
    LoadImage want = load_image(dir, {"-q", "-j", "1"});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *jobs : {"1", "3"})
        expect_same(want, load_image_in_bursts(dir, {"-q", "-j", jobs}, "96M"),
                    std::string("-q -j ") + jobs + " from a FIFO in two bursts");
    remove_tree(dir);
}

TEST(QuickGenerated, DebugTracesOfEveryPass)
{
    // With debug bits set each pass reads the input itself; its traces must
    // come out as often and in the same order.
    std::string dir = generated_dir(300, 4);
    expect_quick_agrees(dir, {"-d", "2048"}, false);
    remove_tree(dir);
}

// One value whose keys are many times what a budget of 64K lets a table
// hold: they go to the table in pieces, which spill within the entry, and
// its id must count once in every list, the runs of the spills merged. The
// lists it shares with the entries around it split and turn allids after it.
TEST(QuickGenerated, ValueWithMoreKeysThanTheBudgetHolds)
{
    static const char *const words[] = {"alpha", "beta", "gamma", "delta", "omega", "kappa"};
    std::string text;
    int id = 0;
    auto entry = [&](const std::string &cn) {
        id++;
        text += "dn: cn=e" + std::to_string(id) + ",o=x\nobjectclass: person\ncn: " + cn + "\n\n";
    };
    text = "dn: o=x\nobjectclass: organization\n\n";
    id = 1;
    for (int i = 0; i < 2045; i++)
        entry("alpha beta gamma " + std::to_string(i));
    std::string big;
    unsigned seed = 11;
    while (big.size() < (300u << 10)) {
        seed = seed * 1103515245u + 12345u;
        big += words[(seed >> 16) % 6];
        big += std::to_string((seed >> 8) % 1000) + " ";
    }
    entry(big);
    for (int i = 0; i < 2100; i++)
        entry("delta omega alpha " + std::to_string(i));
    std::string dir = make_temp_dir();
    write_file(dir + "/in.ldif", text);
    write_file(dir + "/rosterd.conf",
               "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn pres,eq,sub\n");
    expect_quick_agrees(dir, {}, true);
    remove_tree(dir);
}

// Entries 1 .. n; lines[i] are the extra lines of entry i, dn[i] its DN.
static std::string ldif_of(const std::vector<std::string> &dn,
                           const std::vector<std::string> &lines)
{
    std::string text;
    for (size_t i = 1; i < dn.size(); i++)
        text += "dn: " + dn[i] + "\n" + lines[i] + "\n";
    return text;
}

// Two lists whose continuation keys coincide ("\=1" + "2047" and "\=120" +
// "47"; for the children, parents 1 and 12 with first children 247 and 47).
// The list that splits while the other holds the key becomes allids; one
// that splits after the other has become allids (and deleted its blocks)
// does not; in one entry the earlier line decides.
TEST(QuickClash, ContinuationKeysOfTwoListsCoincide)
{
    const int n = 6200;
    std::vector<std::string> dn(n + 1), lines(n + 1);
    // id2children: 1 = o=x (suffix), 2 = o=y (top level), 12 = ou=p,o=y.
    dn[1] = "o=x";
    dn[2] = "o=y";
    for (int i = 3; i <= n; i++) {
        std::string leaf = "cn=e" + std::to_string(i);
        bool under_one = i >= 247 && i % 2 == 1 && i <= 4400;
        bool under_twelve = (i >= 47 && i <= 246) || (i >= 247 && i % 2 == 0 && i <= 4400);
        dn[i] = i == 12 ? "ou=p,o=y"
                : under_one ? leaf + ",o=x"
                : under_twelve ? leaf + ",ou=p,o=y"
                               : leaf + ",o=y";
    }
    for (int i = 1; i <= n; i++) {
        // x: "120" splits at 2093 and holds \=12047 while "1" splits (4093).
        if (i >= 47 && i <= 2093)
            lines[i] += "x: 120\n";
        if (i >= 2047 && i <= 4093)
            lines[i] += "x: 1\n";
        // y: "120" turns allids at 4139, before "1" splits at 6185 - 1 entries.
        if (i >= 47 && i <= 4139)
            lines[i] += "y: 120\n";
        if (i == 2047 || (i >= 4140 && i <= 6185))
            lines[i] += "y: 1\n";
        // z, w: in entry 4139 "120" turns allids and "1" splits; the line
        // that comes first in the entry happens first.
        bool one = i == 2047 || (i >= 2094 && i <= 4139);
        bool big = i >= 47 && i <= 4139;
        if (big)
            lines[i] += "z: 120\n";
        if (one)
            lines[i] += "z: 1\nw: 1\n";
        if (big)
            lines[i] += "w: 120\n";
    }
    std::string dir = make_temp_dir();
    write_file(dir + "/in.ldif", ldif_of(dn, lines));
    write_file(dir + "/rosterd.conf", "database ldbm\nsuffix \"o=x\"\ndirectory db\n"
                                      "index x,y,z,w eq\n");

    LoadImage want = load_image(dir, {});
    ASSERT_EQ(want.status, 0) << want.err;
    // The scenarios do what they claim (in the load without -q).
    struct Expect {
        const char *file;
        const char *line;  // start of the dump line of the list's key
    } expects[] = {
        {"x.dbb", "\"=1\\0\" => allids"},        {"x.dbb", "\"=120\\0\" => indirect"},
        {"y.dbb", "\"=1\\0\" => indirect"},      {"z.dbb", "\"=1\\0\" => indirect"},
        {"w.dbb", "\"=1\\0\" => allids"},        {"id2children.dbb", "\"=1\\0\" => allids"},
        {"id2children.dbb", "\"=12\\0\" => indirect"},
    };
    for (const Expect &e : expects)
        EXPECT_NE(("\n" + want.files[e.file]).find(std::string("\n") + e.line), std::string::npos)
            << e.file << ": " << e.line;

    // With more than one worker the keys of a type are split in parts: the
    // lists that clash are then gathered apart.
    for (const char *jobs : {"1", "2", "3", "4", "8"})
        expect_same(want, load_image(dir, {"-q", "-j", jobs}), std::string("-q -j ") + jobs);
    expect_same(want, load_image(dir, {"-q", "-j", "4"}, "64K"), "spilled");
    remove_tree(dir);
}

// More indexed types than the open-file cache has places for, the biggest
// met first and last: the files written before their passes are the biggest, the
// others take the places of files whose passes are over.
TEST(QuickPlaces, MoreTypesThanPlacesBiggestLast)
{
    const int n = 3000, types = 12;
    std::vector<std::string> dn(n + 1), lines(n + 1);
    dn[1] = "o=x";
    for (int i = 2; i <= n; i++)
        dn[i] = "cn=e" + std::to_string(i) + ",o=x";
    std::string index;
    for (int k = 0; k < types; k++) {
        std::string type = "t" + std::to_string(k);
        index += (k == 0 ? "" : ",") + type;
        // Type k is in one entry of (types - k): the later, the more values;
        // but the first is in all, so that it is not the smallest written
        // ahead (whose place would be the first taken).
        for (int i = 1; i <= n; i++)
            if (k == 0 || i % (types - k) == 0)
                lines[i] += type + ": v" + std::to_string(i % 97) + " w" + std::to_string(i) + "\n";
    }
    std::string dir = make_temp_dir();
    write_file(dir + "/in.ldif", ldif_of(dn, lines));
    write_file(dir + "/rosterd.conf", "database ldbm\nsuffix \"o=x\"\ndirectory db\n"
                                      "index " + index + " pres,eq,sub\n");
    expect_quick_agrees(dir, {}, true);
    remove_tree(dir);
}

// DNs that give every DN warning: duplicates in other letter cases and
// spacing, children before their parents, parents never met, top-level
// entries and entries outside the suffix, records without a DN. Under a
// 64K budget the DNs go to many sorted runs on disk; the warnings, their
// order and the files must be those of the load without -q at every -j.
TEST(QuickDnRuns, SpilledDnsGiveTheSameWarningsAndFiles)
{
    std::string text = "dn: o=x\no: x\n\n";
    for (int i = 2; i <= 3000; i++) {
        int unit = i % 37;
        std::string dn;
        switch (i % 11) {
        case 0: dn = "CN=E" + std::to_string(i - 7) + ", OU=U" + std::to_string((i - 7) % 37) +
                     ",o=x"; break;                                  // duplicate of an earlier one
        case 1: dn = "ou=u" + std::to_string(unit) + ",o=x"; break;  // a unit, often after its children
        case 2: dn = "cn=e" + std::to_string(i) + ",ou=gone" + std::to_string(unit) + ",o=x"; break;
        case 3: dn = i % 2 ? "o=top" + std::to_string(i) : "cn=e" + std::to_string(i) + ",o=other";
                break;
        case 4: text += "cn: no dn " + std::to_string(i) + "\n\n"; continue;
        default: dn = "cn=e" + std::to_string(i) + ",ou=u" + std::to_string(unit) + ",o=x";
        }
        text += "dn: " + dn + "\ncn: e" + std::to_string(i) + "\n\n";
    }
    std::string dir = make_temp_dir();
    write_file(dir + "/in.ldif", text);
    write_file(dir + "/rosterd.conf",
               "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn eq\n");
    LoadImage want = load_image(dir, {});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_NE(want.err.find("Duplicate"), std::string::npos);
    ASSERT_NE(want.err.find("father not exist"), std::string::npos);
    ASSERT_NE(want.err.find("has no dn"), std::string::npos);
    for (const char *jobs : {"1", "2", "3", "8"}) {
        for (const char *memory : {(const char *)nullptr, "64K"}) {
            std::string what = std::string("-q -j ") + jobs + (memory ? " under 64K" : "");
            expect_same(want, load_image(dir, {"-q", "-j", jobs}, memory), what);
        }
    }
    remove_tree(dir);
}

// Generated directories at every -j used, the DNs spilled or not.
TEST(QuickDnRuns, GeneratedDirectoryAtEveryJobCount)
{
    std::string dir = generated_dir(3000, 5);
    LoadImage want = load_image(dir, {"-q", "-j", "1"});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const char *jobs : {"1", "2", "3", "8"})
        expect_same(want, load_image(dir, {"-q", "-j", jobs}, "64K"),
                    std::string("-q -j ") + jobs + " under 64K");
    remove_tree(dir);
}
