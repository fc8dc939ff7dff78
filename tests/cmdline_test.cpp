// The built program end to end: usage errors, a missing input file, the
// banner and closing lines of a run, and the trace file it leaves in its
// current directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/files_test_util.h"

namespace {

// Starts the built dbforge as a child process and compares its exit status, standard output,
// standard error and trace file with exact texts. Each test has its own temporary directory. run
// moves the child there, sends its two outputs to files, waits for it to end and then reads
// everything back.
const std::string BANNER =
    "******************************************\n"
    "*                                        *\n"
    "*          Create LDBM Database          *\n"
    "*                                        *\n"
    "******************************************\n";
const std::string CLOSING =
    "\n<<<< LDBM Database ended successfully >>>>\n"
    "\n******************************************\n";
const std::string USAGE =
    "usage: dbforge -i inputfile [-d debuglevel] [-f configfile] [-j #jobs] "
    "[-n databasenumber] [-e etcdir]\n";

struct RunResult {
    int status;
    std::string out, err, trace;
};

struct CommandLine : ::testing::Test {
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir();
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }

    // Runs dbforge in `dir` with argument 0 "dbforge".
    RunResult run(const std::vector<std::string> &args) {
        std::string binary = DBFORGE_BINARY_DIR "/dbforge";
        std::string out = dir + "/.stdout", err = dir + "/.stderr";
        pid_t pid = fork();
        if (pid == 0) {
            // The codes 99 and 98 mark a child that failed before dbforge started. _exit leaves
            // out the exit handlers and buffered output that the child inherited from the test
            // program.
            if (chdir(dir.c_str()) != 0)
                _exit(99);
            // Truncated each time, because successive runs in one test write to the same two
            // files.
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            std::vector<char *> argv{(char *)"dbforge"};
            for (const std::string &a : args)
                argv.push_back((char *)a.c_str());
            // execv needs a null pointer after the last argument. The other pointers refer to the
            // strings in args, which stay alive until the new program takes over.
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(98);
        }
        int status = 0;
        // The files may be read only after the child has ended; before that they could be
        // incomplete.
        waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only for a child that exited by itself, so an end by signal is
        // reported here.
        EXPECT_TRUE(WIFEXITED(status));
        return {WEXITSTATUS(status), read_file(out), read_file(err), read_file(dir + "/dbforge.trc")};
    }
};

TEST_F(CommandLine, UsageErrors) {
    // The input exists, so the failures below come from the arguments alone.
    write_file(dir + "/in.ldif", "");
    struct Case {
        std::vector<std::string> args;
        std::string note;    // the scanner's note in the trace log
        std::string reason;  // the reason line after the usage text
    } cases[] = {
        {{}, "", "no input file: -i inputfile is required"},
        {{"-f", "my.conf", "-d", "1"}, "", "no input file: -i inputfile is required"},
        {{"-x", "-i", "in.ldif"}, ": illegal option -- \n", "illegal option -- x"},
        {{"-i", "in.ldif", "-z"}, ": illegal option -- \n", "illegal option -- z"},
        {{"-i"}, ": option requires an argument -- \n", "option requires an argument -- i"},
        {{"-i", "in.ldif", "-f"}, ": option requires an argument -- \n",
         "option requires an argument -- f"},
        {{"-i", "in.ldif", "-e"}, ": option requires an argument -- \n",
         "option requires an argument -- e"},
        {{"-i", "in.ldif", "-j"}, ": option requires an argument -- \n",
         "option requires an argument -- j"},
        // options end at "-": no -i
        {{"-", "-i", "in.ldif"}, "", "no input file: -i inputfile is required"},
    };
    // For a rejected option the trace note ends without the option letter, while the reason on
    // standard error names it: "-x" gives "illegal option -- x" there.
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        // The cases share one directory; removing the trace ensures that the text compared was
        // written by this run.
        unlink((dir + "/dbforge.trc").c_str());
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 1);
        // The banner comes out even when the arguments are refused, but the closing lines must
        // not.
        EXPECT_EQ(r.out, BANNER);
        EXPECT_EQ(r.err, USAGE + "dbforge: " + c.reason + "\n");
        EXPECT_EQ(r.trace, "InitDebug\r\n" + c.note);
    }
}

TEST_F(CommandLine, InputFileThatDoesNotExist) {
    // The configuration does not exist either, yet only the input file may be reported.
    RunResult r = run({"-i", "nothere.ldif", "-f", "none.conf"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, BANNER);
    EXPECT_EQ(r.err, "nothere.ldif: No such file or directory\n"
                     "dbforge: the input file \"nothere.ldif\" cannot be opened\n");
    EXPECT_EQ(r.trace, "InitDebug\r\n");
}

TEST_F(CommandLine, RunShowsBannerAndClosingLines) {
    std::string db = dir + "/db";
    ASSERT_EQ(mkdir(db.c_str(), 0700), 0);
    // An empty input is no error: the run ends with status 0 and the success line.
    write_file(dir + "/in.ldif", "");
    write_file(dir + "/test.conf", "database ldbm\nsuffix \"o=X\"\ndirectory " + db + "\n");
    RunResult r = run({"-i", "in.ldif", "-f", "test.conf", "-j", "3", "-e", "etc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, BANNER.size()), BANNER);
    // Asserted first because the sizes are unsigned: with a shorter output the subtraction would
    // wrap and substr would throw.
    ASSERT_GE(r.out.size(), CLOSING.size());
    EXPECT_EQ(r.out.substr(r.out.size() - CLOSING.size()), CLOSING);
    // 11 is the length of the header, its carriage return and newline included.
    EXPECT_EQ(r.trace.substr(0, 11), "InitDebug\r\n");
    const std::string last = "fin du programme dbforge\n";
    ASSERT_GE(r.trace.size(), last.size());
    EXPECT_EQ(r.trace.substr(r.trace.size() - last.size()), last);
}

}  // namespace
