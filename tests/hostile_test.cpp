// Hostile input and faults, end to end. Every case loads something a loader
// has never seen (damaged input, odd configurations, a directory it cannot
// use) and states its outcome: status 0 with a sound database, or status 1
// with a message and without the success lines. Never a crash, a hang, a
// file outside the database directory or success over lost data. The fault
// tests load under a file size limit and kill loads at several points: the
// run either ends with a message, or a second run gives exactly the files
// of an uninterrupted load. Every case runs in the default and quick modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/fixture_runner.h"

static const char SUCCESS[] = "<<<< LDBM Database ended successfully >>>>";

static const int LONG_LINE = 4 << 20;
static const int MANY_VALUES = 100000;
static const int HANG_SECONDS = 60;
static const uid_t UNPRIVILEGED = 65534;

// Options of one run beyond its command line.
typedef struct RunLimits {
    long file_size;                 // RLIMIT_FSIZE in bytes, SIGXFSZ ignored; 0: none
    bool unprivileged;              // run without root's rights (as uid 65534 under root)
    // Polled while the load runs: true kills it with SIGKILL.
    std::function<bool(const LoadRun &)> kill_when;
} RunLimits;

static long now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Runs argv in run->cwd with standard input from /dev/null, output through
// pipes (not subject to the file size limit). A run longer than
// HANG_SECONDS is killed and reported as status -2.
static void run_limited(LoadRun *run, const std::vector<std::string> &argv, const RunLimits &lim)
{
    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(run->cwd.c_str()) != 0)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (lim.file_size > 0) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit r = {(rlim_t)lim.file_size, (rlim_t)lim.file_size};
            if (setrlimit(RLIMIT_FSIZE, &r) != 0)
                _exit(126);
        }
        if (lim.unprivileged && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED) != 0 ||
                setuid(UNPRIVILEGED) != 0)
                _exit(126);
        }
        exec_program(argv);
    }
    close(out[1]);
    close(err[1]);
    run->out.clear();
    run->err.clear();
    run->status = -1;
    long deadline = now_ms() + HANG_SECONDS * 1000L;
    bool open_out = true, open_err = true, killed = false;
    int status = 0;
    bool reaped = false;
    while (open_out || open_err || !reaped) {
        if (!reaped && waitpid(pid, &status, WNOHANG) == pid)
            reaped = true;
        if (!reaped && !killed && lim.kill_when && lim.kill_when(*run)) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (!reaped && now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run->status = -2;
            break;
        }
        struct pollfd fds[2] = {{open_out ? out[0] : -1, POLLIN, 0},
                                {open_err ? err[0] : -1, POLLIN, 0}};
        poll(fds, 2, lim.kill_when ? 0 : 5);
        std::string *dest[2] = {&run->out, &run->err};
        bool *open_flag[2] = {&open_out, &open_err};
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0)
                dest[i]->append(buf, (size_t)n);
            else
                *open_flag[i] = false;
        }
        if (lim.kill_when && !reaped)
            usleep(200);
    }
    close(out[0]);
    close(err[0]);
    if (run->status != -2)
        run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static std::vector<std::string> load_command(const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {built_program("dbforge"), "-i", "in.ldif", "-f",
                                     "rosterd.conf"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// Every file below dir, as paths relative to it, sorted ("sub/" for a
// directory, then its contents).
static std::vector<std::string> tree_of(const std::string &dir, const std::string &prefix = "")
{
    std::vector<std::string> names;
    for (const std::string &name : list_dir(dir)) {
        struct stat st;
        std::string path = dir + "/" + name;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            names.push_back(prefix + name + "/");
            for (const std::string &sub : tree_of(path, prefix + name + "/"))
                names.push_back(sub);
        } else {
            names.push_back(prefix + name);
        }
    }
    return names;
}

// Canonical dump of every database file of dir and its NEXTID: the whole
// result of a load.
static std::map<std::string, std::string> database_of(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(dir)) {
        if (name == "NEXTID")
            files[name] = read_file(dir + "/" + name);
        else
            files[name] = dump_file(dir + "/" + name);
    }
    return files;
}

