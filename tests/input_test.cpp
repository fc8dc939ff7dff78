// Inputs that cannot be read again, end to end: a pipe on standard input, a
// named FIFO and an inherited descriptor (-i /dev/fd/N); an input that
// changes while the passes read it; the trace file given as the input. A
// load either refuses such an input before it writes anything (status 1 and
// a message) or loads it completely, never status 0 over a partial load.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture_runner.h"

static const char SUCCESS[] = "<<<< LDBM Database ended successfully >>>>";
static const char CONFIG[] =
    "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn,mail pres,eq\n";
static const int ENTRIES = 3000;   // well beyond what a pipe buffers
static const int INHERITED_FD = 5;
static const int HANG_SECONDS = 60;

// The root, then one entry below it per person: cn, mail, objectclass.
static std::string directory_ldif(void)
{
    std::string text = "dn: o=x\nobjectclass: organization\n\n";
    for (int i = 1; i < ENTRIES; i++) {
        std::string n = std::to_string(i);
        text += "dn: cn=p" + n + ",o=x\ncn: p" + n + "\nmail: p" + n +
                "@x.org\nobjectclass: person\n\n";
    }
    return text;
}

// A working directory with db/, rosterd.conf and the input as in.ldif.
static LoadRun prepared_run(const std::string &input)
{
    LoadRun run = load_run_new();
    write_file(run.cwd + "/rosterd.conf", CONFIG);
    write_file(run.cwd + "/in.ldif", input);
    return run;
}

// Runs dbforge -f rosterd.conf ARGS in run->cwd with standard input from
// `in` (or /dev/null) and `extra` as descriptor INHERITED_FD when not -1.
// A run longer than HANG_SECONDS is killed: status -2.
static void run_loader(LoadRun *run, const std::vector<std::string> &args, int in = -1,
                       int extra = -1)
{
    std::string out = run->root + "/stdout", err = run->root + "/stderr";
    std::vector<std::string> argv = {built_program("dbforge"), "-f", "rosterd.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(run->cwd.c_str()) != 0)
            _exit(127);
        if (in < 0)
            in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (extra >= 0)
            dup2(extra, INHERITED_FD);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        std::vector<char *> words;
        for (const std::string &a : argv)
            words.push_back(const_cast<char *>(a.c_str()));
        words.push_back(nullptr);
        execv(words[0], words.data());
        _exit(127);
    }
    int status = 0;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    run->status = -1;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > HANG_SECONDS) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run->status = -2;
            break;
        }
        poll(nullptr, 0, 5);
    }
    if (run->status != -2)
        run->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run->out = read_file(out);
    run->err = read_file(err);
}

// Dumps of the database files and NEXTID of run's db/.
static std::map<std::string, std::string> database_of(const LoadRun &run)
{
    std::map<std::string, std::string> files;
    std::string dir = run.cwd + "/db";
    for (const std::string &name : list_dir(dir))
        files[name] = name == "NEXTID" ? read_file(dir + "/" + name)
                                       : dump_file(dir + "/" + name);
    return files;
}

[[noreturn]] static void write_all_and_exit(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            _exit(1);
        done += (size_t)n;
    }
    _exit(0);
}

// A process that writes `text` to the pipe end fd, or to the FIFO `fifo`
// once a reader opens it (fd -1), and ends; killed after the load if still
// there.
static pid_t start_writer(int fd, const std::string &fifo, const std::string &text)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        if (fd < 0)
            fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            _exit(1);
        write_all_and_exit(fd, text);
    }
    return pid;
}

