// The fixture runner: temporary directories, running the built programs
// with captured output, and the comparison with a fixture's expectations.
#include "tests/fixture_runner.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/quote.h"

// Runs the built programs in child processes, captures their status and output, and compares what
// they leave behind with a fixture's stored expectations. fixture_prepare fills the working
// directory, fixture_command builds the command line, and run_program stores the outcome in the
// LoadRun that expect_fixture_result then checks. That check still reads the trace and the
// database files from the working directory, so run_free has to come after it. Database files are
// compared as text, through a further run of the dump program.
static const char DUMP_SUFFIX[] = ".dump";
static const char DB_SUFFIX[] = ".dbb";

std::string fixture_dir(const std::string &name)
{
    return std::string(DBFORGE_SOURCE_DIR) + "/tests/fixtures/" + name;
}

static bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A directory that cannot be opened gives the same empty list as an empty one, so a missing
// expected/DIR means that no files are expected there.
std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return names;
    for (struct dirent *d; (d = readdir(dir)) != nullptr;)
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    closedir(dir);
    // readdir promises no order; sorting lets two listings be compared with == and keeps the order
    // of the test cases stable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string test_case_name(const std::string &text)
{
    std::string name = text;
    // The cast matters for bytes of 0x80 and above, which as a negative char would be undefined
    // input to isalnum. Two texts such as "a-b" and "a.b" both become "a_b", and gtest wants
    // distinct names within a suite.
    for (char &c : name)
        if (!isalnum((unsigned char)c))
            c = '_';
    return name;
}

std::vector<std::string> fixture_names(void)
{
    std::vector<std::string> names;
    for (const std::string &name : list_dir(std::string(DBFORGE_SOURCE_DIR) + "/tests/fixtures"))
        if (is_dir(fixture_dir(name) + "/expected"))
            names.push_back(name);
    return names;
}

std::string escape_output(const std::string &bytes)
{
    return quote_bytes(bytes.data(), bytes.size(), &QUOTE_OUTPUT);
}

std::string built_program(const std::string &name)
{
    return std::string(DBFORGE_BINARY_DIR) + "/" + name;
}

LoadRun load_run_new(void)
{
    LoadRun run;
    run.root = make_temp_dir();
    run.cwd = run.root + "/run";
    EXPECT_EQ(mkdir(run.cwd.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((run.cwd + "/db").c_str(), 0755), 0);
    return run;
}

void exec_program(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    // execv needs a null pointer after the last word. The pointers borrow the strings of argv,
    // which stay alive until the program is replaced.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers that the
    // child inherited from the test process.
    _exit(127);
}

void run_program(LoadRun *run, const std::vector<std::string> &argv)
{
    run_program_with(run, argv, nullptr);
}

void run_program_with(LoadRun *run, const std::vector<std::string> &argv, void (*in_child)(void))
{
    // The capture files lie in root, so they stay out of the program's directory when cwd is
    // root/run. The child opens them after its chdir, so root must be an absolute path.
    std::string out_path = run->root + "/stdout";
    std::string err_path = run->root + "/stderr";
    // Empties the stdio buffers before the fork, so that the child holds no copy of pending output
    // that could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(run->cwd.c_str()) != 0)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // a load keeps its configuration records until it exits, by design
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        if (in_child != nullptr)
            in_child();
        exec_program(argv);
    }
    int status = 0;
    // Stays -1 when the fork or the wait fails, a value that no exit status or signal can give.
    run->status = -1;
    // A child killed by SIGKILL (9) gives 137, as in a shell.
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after the wait, when the child has finished writing.
    run->out = read_file(out_path);
    run->err = read_file(err_path);
}

