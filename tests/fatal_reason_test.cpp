// Fatal runs say why on standard error: after any message of their own, the
// last line is "dbforge: <reason>". A configuration error gives there the
// text of its trace message, a file of the database that cannot be opened
// gives its path and the system's reason. Every case also runs from a
// current directory that is gone, where no trace file can be made, and in
// the quick mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixture_runner.h"

namespace {

const char INPUT[] = "dn: o=x\nobjectclass: organization\ncn: x\n";
const size_t LONG_NAME = 250;  // makes any path of a database file too long
const uid_t UNPRIVILEGED = 65534;

typedef struct FatalCase {
    const char *name;
    // Configuration text, null for none; "@" stands for the run's directory,
    // "#" for a name of LONG_NAME characters.
    const char *config;
    std::vector<std::string> args;   // after -i and -f
    // Made in the run's directory before the load: "dir/" a directory,
    // "file" an empty file, "file=" an empty file that only root may write
    // (the case then runs as UNPRIVILEGED under root).
    std::vector<std::string> make;
    bool traced;         // the reason is the trace message of the error
    const char *before;  // the specified messages that come first ("@" as above)
    const char *reason;  // the text after "dbforge: " ("@" as above)
} FatalCase;

std::string expand(const std::string &text, const std::string &dir)
{
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += dir;
        else if (c == '#')
            out += std::string(LONG_NAME, 'd');
        else
            out += c;
    }
    return out;
}

// Runs dbforge with the directory `cwd`; with `cwd_gone` that directory is
// removed before the program starts, so that nothing can be created there.
// `unprivileged` runs it without root's rights (as UNPRIVILEGED under root).
LoadRun run_in(const std::string &root, const std::string &cwd, bool cwd_gone,
               const std::vector<std::string> &args, bool unprivileged = false)
{
    LoadRun run;
    run.root = root;
    run.cwd = cwd;
    std::string out = root + "/.stdout", err = root + "/.stderr";
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0 || (cwd_gone && rmdir(cwd.c_str()) != 0))
            _exit(99);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        if (unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED) != 0 || setuid(UNPRIVILEGED) != 0))
            _exit(97);
        std::string binary = built_program("dbforge");
        std::vector<char *> argv{const_cast<char *>("dbforge")};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(98);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
}


const FatalCase CASES[] = {
    {"include loop", "include @/rosterd.conf\n", {}, {}, true, "",
     "@/rosterd.conf: line 1: include files nested deeper than 64, \"@/rosterd.conf\" not read "
     "(include loop?)"},
    {"index without its argument", "database ldbm\ndirectory @/db\nindex\n", {}, {"db/"}, true, "",
     "@/rosterd.conf: line 3: missing attr in \"index <attr> [pres,eq,approx,sub]\" line"},
    {"bad defaultaccess", "defaultaccess everything\n", {}, {}, true, "",
     "@/rosterd.conf: line 1: bad access \"everything\" expecting [self]{none|compare|read|write}"},
    // the trace message starts with a space; the reason line does not
    {"bad defaultaccess in a database", "database ldbm\ndefaultaccess bogus\n", {}, {}, true, "",
     "@/rosterd.conf: line 2: bad access \"bogus\" expecting [self]{none|compare|read|write}"},
    {"unknown database type", "database other\n", {}, {}, true, "",
     "Unrecognized database type (other)"},
    {"access error before the syntax text", "access by * read\n", {}, {}, true, "",
     "@/rosterd.conf: line 1: to clause required before by clause in access line"},
    {"objectclass without a name", "objectclass\n", {}, {}, false, "",
     "@/rosterd.conf: line 1: missing name in \"objectclass <name>\" line"},
    {"no ldbm database", "sizelimit 10\n", {}, {}, true, "", "No ldbm database found in config file"},
    {"-n out of range", "database ldbm\ndirectory @/db\n", {"-n", "2"}, {"db/"}, false, "",
     "Database number selected via -n is out of range: it must be in the range 1 to 1 (number "
     "of databases in the config file)"},
    {"missing configuration file", nullptr, {}, {}, true, "@/rosterd.conf: No such file or directory\n",
     "could not open config file \"@/rosterd.conf\" - absolute path?"},
    {"missing database directory", "database ldbm\ndirectory @/missing\n", {}, {}, false,
     "error open id2entry file\n", "@/missing/id2entry.dbb: No such file or directory"},
    {"database directory that is a file", "database ldbm\ndirectory @/db\n", {}, {"db"}, false,
     "error open id2entry file\n", "@/db/id2entry.dbb: Not a directory"},
    {"path over 255 characters", "database ldbm\ndirectory @/#\n", {}, {}, false,
     "error open id2entry file\n", "@/#/id2entry.dbb: path longer than 255 characters"},
    {"dn2id.dbb that cannot be opened", "database ldbm\ndirectory @/db\n", {}, {"db/", "db/dn2id.dbb="}, false,
     "error open dn2id file\n", "@/db/dn2id.dbb: Permission denied"},
    {"id2children.dbb that cannot be opened", "database ldbm\ndirectory @/db\n", {},
     {"db/", "db/id2children.dbb="}, false, "error open id2children file\n",
     "@/db/id2children.dbb: Permission denied"},
    {"index file that cannot be opened", "database ldbm\ndirectory @/db\n", {},
     {"db/", "db/objectclass.dbb="}, false, "error open objectclass.dbb file\n",
     "@/db/objectclass.dbb: Permission denied"},
};