static void stop_writer(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// How the input reaches the loader; each can be read only once.
enum InputKind { STDIN_PIPE, NAMED_FIFO, INHERITED_PIPE };

typedef struct ReadOnceCase {
    const char *name;
    InputKind kind;
} ReadOnceCase;

static void PrintTo(const ReadOnceCase &c, std::ostream *os)
{
    *os << c.name;
}

// Loads the input through `kind` with args; the writer feeds it.
static LoadRun load_read_once(InputKind kind, const std::string &text,
                              const std::vector<std::string> &args)
{
    LoadRun run = prepared_run("");
    std::vector<std::string> words = args;
    pid_t writer;
    if (kind == NAMED_FIFO) {
        std::string fifo = run.cwd + "/in.fifo";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        writer = start_writer(-1, fifo, text);
        words.insert(words.end(), {"-i", "in.fifo"});
        run_loader(&run, words);
    } else {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        writer = start_writer(p[1], "", text);
        close(p[1]);
        if (kind == STDIN_PIPE) {
            words.insert(words.end(), {"-i", "/dev/stdin"});
            run_loader(&run, words, p[0]);
        } else {
            words.insert(words.end(), {"-i", "/dev/fd/" + std::to_string(INHERITED_FD)});
            run_loader(&run, words, -1, p[0]);
        }
        close(p[0]);
    }
    stop_writer(writer);
    return run;
}

class ReadOnceInput : public ::testing::TestWithParam<ReadOnceCase> {};

// Without -q, and with -q when debug bits make every pass read again, the
// input is refused before any file is written.
TEST_P(ReadOnceInput, RefusedWhenThePassesReadItAgain)
{
    struct {
        std::vector<std::string> args;
        const char *why;
    } modes[] = {
        {{}, "-q reads it once"},
        {{"-q", "-d", "1"}, "use a regular file or debug level 0"},
    };
    std::string text = directory_ldif();
    for (const auto &m : modes) {
        SCOPED_TRACE(m.why);
        LoadRun run = load_read_once(GetParam().kind, text, m.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("not a regular file"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(m.why), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
        EXPECT_TRUE(list_dir(run.cwd + "/db").empty());
        run_free(&run);
    }
}

// A quick load at debug level 0 reads it once, completely: the same files
// and output as the load of the regular file.
TEST_P(ReadOnceInput, QuickLoadReadsItOnce)
{
    std::string text = directory_ldif();
    LoadRun want = prepared_run(text);
    run_loader(&want, {"-q", "-j", "2", "-i", "in.ldif"});
    ASSERT_EQ(want.status, 0) << want.err;
    LoadRun got = load_read_once(GetParam().kind, text, {"-q", "-j", "2"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(escape_output(got.out), escape_output(want.out));
    EXPECT_EQ(got.err, want.err);
    std::map<std::string, std::string> want_files = database_of(want);
    std::map<std::string, std::string> got_files = database_of(got);
    EXPECT_EQ(want_files.count("mail.dbb"), (size_t)1);
    for (const auto &[name, dump] : want_files)
        EXPECT_TRUE(got_files[name] == dump) << name << " differs";
    EXPECT_EQ(got_files.size(), want_files.size());
    run_free(&want);
    run_free(&got);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadOnceInput,
                         ::testing::Values(ReadOnceCase{"StdinPipe", STDIN_PIPE},
                                           ReadOnceCase{"NamedFifo", NAMED_FIFO},
                                           ReadOnceCase{"InheritedPipe", INHERITED_PIPE}),
                         [](const ::testing::TestParamInfo<ReadOnceCase> &info) {
                             return std::string(info.param.name);
                         });

// Serves the configuration through a FIFO at every open by the loader. A
// reading ends when its FIFO is replaced by a new one and closed, so that the
// next reading opens the new FIFO and never joins the pipe of the last. The
// first open after the entry pass has written NEXTID is the DN pass's
// reading of the configuration: the record is appended to the input then,
// after the entry pass read the input and before the DN pass reads it.
static void serve_config(const std::string &cwd, std::atomic<bool> *stop)
{
    std::string fifo = cwd + "/rosterd.conf";
    bool appended = false;
    for (;;) {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0)
            break;
        if (stop->load()) {
            close(fd);
            break;
        }
        struct stat st;
        if (!appended && stat((cwd + "/db/NEXTID").c_str(), &st) == 0) {
            std::string input = read_file(cwd + "/in.ldif");
            write_file(cwd + "/in.ldif",
                       input + "dn: cn=late,o=x\ncn: late\nobjectclass: person\n\n");
            appended = true;
        }
        ssize_t n = write(fd, CONFIG, strlen(CONFIG));
        (void)n;
        unlink(fifo.c_str());
        mkfifo(fifo.c_str(), 0600);
        close(fd);
    }
}

TEST(ChangingInput, ARecordAppendedBetweenPassesEndsTheLoad)
{
    const std::vector<std::string> modes[] = {{}, {"-q", "-d", "1"}};
    for (const std::vector<std::string> &args : modes) {
        SCOPED_TRACE(args.empty() ? "default" : "quick with debug bits");
        LoadRun run = prepared_run(directory_ldif());
        std::string fifo = run.cwd + "/rosterd.conf";
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::atomic<bool> stop(false);
        std::vector<std::string> words = args;
        words.insert(words.end(), {"-i", "in.ldif"});
        fflush(nullptr);
        std::thread server(serve_config, run.cwd, &stop);
        run_loader(&run, words);
        // releases the server from its wait for a reader
        stop = true;
        int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        server.join();
        close(release);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("in.ldif: the input changed during the load"), std::string::npos)
            << run.err;
        EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
        run_free(&run);
    }
}

// The trace file, under any name, is refused before it is opened (which
// would truncate it): it keeps its bytes and nothing is loaded.
TEST(TraceFileInput, IsRefusedAndKept)
{
    const char *const names[] = {"dbforge.trc", "./dbforge.trc", "in.ldif"};
    std::string text = directory_ldif();
    for (const char *name : names) {
        SCOPED_TRACE(name);
        LoadRun run = prepared_run("");
        unlink((run.cwd + "/in.ldif").c_str());
        write_file(run.cwd + "/dbforge.trc", text);
        ASSERT_EQ(link((run.cwd + "/dbforge.trc").c_str(), (run.cwd + "/in.ldif").c_str()), 0);
        run_loader(&run, {"-i", name});
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("is the trace file dbforge.trc"), std::string::npos) << run.err;
        EXPECT_TRUE(read_file(run.cwd + "/dbforge.trc") == text);
        EXPECT_TRUE(list_dir(run.cwd + "/db").empty());
        run_free(&run);
    }
}