// Expects two results of database_of to be the same, naming the files that
// differ rather than printing them.
static void expect_same_database(const std::map<std::string, std::string> &got,
                                 const std::map<std::string, std::string> &want,
                                 const std::string &what)
{
    for (const auto &[name, text] : want) {
        auto it = got.find(name);
        if (it == got.end())
            ADD_FAILURE() << what << ": " << name << " is missing";
        else if (it->second != text)
            ADD_FAILURE() << what << ": " << name << " differs (" << it->second.size()
                          << " bytes of dump, " << text.size() << " expected)";
    }
    for (const auto &[name, text] : got)
        if (want.count(name) == 0)
            ADD_FAILURE() << what << ": " << name << " should not be there";
}

// Bytes of a fixed pseudo-random sequence, none zero.
static std::string garbage(size_t n, unsigned seed)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        out += (char)(1 + (seed >> 16) % 255);
    }
    return out;
}

static const char BASE_CONF[] =
    "database ldbm\n"
    "suffix \"o=x\"\n"
    "directory db\n"
    "index cn,sn pres,eq,sub\n"
    "index member eq\n";

static const char BASE_LDIF[] =
    "dn: o=x\nobjectclass: organization\no: x\n\n"
    "dn: cn=a,o=x\nobjectclass: person\ncn: a\nsn: Able\n\n";

// ---------------------------------------------------------------------------
// The hostile table.

typedef struct HostileCase {
    const char *name;
    // Writes in.ldif, rosterd.conf and whatever else the case needs in cwd
    // (db/ is made before, unless the case removes it).
    void (*prepare)(const std::string &cwd);
    int status;                     // expected exit status
    const char *channel;            // "stderr" or "trace": where the message stands
    const char *message;            // text the channel must hold, or null
    bool unprivileged;              // the case needs a user without root's rights
    // More checks of the run's result, or null.
    void (*check)(const LoadRun &run);
} HostileCase;

static void write_in(const std::string &cwd, const std::string &ldif,
                     const std::string &conf = BASE_CONF)
{
    ASSERT_TRUE(write_file(cwd + "/in.ldif", ldif));
    ASSERT_TRUE(write_file(cwd + "/rosterd.conf", conf));
}

static void prep_zero_byte(const std::string &cwd)
{
    write_in(cwd, std::string(BASE_LDIF) + "dn: cn=b,o=x\ncn: b" + std::string(1, '\0') +
                      "c\nsn: after the zero byte\n\n");
}

static void prep_long_line(const std::string &cwd)
{
    write_in(cwd, std::string(BASE_LDIF) + "dn: cn=long,o=x\ncn: long\ndescription: " +
                      std::string(LONG_LINE, 'x') + "\nsn: " + std::string(70000, 'y') + "\n\n");
}

static void check_long_line(const LoadRun &run)
{
    std::string entries = dump_file(run.cwd + "/db/id2entry.dbb");
    EXPECT_NE(entries.find(std::string(LONG_LINE, 'x') + "\\nsn: "), std::string::npos);
    EXPECT_NE(dump_file(run.cwd + "/db/sn.dbb").find("\"=" + std::string(70000, 'Y')),
              std::string::npos);
}

static void prep_many_values(const std::string &cwd)
{
    std::string ldif = std::string(BASE_LDIF) + "dn: cn=group,o=x\ncn: group\n";
    for (int i = 0; i < MANY_VALUES; i++)
        ldif += "member: cn=m" + std::to_string(i) + ",o=x\n";
    write_in(cwd, ldif + "\n");
}

static void check_many_values(const LoadRun &run)
{
    std::string members = dump_file(run.cwd + "/db/member.dbb");
    EXPECT_EQ(std::count(members.begin(), members.end(), '\n'), MANY_VALUES);
    std::string last =
        "\"=CN=M" + std::to_string(MANY_VALUES - 1) + ",O=X\\0\" => ids max=1: 3\n";
    EXPECT_NE(members.find(last), std::string::npos);
    EXPECT_EQ(read_file(run.cwd + "/db/NEXTID"), "4\n");
}

static std::string deep_dn(void)
{
    std::string dn;
    for (int i = 1000; i > 1; i--)
        dn += "cn=c" + std::to_string(i) + ",";
    return dn + "o=x";
}

static void prep_deep_dn(const std::string &cwd)
{
    write_in(cwd, std::string(BASE_LDIF) + "dn: " + deep_dn() + "\ncn: deep\n\n");
}

