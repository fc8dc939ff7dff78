// Memory and threads running short, end to end. Under an address-space limit
// (sh's ulimit -v) every program ends with status 0, or with status 1 and,
// once the standard library's allocations are what fails, the message
// "<program>: out of memory"; never with a signal. A quick load whose worker
// threads the system refuses ends with its reason, and one big value keeps a
// quick load within a small address space whatever its size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixture_runner.h"

static const char SUCCESS[] = "<<<< LDBM Database ended successfully >>>>";
static const uid_t UNPRIVILEGED = 65534;

// The sanitizers reserve terabytes of address space: no limit of it leaves
// them room to start, so these cases cannot run in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "a sanitizer build cannot run under ulimit -v"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

enum {
    LIMIT_FIRST_KB = 16 << 10,
    LIMIT_STEP_KB = 4 << 10,
    LIMIT_LAST_KB = 1 << 20,
    BIG_DN_BYTES = 16 << 20,
    BIG_VALUE_BYTES = 10 << 20,
    BIG_VALUE_LIMIT_KB = 320 << 10,   // the quick load needs about half of it
};

// argv run by sh under "ulimit -v kb", the words passed as they are.
static void run_limited(LoadRun *run, int kb, const std::vector<std::string> &argv)
{
    std::vector<std::string> sh = {"/bin/sh", "-c",
                                   "ulimit -v " + std::to_string(kb) + " && exec \"$@\"", "sh"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    run_program(run, sh);
}

static LoadRun fresh_run(const std::string &ldif, const std::string &conf)
{
    LoadRun run = load_run_new();
    write_file(run.cwd + "/in.ldif", ldif);
    write_file(run.cwd + "/rosterd.conf", conf);
    return run;
}

static std::string big_dn_ldif(void)
{
    return "dn: o=x\nobjectclass: organization\n\ndn: cn=" + std::string(BIG_DN_BYTES, 'a') +
           ",o=x\ncn: b\n\n";
}

static const char PLAIN_CONF[] = "database ldbm\nsuffix \"o=x\"\ndirectory db\n";

typedef struct MemoryCase {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    bool needs_database;          // the input loaded into db/ first
} MemoryCase;

TEST(OutOfMemory, EveryProgramEndsWithItsMessageAndStatusOne)
{
    SKIP_UNDER_SANITIZER();
    const MemoryCase cases[] = {
        {"load", "dbforge", {"-i", "in.ldif", "-f", "rosterd.conf"}, false},
        {"quick load, two jobs", "dbforge", {"-q", "-j", "2", "-i", "in.ldif", "-f", "rosterd.conf"},
         false},
        {"dump", "dbforge-dump", {"db/id2entry.dbb"}, true},
    };
    std::string ldif = big_dn_ldif();
    for (const MemoryCase &c : cases) {
        SCOPED_TRACE(c.name);
        LoadRun run = fresh_run(ldif, PLAIN_CONF);
        if (c.needs_database) {
            LoadRun load = run;
            run_program(&load, {built_program("dbforge"), "-q", "-i", "in.ldif", "-f",
                                "rosterd.conf"});
            ASSERT_EQ(load.status, 0) << load.err;
        }
        std::vector<std::string> argv = {built_program(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string message = std::string(c.program) + ": out of memory\n";
        // From a limit too small for anything up: each run fails cleanly
        // (the checked allocators say nothing without debugging), until the
        // standard library's allocations are the first to fail.
        bool said = false;
        for (int kb = LIMIT_FIRST_KB; kb <= LIMIT_LAST_KB && !said; kb += LIMIT_STEP_KB) {
            run_limited(&run, kb, argv);
            SCOPED_TRACE("ulimit -v " + std::to_string(kb));
            ASSERT_TRUE(run.status == 0 || run.status == 1) << run.status << "\n" << run.err;
            if (run.status == 0)
                break;
            EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
            said = run.err.find(message) != std::string::npos;
        }
        EXPECT_TRUE(said) << "no run said " << message;
        run_free(&run);
    }
}

TEST(OutOfMemory, OneBigValueKeepsAQuickLoadWithinItsBudget)
{
    SKIP_UNDER_SANITIZER();
    // Its substring keys alone are 85 times the value: they reach the lists
    // in pieces, so the load fits where the value's copies fit.
    std::string value;
    unsigned seed = 5;
    while (value.size() < BIG_VALUE_BYTES) {
        seed = seed * 1103515245u + 12345u;
        value += (char)('a' + (seed >> 16) % 27);
        if (value.back() == '{')
            value.back() = ' ';
    }
    LoadRun run = fresh_run("dn: o=x\nobjectclass: organization\n\ndn: cn=big,o=x\ncn: " + value +
                                "\n\n",
                            std::string(PLAIN_CONF) + "index cn sub\n");
    setenv("DBFORGE_MEMORY", "64M", 1);
    run_limited(&run, BIG_VALUE_LIMIT_KB,
                {built_program("dbforge"), "-q", "-j", "2", "-i", "in.ldif", "-f", "rosterd.conf"});
    unsetenv("DBFORGE_MEMORY");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(SUCCESS), std::string::npos);
    run_free(&run);
}

// In the child of a run: an unprivileged user allowed no more processes than
// it has, so that no thread can be started.
static void allow_no_thread(void)
{
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0))
        _exit(126);
    struct rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0)
        _exit(126);
}

TEST(WorkerThreads, NoneToBeHadEndsTheQuickLoadWithWhy)
{
    LoadRun run = fresh_run("dn: o=x\nobjectclass: organization\n\n", PLAIN_CONF);
    for (const std::string &d : {run.root, run.cwd, run.cwd + "/db"})
        chmod(d.c_str(), 0777);
    run_program_with(&run, {built_program("dbforge"), "-q", "-j", "2", "-i", "in.ldif", "-f",
                            "rosterd.conf"},
                     allow_no_thread);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("dbforge: cannot start a worker thread ("), std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
    run_free(&run);
}