TEST(FatalReason, EveryFatalRunEndsWithItsReason)
{
    for (const FatalCase &c : CASES) {
        for (const char *mode : {"", "-q"}) {
            for (bool cwd_gone : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (*mode ? " -q" : "") +
                             (cwd_gone ? ", current directory gone" : ""));
                std::string root = make_temp_dir();
                std::string dir = root + "/files";
                std::string cwd = root + "/cwd";
                ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
                ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
                ASSERT_TRUE(write_file(dir + "/in.ldif", INPUT));
                if (c.config != nullptr) {
                    ASSERT_TRUE(write_file(dir + "/rosterd.conf", expand(c.config, dir)));
                }
                bool unprivileged = false;
                for (const std::string &m : c.make)
                    unprivileged = unprivileged || m.back() == '=';
                if (unprivileged) {
                    // the load, as another user, reads the files and writes db/
                    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
                    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
                    ASSERT_EQ(chmod(cwd.c_str(), 0777), 0);
                    ASSERT_EQ(chmod((dir + "/in.ldif").c_str(), 0644), 0);
                    ASSERT_EQ(chmod((dir + "/rosterd.conf").c_str(), 0644), 0);
                }
                for (const std::string &m : c.make) {
                    std::string path = dir + "/" + m;
                    if (m.back() == '/') {
                        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
                        if (unprivileged) {
                            ASSERT_EQ(chmod(path.c_str(), 0777), 0);
                        }
                    } else if (m.back() == '=') {
                        path.pop_back();
                        ASSERT_TRUE(write_file(path, ""));
                        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
                    } else {
                        ASSERT_TRUE(write_file(path, ""));
                    }
                }
                std::vector<std::string> args = {"-i", dir + "/in.ldif", "-f",
                                                 dir + "/rosterd.conf"};
                if (*mode)
                    args.push_back(mode);
                args.insert(args.end(), c.args.begin(), c.args.end());

                LoadRun run = run_in(root, cwd, cwd_gone, args, unprivileged);
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.err, expand(c.before, dir) + "dbforge: " + expand(c.reason, dir) +
                                       "\n");
                EXPECT_EQ(run.out.find("ended successfully"), std::string::npos);
                if (!cwd_gone && c.traced) {
                    // the configuration's message stays in the trace file
                    std::string trace = read_file(cwd + "/dbforge.trc");
                    EXPECT_NE(trace.find(expand(c.reason, dir)), std::string::npos) << trace;
                }
                remove_tree(root);
            }
        }
    }
}

// A database directory without the right to write in it: the system's
// reason follows the message. Root may write anywhere: under root the load
// runs as an ordinary user.
TEST(FatalReason, UnwritableDatabaseDirectory)
{
    std::string root = make_temp_dir();
    std::string db = root + "/db";
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(db.c_str(), 0555), 0);
    ASSERT_EQ(chmod(db.c_str(), 0555), 0);
    ASSERT_TRUE(write_file(root + "/in.ldif", INPUT));
    ASSERT_TRUE(write_file(root + "/rosterd.conf", "database ldbm\ndirectory " + db + "\n"));
    ASSERT_EQ(chmod((root + "/in.ldif").c_str(), 0644), 0);
    ASSERT_EQ(chmod((root + "/rosterd.conf").c_str(), 0644), 0);
    std::string cwd = root + "/cwd";
    for (const char *mode : {"", "-q"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {"-i", root + "/in.ldif", "-f", root + "/rosterd.conf"};
        if (*mode)
            args.push_back(mode);
        // the current directory is gone: the trace file cannot be made either
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
        LoadRun run = run_in(root, cwd, true, args, true);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error open id2entry file\ndbforge: " + db +
                               "/id2entry.dbb: Permission denied\n");
    }
    chmod(db.c_str(), 0700);
    remove_tree(root);
}

}  // namespace