static void check_deep_dn(const LoadRun &run)
{
    std::string upper = deep_dn();
    for (char &c : upper)
        c = (char)toupper((unsigned char)c);
    EXPECT_NE(dump_file(run.cwd + "/db/dn2id.dbb").find("\"" + upper + "\\0\" => #3"),
              std::string::npos);
}

static void prep_bad_base64(const std::string &cwd)
{
    write_in(cwd, std::string(BASE_LDIF) +
                      "dn: cn=b,o=x\ncn:: !!!!\ncn:: QUJ\ncn:: QU J=\nsn:: QUJD\n\n"
                      "dn:: ***\ncn: lost dn\n\n");
}

static void check_bad_base64(const LoadRun &run)
{
    std::string cn = dump_file(run.cwd + "/db/cn.dbb");
    EXPECT_EQ(cn.find("!!!!"), std::string::npos);
    EXPECT_NE(dump_file(run.cwd + "/db/sn.dbb").find("\"=ABC\\0\" => ids max=1: 3\n"),
              std::string::npos);
    EXPECT_EQ(read_file(run.cwd + "/db/NEXTID"), "5\n");
}

static void prep_empty_types(const std::string &cwd)
{
    write_in(cwd, std::string(BASE_LDIF) + "dn: cn=b,o=x\n: no type\n  : blank type\n"
                                           "\t:: QUJD\ncn: b\n\n",
             std::string(BASE_CONF) + "index default pres\n");
}

static void check_empty_types(const LoadRun &run)
{
    for (const std::string &name : list_dir(run.cwd + "/db"))
        EXPECT_NE(name, ".dbb");
}

static void prep_path_types(const std::string &cwd)
{
    write_in(cwd, std::string(BASE_LDIF) + "dn: cn=b,o=x\n../../escaped: v\n..: w\n"
                                           "/tmp/abs: x\nsub/../../up: y\n.: z\ncn: b\n\n",
             std::string(BASE_CONF) + "index default pres\n");
}

static void check_path_types(const LoadRun &run)
{
    std::vector<std::string> db = list_dir(run.cwd + "/db");
    EXPECT_NE(std::find(db.begin(), db.end(), "...dbb"), db.end());
    EXPECT_NE(std::find(db.begin(), db.end(), "..dbb"), db.end());
    EXPECT_NE(run.err.find("\"../../escaped\" contains a path separator"), std::string::npos)
        << run.err;
}

static void prep_garbage(const std::string &cwd)
{
    std::string bytes = garbage(64 << 10, 7);
    // Lines and records of every length, so that the garbage reaches the
    // line and record logic.
    for (size_t i = 0; i < bytes.size(); i += 1 + i % 97)
        bytes[i] = '\n';
    write_in(cwd, bytes);
}

static void prep_tokens(const std::string &cwd)
{
    std::string line = "replica host=h";
    for (int i = 0; i < 99; i++)
        line += " t" + std::to_string(i);
    write_in(cwd, BASE_LDIF, std::string(BASE_CONF) + line + "\n");
}

static void prep_include_loop(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF, std::string(BASE_CONF) + "include other.conf\n");
    ASSERT_TRUE(write_file(cwd + "/other.conf", "sizelimit 5\ninclude rosterd.conf\n"));
}

static void prep_missing_include(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF, std::string(BASE_CONF) + "include missing.conf\n");
}

static void prep_input_directory(const std::string &cwd)
{
    write_in(cwd, "", BASE_CONF);
    unlink((cwd + "/in.ldif").c_str());
    mkdir((cwd + "/in.ldif").c_str(), 0755);
}

static void prep_input_unreadable(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    chmod((cwd + "/in.ldif").c_str(), 0);
}

static void prep_config_directory(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    unlink((cwd + "/rosterd.conf").c_str());
    mkdir((cwd + "/rosterd.conf").c_str(), 0755);
}

static void prep_config_unreadable(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    chmod((cwd + "/rosterd.conf").c_str(), 0);
}

static void prep_include_unreadable(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF, std::string(BASE_CONF) + "include secret.conf\n");
    ASSERT_TRUE(write_file(cwd + "/secret.conf", "sizelimit 5\n"));
    chmod((cwd + "/secret.conf").c_str(), 0);
}