static std::vector<std::string> words_of(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

static std::vector<std::string> fixture_dirs(const std::string &name)
{
    std::string path = fixture_dir(name) + "/dirs";
    // Only a missing file means "db"; an empty one asks for no directory at all.
    if (access(path.c_str(), F_OK) != 0)
        return {"db"};
    return words_of(read_file(path));
}

void fixture_prepare(const std::string &name, const std::string &cwd)
{
    // The result is ignored because the directory already exists when a second load runs in it;
    // the same holds for the directories made below.
    mkdir(cwd.c_str(), 0755);
    std::string src = fixture_dir(name);
    for (const std::string &file : list_dir(src)) {
        // These two files steer the runner and are no input of the program; expected/ is left out
        // because it is a directory.
        if (file == "args" || file == "dirs" || is_dir(src + "/" + file))
            continue;
        EXPECT_TRUE(write_file(cwd + "/" + file, read_file(src + "/" + file))) << file;
    }
    // mkdir makes one level only, so a nested name such as a/b needs a listed before it.
    for (const std::string &d : fixture_dirs(name))
        mkdir((cwd + "/" + d).c_str(), 0755);
}

std::vector<std::string> fixture_command(const std::string &name,
                                         const std::vector<std::string> &extra)
{
    std::vector<std::string> argv = {built_program("dbforge"), "-i", "input.ldif", "-f",
                                     "rosterd.conf"};
    // Words are split at white space without any quoting, so one argument cannot contain a blank.
    for (const std::string &w : words_of(read_file(fixture_dir(name) + "/args")))
        argv.push_back(w);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

void run_fixture_in(LoadRun *run, const std::string &name,
                    const std::vector<std::string> &extra)
{
    fixture_prepare(name, run->cwd);
    run_program(run, fixture_command(name, extra));
}

LoadRun run_fixture(const std::string &name, const std::vector<std::string> &extra)
{
    LoadRun run;
    // load_run_new is not used here because it would create db/ even for a fixture whose dirs file
    // does not name it.
    run.root = make_temp_dir();
    run.cwd = run.root + "/run";
    run.status = -1;
    run_fixture_in(&run, name, extra);
    return run;
}

void run_free(LoadRun *run)
{
    remove_tree(run->root);
    // Only the directory goes; status, out and err stay readable, which dump_file relies on.
    run->root.clear();
}

std::string dump_file(const std::string &path)
{
    LoadRun dump;
    dump.root = make_temp_dir();
    dump.cwd = dump.root;
    // The dump runs in its own temporary directory, so path must be absolute.
    run_program(&dump, {built_program("dbforge-dump"), path});
    EXPECT_EQ(dump.status, 0) << path << ": " << dump.err;
    run_free(&dump);
    return dump.out;
}

static bool ends_with(const std::string &s, const std::string &suffix)
{
    // The size test comes first, since the subtraction would wrap around for a text shorter than
    // the suffix.
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int fixture_status(const std::string &name)
{
    // Read as 0, a lost status file would pass every failing load.
    std::string text = read_file(fixture_dir(name) + "/expected/status");
    size_t digits = text.find_first_not_of("0123456789");
    // Accepts digits alone or digits and one newline: "1" and "1\n" pass, while "\n", "1 \n" and
    // "-1" are refused.
    if (text.empty() || digits == 0 || (digits != std::string::npos && text.substr(digits) != "\n")) {
        ADD_FAILURE() << name << ": expected/status is missing or holds no exit status";
        return -1;
    }
    return atoi(text.c_str());
}

void expect_fixture_result(const std::string &name, const LoadRun &run)
{
    std::string expected = fixture_dir(name) + "/expected";
    EXPECT_EQ(run.status, fixture_status(name)) << name << "\n" << run.err;
    EXPECT_EQ(escape_output(run.out), read_file(expected + "/stdout")) << name;
    EXPECT_EQ(escape_output(run.err), read_file(expected + "/stderr")) << name;
    if (access((expected + "/trace").c_str(), F_OK) == 0) {
        EXPECT_EQ(escape_output(read_file(run.cwd + "/dbforge.trc")),
                  read_file(expected + "/trace"))
            << name;
    }
    for (const std::string &d : fixture_dirs(name)) {
        std::vector<std::string> want;
        // Turns the expected names into those the load should produce: cn.dump becomes cn.dbb,
        // NEXTID stays.
        for (const std::string &f : list_dir(expected + "/" + d))
            want.push_back(ends_with(f, DUMP_SUFFIX)
                               ? f.substr(0, f.size() - strlen(DUMP_SUFFIX)) + DB_SUFFIX
                               : f);
        // Renaming can change the order: cn.dc sorts before cn.dump but after cn.dbb.
        std::sort(want.begin(), want.end());
        std::vector<std::string> got = list_dir(run.cwd + "/" + d);
        EXPECT_EQ(got, want) << name << ": files in " << d;
        for (const std::string &f : got) {
            // An unexpected file was already reported by the comparison of the lists and has no
            // expectation to read.
            if (std::find(want.begin(), want.end(), f) == want.end())
                continue;
            std::string path = run.cwd + "/" + d + "/" + f;
            if (ends_with(f, DB_SUFFIX)) {
                EXPECT_EQ(dump_file(path),
                          read_file(expected + "/" + d + "/" +
                                    f.substr(0, f.size() - strlen(DB_SUFFIX)) + DUMP_SUFFIX))
                    << name << ": " << d << "/" << f;
            } else {
                EXPECT_EQ(read_file(path), read_file(expected + "/" + d + "/" + f))
                    << name << ": " << d << "/" << f;
            }
        }
    }
}

TEST(FixtureRunner, FixtureWithoutStatusIsAnError)
{
    // The macro catches the failure that fixture_status adds, so this test passes only if it is
    // raised with that text.
    EXPECT_NONFATAL_FAILURE(fixture_status("no-such-fixture"), "holds no exit status");
    EXPECT_EQ(fixture_status("no-directory"), 1);
}

TEST(FixtureRunner, EscapedFormKeepsEveryByteVisible)
{
    // The length is given as 10 bytes; newline and tab must come through unchanged.
    EXPECT_EQ(escape_output(std::string("a\\b\b\r\n\t\x01\x7f\xc3", 10)),
              "a\\\\b\\b\\r\n\t\\x01\\x7f\\xc3");
}

// dbforge-dump's command lines without what they need give the usage and
// status 2, never an attempt to open an option as a file.
TEST(DumpCommandLine, MissingArgumentsGiveTheUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--raw"}, {"--summary"}, {"--summary", "a", "b"}};
    for (const std::vector<std::string> &args : cases) {
        std::vector<std::string> argv = {built_program("dbforge-dump")};
        argv.insert(argv.end(), args.begin(), args.end());
        LoadRun run;
        run.root = make_temp_dir();
        run.cwd = run.root;
        run_program(&run, argv);
        EXPECT_EQ(run.status, 2) << args.size();
        EXPECT_NE(run.err.find("usage"), std::string::npos) << run.err;
        run_free(&run);
    }
}