static void prep_no_directory(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    rmdir((cwd + "/db").c_str());
}

static void prep_directory_read_only(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    chmod((cwd + "/db").c_str(), 0555);
}

static void prep_directory_is_file(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    rmdir((cwd + "/db").c_str());
    ASSERT_TRUE(write_file(cwd + "/db", "not a directory\n"));
}

static void prep_nextid_directory(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    mkdir((cwd + "/db/NEXTID").c_str(), 0755);
}

static void prep_index_file_read_only(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    ASSERT_TRUE(write_file(cwd + "/db/cn.dbb", ""));
    chmod((cwd + "/db/cn.dbb").c_str(), 0444);
}

static const char *const STORE_FILES[] = {"id2entry.dbb", "dn2id.dbb",       "id2children.dbb",
                                          "cn.dbb",       "objectclass.dbb", "NEXTID"};

static void prep_garbage_files(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    unsigned seed = 1;
    for (const char *name : STORE_FILES)
        ASSERT_TRUE(write_file(cwd + "/db/" + name, garbage(5000, seed++)));
    // An all-zero page and a text under the names of files this load does
    // not write.
    ASSERT_TRUE(write_file(cwd + "/db/sn.dbb", std::string(8192, '\0')));
}

// What the library leaves when a load is killed while it creates a file.
static void prep_library_temp_file(const std::string &cwd)
{
    write_in(cwd, BASE_LDIF);
    ASSERT_TRUE(write_file(cwd + "/db/__db.id2entry.dbb", ""));
}

static void check_garbage_files(const LoadRun &run)
{
    // The same files as a load into an empty directory.
    LoadRun clean;
    clean.root = make_temp_dir();
    clean.cwd = clean.root;
    mkdir((clean.cwd + "/db").c_str(), 0755);
    write_in(clean.cwd, BASE_LDIF);
    run_limited(&clean, load_command({}), RunLimits{});
    ASSERT_EQ(clean.status, 0);
    expect_same_database(database_of(run.cwd + "/db"), database_of(clean.cwd + "/db"),
                         "garbage files");
    run_free(&clean);
}

static const HostileCase HOSTILE_CASES[] = {
    {"ZeroByteInValue", prep_zero_byte, 1, "stderr",
     "in.ldif: line 11: zero byte in the input (such a value must be written in base64)\n",
     false, nullptr},
    {"LineOfFourMegabytes", prep_long_line, 0, nullptr, nullptr, false, check_long_line},
    {"AttributeWith100000Values", prep_many_values, 0, nullptr, nullptr, false, check_many_values},
    {"DnOf1000Components", prep_deep_dn, 0, "stderr", "Warning father not exist", false,
     check_deep_dn},
    {"InvalidBase64", prep_bad_base64, 0, "stderr", "entry 4 has no dn", false, check_bad_base64},
    {"EmptyTypes", prep_empty_types, 0, nullptr, nullptr, false, check_empty_types},
    {"TypesWithSlashAndDots", prep_path_types, 0, "stderr", "contains a path separator", false,
     check_path_types},
    {"BinaryGarbage", prep_garbage, 0, nullptr, nullptr, false, nullptr},
    {"ConfigLineOf101Tokens", prep_tokens, 1, "trace", "Too many tokens (max 100)", false, nullptr},
    {"IncludeLoop", prep_include_loop, 1, "trace", "(include loop?)", false, nullptr},
    {"MissingInclude", prep_missing_include, 1, "stderr",
     "missing.conf: No such file or directory", false, nullptr},
    {"InputIsADirectory", prep_input_directory, 1, "stderr", "in.ldif: Is a directory\n", false,
     nullptr},
    {"InputUnreadable", prep_input_unreadable, 1, "stderr", "in.ldif: Permission denied", true,
     nullptr},
    {"ConfigIsADirectory", prep_config_directory, 1, "stderr", "rosterd.conf: Is a directory",
     false, nullptr},
    {"ConfigUnreadable", prep_config_unreadable, 1, "stderr", "rosterd.conf: Permission denied",
     true, nullptr},
    {"IncludeUnreadable", prep_include_unreadable, 1, "stderr", "secret.conf: Permission denied",
     true, nullptr},
    {"DirectoryMissing", prep_no_directory, 1, "stderr", "error open id2entry file", false,
     nullptr},
    {"DirectoryNotWritable", prep_directory_read_only, 1, "stderr", "error open id2entry file",
     true, nullptr},
    {"DirectoryIsAFile", prep_directory_is_file, 1, "stderr", "error open id2entry file", false,
     nullptr},
    {"NextIdIsADirectory", prep_nextid_directory, 1, "stderr", "db/NEXTID: Is a directory", false,
     nullptr},
    {"IndexFileNotWritable", prep_index_file_read_only, 1, "stderr", "error open cn.dbb file\n",
     true, nullptr},
    {"GarbageUnderDatabaseNames", prep_garbage_files, 0, nullptr, nullptr, false,
     check_garbage_files},
    {"LibraryTempFileLeftByAKill", prep_library_temp_file, 0, nullptr, nullptr, false, nullptr},
};

typedef struct HostileParam {
    const HostileCase *c;
    bool quick;
} HostileParam;

// gtest names the row in its messages.
static void PrintTo(const HostileParam &p, std::ostream *os)
{
    *os << p.c->name << (p.quick ? " (quick)" : "");
}

class HostileLoad : public ::testing::TestWithParam<HostileParam> {};

TEST_P(HostileLoad, EndsAsExpected)
{
    const HostileCase &c = *GetParam().c;
    bool root = geteuid() == 0;
    LoadRun run;
    run.status = -1;
    run.root = make_temp_dir();
    run.cwd = run.root + "/run";
    ASSERT_EQ(mkdir(run.cwd.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run.cwd + "/db").c_str(), 0755), 0);
    c.prepare(run.cwd);
    if (c.unprivileged && root) {
        // The unprivileged user must reach the run's directory and write in
        // it, and in the database directory unless the case took that away.
        chmod(run.root.c_str(), 0711);
        chmod(run.cwd.c_str(), 0777);
        struct stat st;
        if (stat((run.cwd + "/db").c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            (st.st_mode & 0777) == 0755)
            chmod((run.cwd + "/db").c_str(), 0777);
    }
    std::vector<std::string> before = tree_of(run.root);
    RunLimits lim{};
    lim.unprivileged = c.unprivileged;
    run_limited(&run, load_command(GetParam().quick ? std::vector<std::string>{"-q"}
                                                    : std::vector<std::string>{}),
                lim);

    ASSERT_NE(run.status, -2) << "no end after " << HANG_SECONDS << " s";
    ASSERT_LT(run.status, 128) << "killed by signal " << run.status - 128 << "\n" << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    std::string trace = read_file(run.cwd + "/dbforge.trc");
    if (c.message != nullptr) {
        const std::string &where = std::string(c.channel) == "trace" ? trace : run.err;
        EXPECT_NE(where.find(c.message), std::string::npos)
            << "no \"" << c.message << "\" in " << c.channel << ":\n" << where.substr(0, 2000);
    }
    if (run.status == 0) {
        EXPECT_NE(run.out.find(SUCCESS), std::string::npos);
        for (const std::string &name : list_dir(run.cwd + "/db"))
            if (name != "NEXTID")
                dump_file(run.cwd + "/db/" + name);  // fails the test on a damaged file
    } else {
        EXPECT_EQ(run.out.find(SUCCESS), std::string::npos) << "success lines after a failure";
        EXPECT_EQ(run.out.find("ended successfully"), std::string::npos);
    }
    if (c.check != nullptr && run.status == c.status)
        c.check(run);

    // Nothing was written outside the database directory but the trace.
    std::vector<std::string> after = tree_of(run.root);
    std::vector<std::string> allowed = before;
    allowed.push_back("run/dbforge.trc");
    for (const std::string &name : after) {
        bool known = std::find(allowed.begin(), allowed.end(), name) != allowed.end();
        bool in_db = name.rfind("run/db/", 0) == 0;
        EXPECT_TRUE(known || in_db) << "written outside the database directory: " << name;
    }
    // A read-only database directory would keep its files from removal.
    chmod((run.cwd + "/db").c_str(), 0755);
    run_free(&run);
}

static std::vector<HostileParam> hostile_params(void)
{
    std::vector<HostileParam> params;
    for (const HostileCase &c : HOSTILE_CASES)
        for (bool quick : {false, true})
            params.push_back({&c, quick});
    return params;
}

static std::string hostile_name(const ::testing::TestParamInfo<HostileParam> &info)
{
    return std::string(info.param.c->name) + (info.param.quick ? "_Quick" : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileLoad, ::testing::ValuesIn(hostile_params()),
                         hostile_name);

// ---------------------------------------------------------------------------
// Faults.

// A load with several index files, big enough that each pass takes a while.
static void prep_fault_load(const std::string &cwd, int entries)
{
    std::string ldif = "dn: o=x\nobjectclass: organization\no: x\n\n";
    for (int i = 1; i <= entries; i++)
        ldif += "dn: cn=user " + std::to_string(i) + ",o=x\nobjectclass: person\ncn: user " +
                std::to_string(i) + "\nsn: family" + std::to_string(i % 37) + "\nmail: u" +
                std::to_string(i) + "@x.example\n\n";
    write_in(cwd, ldif,
             "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn,sn pres,eq,sub\n"
             "index mail eq\n");
}

// The first records of the example directory with its configuration: twelve
// files, more than the open-file cache holds, and index files larger than
// the entry store.
static void prep_example_load(const std::string &cwd, int lines)
{
    std::string ldif = read_file(std::string(DBFORGE_SOURCE_DIR) + "/examples/directory.ldif");
    size_t at = 0;
    for (int i = 0; i < lines && at != std::string::npos; i++)
        at = ldif.find('\n', at + 1);
    ldif = ldif.substr(0, at == std::string::npos ? ldif.size() : at + 1);
    write_in(cwd, ldif, read_file(std::string(DBFORGE_SOURCE_DIR) + "/examples/rosterd.conf"));
}

// A load in a new directory: `size` generated entries, or, when negative,
// the first -size lines of the example directory.
static LoadRun fresh_load(int size, const std::vector<std::string> &extra, const RunLimits &lim)
{
    LoadRun run = load_run_new();
    if (size < 0)
        prep_example_load(run.cwd, -size);
    else
        prep_fault_load(run.cwd, size);
    run_limited(&run, load_command(extra), lim);
    return run;
}

class FaultLoad : public ::testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> mode(void) const
    {
        return GetParam() ? std::vector<std::string>{"-q"} : std::vector<std::string>{};
    }
};

// Loads `size` (see fresh_load) under each file size limit (SIGXFSZ
// ignored, so that the writes fail): each run ends either with status 1, a
// message and no success lines, or, when the limit was high enough, with
// exactly the files of an unlimited load.
static void sweep_file_size_limits(int size, const std::vector<std::string> &mode,
                                   const std::vector<long> &limits)
{
    LoadRun full = fresh_load(size, mode, RunLimits{});
    ASSERT_EQ(full.status, 0) << full.err;
    std::map<std::string, std::string> expected = database_of(full.cwd + "/db");
    run_free(&full);

    int failures = 0;
    for (long limit : limits) {
        RunLimits lim{};
        lim.file_size = limit;
        LoadRun run = fresh_load(size, mode, lim);
        ASSERT_GE(run.status, 0) << limit;
        EXPECT_TRUE(run.status == 0 || run.status == 1) << limit << ": status " << run.status;
        if (run.status == 0) {
            EXPECT_NE(run.out.find(SUCCESS), std::string::npos) << limit;
            expect_same_database(database_of(run.cwd + "/db"), expected,
                                 "success lines under the limit " + std::to_string(limit));
        } else {
            failures++;
            EXPECT_EQ(run.out.find(SUCCESS), std::string::npos) << "limit " << limit;
            EXPECT_NE(run.err, "") << "no message under the limit " << limit;
        }
        run_free(&run);
    }
    EXPECT_GT(failures, 0) << "no limit was low enough to make a write fail";
}

TEST_P(FaultLoad, FileSizeLimitEndsWithAMessage)
{
    sweep_file_size_limits(300, mode(),
                           {1, 4096, 8192, 12288, 16384, 20480, 24576, 32768, 40960, 49152,
                            65536, 98304, 131072, 1 << 20});
}

// Limits reached only while an index file is written: a failed key
// insertion, and a failed close of a file whose cache place is reused, end
// the load without its success lines.
TEST_P(FaultLoad, FileSizeLimitInAnIndexPass)
{
    std::vector<long> limits;
    for (long limit = 4096; limit <= 65536; limit += 4096)
        limits.push_back(limit);
    sweep_file_size_limits(-400, mode(), limits);
}

// Files that outgrow the library's cache under the limit: the cache fills
// with pages that cannot be written back, and the load must end with a
// message instead of waiting forever for a free page.
TEST_P(FaultLoad, FileSizeLimitOverTheCacheOfAFile)
{
    // Long values with substring keys: the index file is several times the
    // size of the other files, and of the cache.
    std::string ldif = "dn: o=x\nobjectclass: organization\no: x\n\n";
    uint32_t seed = 1;
    for (int i = 1; i < 400; i++) {
        std::string word;
        for (int k = 0; k < 60; k++) {
            seed = seed * 1103515245u + 12345u;
            word += (char)('a' + (seed >> 16) % 26);
        }
        ldif += "dn: cn=u" + std::to_string(i) + ",o=x\nobjectclass: person\ncn: " + word +
                "\n\n";
    }
    LoadRun run = load_run_new();
    write_in(run.cwd, ldif, "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn sub\n");
    RunLimits lim{};
    lim.file_size = 200000;
    run_limited(&run, load_command(mode()), lim);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
    EXPECT_NE(run.err.find("dbforge: "), std::string::npos) << run.err;
    struct stat st;
    ASSERT_EQ(stat((run.cwd + "/db/cn.dbb").c_str(), &st), 0);
    EXPECT_LE(st.st_size, lim.file_size);
    run_free(&run);
}

// A load killed at a point of each pass and run again in the same place
// gives the files of an uninterrupted load.
TEST_P(FaultLoad, KilledLoadRunAgainGivesTheSameFiles)
{
    const int entries = 1000;
    LoadRun full = fresh_load(entries, mode(), RunLimits{});
    ASSERT_EQ(full.status, 0) << full.err;
    std::map<std::string, std::string> expected = database_of(full.cwd + "/db");
    run_free(&full);

    // Kill points in the middle of a file's writing: once the file has
    // reached a size (or the trace holds a line). A kill at the very moment
    // a file is created is the row LibraryTempFileLeftByAKill.
    typedef struct KillPoint {
        const char *file;
        long size;
        const char *trace;
    } KillPoint;
    const KillPoint points[] = {
        {"id2entry.dbb", 8192, nullptr}, {"id2entry.dbb", 65536, nullptr},
        {"dn2id.dbb", 24576, nullptr},   {"id2children.dbb", 8192, nullptr},
        {"dn.dbb", 65536, nullptr},      {"cn.dbb", 98304, nullptr},
        {"mail.dbb", 40960, nullptr},    {"sn.dbb", 49152, nullptr},
        {nullptr, 0, "fin du programme"},
    };
    int killed = 0;
    for (const KillPoint &p : points) {
        std::string where = p.file != nullptr ? std::string(p.file) + " at " +
                                                    std::to_string(p.size) + " bytes"
                                              : std::string("trace line ") + p.trace;
        RunLimits lim{};
        lim.kill_when = [&](const LoadRun &r) {
            if (p.file == nullptr)
                return read_file(r.cwd + "/dbforge.trc").find(p.trace) != std::string::npos;
            struct stat st;
            return stat((r.cwd + "/db/" + p.file).c_str(), &st) == 0 && st.st_size >= p.size;
        };
        LoadRun run = fresh_load(entries, mode(), lim);
        ASSERT_TRUE(run.status == 128 + SIGKILL || run.status == 0)
            << where << ": status " << run.status << "\n" << run.err;
        if (run.status == 128 + SIGKILL)
            killed++;
        run_limited(&run, load_command(mode()), RunLimits{});
        EXPECT_EQ(run.status, 0) << where << "\n" << run.err;
        expect_same_database(database_of(run.cwd + "/db"), expected, "killed at " + where);
        run_free(&run);
    }
    EXPECT_GE(killed, 4) << "most loads ended before they could be killed";
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultLoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "Quick" : "Default");
                         });
