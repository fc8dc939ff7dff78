// What a load meets around its files, end to end in both modes: standard
// descriptors closed at start, another program using the database
// directory, and links or special files under the names of database files.
// Each run goes through `timeout`: a load that blocks fails the test as
// status 124 instead of hanging it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture_runner.h"

// Runs the built load program in fresh temporary directories and checks exit status, messages and
// the files left behind when descriptors, locks or file names are unusual. A test takes a LoadRun
// from prepared(), changes its surroundings, runs a command line wrapped by guarded(), and then
// reads status, out and err from the same LoadRun. That record is reused when several commands run
// against one database, so its results must be checked before the next run. run_free() comes last,
// after the files under cwd have been examined.
static const char SUCCESS[] = "<<<< LDBM Database ended successfully >>>>";
static const char TIMEOUT[] = "/usr/bin/timeout";
static const char TIMEOUT_SECONDS[] = "60";
// The directory appears as "db" because CONF gives it by that relative name. A changed directory
// line there would need the same change here.
static const char BUSY[] = "another program is using the database directory \"db\"";
static const char OUTSIDE_TEXT[] = "outside the database directory\n";

// The index line matters beyond the load itself: cn and sn give cn.dbb and sn.dbb, the index file
// names under which later cases put links, a FIFO and a directory.
static const char CONF[] =
    "database ldbm\n"
    "suffix \"o=x\"\n"
    "directory db\n"
    "index cn,sn pres,eq,sub\n";

// The second entry's parent is missing: the load warns on standard error.
static const char LDIF[] =
    "dn: o=x\nobjectclass: organization\no: x\n\n"
    "dn: cn=a,o=x\nobjectclass: person\ncn: a\nsn: Able\n\n"
    "dn: cn=b,o=y\nobjectclass: person\ncn: b\nsn: Baker\n\n";

// Each mode is a list of extra words for the command line, so the default mode is the empty list
// and needs no special case when appended.
static const std::vector<std::vector<std::string>> MODES = {{}, {"-q"}};

static std::string mode_name(const std::vector<std::string> &mode)
{
    return mode.empty() ? "default mode" : "quick mode";
}

// A working directory with in.ldif, rosterd.conf and an empty db/.
static LoadRun prepared(const std::string &conf = CONF)
{
    // status starts at -1, which none of the tests expects, so a run that never took place cannot
    // pass for a success. The checks are EXPECT rather than ASSERT because gtest's ASSERT macros
    // return without a value and so do not compile in a function that returns one. The caller owns
    // the directory and gives it up with run_free().
    LoadRun run;
    run.root = make_temp_dir();
    run.cwd = run.root + "/run";
    run.status = -1;
    EXPECT_EQ(mkdir(run.cwd.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((run.cwd + "/db").c_str(), 0755), 0);
    EXPECT_TRUE(write_file(run.cwd + "/in.ldif", LDIF));
    EXPECT_TRUE(write_file(run.cwd + "/rosterd.conf", conf));
    return run;
}

static std::vector<std::string> guarded(const std::vector<std::string> &argv)
{
    std::vector<std::string> out = {TIMEOUT, TIMEOUT_SECONDS};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

static std::vector<std::string> load_words(const std::vector<std::string> &mode)
{
    // The file names are relative, so these words work only when the program is started in the cwd
    // that prepared() filled.
    std::vector<std::string> argv = {built_program("dbforge"), "-i", "in.ldif", "-f",
                                     "rosterd.conf"};
    argv.insert(argv.end(), mode.begin(), mode.end());
    return argv;
}

static void load(LoadRun *run, const std::vector<std::string> &mode)
{
    run_program(run, guarded(load_words(mode)));
}

static void inspect(LoadRun *run, const std::string &command)
{
    run_program(run, guarded({built_program("dbforge-inspect"), "-f", "rosterd.conf", command}));
}

// Every file of a database directory: NEXTID as it is, the others dumped.
static std::map<std::string, std::string> database_of(const std::string &dir)
{
    // Database files are compared by their dump, that is by content, since two files with equal
    // records need not have equal page bytes. NEXTID is plain text and is compared byte for byte.
    std::map<std::string, std::string> files;
    for (const std::string &name : list_dir(dir))
        files[name] = name == "NEXTID" ? read_file(dir + "/" + name) : dump_file(dir + "/" + name);
    return files;
}

// The library's own verifier accepts the file.
static bool library_verifies(const std::string &path)
{
    // A separate LoadRun keeps the verifier's status and output apart from those of the load being
    // tested. The verifier then has another current directory, so the path must not be relative to
    // the load's.
    LoadRun run;
    run.root = make_temp_dir();
    run.cwd = run.root;
    run_program(&run, {"/usr/bin/db5.3_verify", path});
    run_free(&run);
    return run.status == 0;
}

// A lock held as another program holds it, released by close.
static int hold_lock(const std::string &dir, int how)
{
    // An flock lock belongs to the open file description, so a program that opens the directory
    // itself conflicts with this one even though the test started it. LOCK_NB turns an unexpected
    // holder into a failed check instead of a wait. The caller must keep the descriptor open for
    // as long as the lock is needed.
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0) << dir;
    EXPECT_EQ(flock(fd, how | LOCK_NB), 0) << dir;
    return fd;
}

// ---------------------------------------------------------------------------
// Closed standard descriptors.

TEST(ClosedDescriptors, LoadWritesTheSameSoundFiles)
{
    for (const auto &mode : MODES) {
        SCOPED_TRACE(mode_name(mode));
        LoadRun normal = prepared();
        load(&normal, mode);
        ASSERT_EQ(normal.status, 0) << normal.err;
        // The warning is what gives the comparison its point. With descriptor 2 closed, a file
        // opened by the load could receive that number, and text meant for standard error would
        // then land inside it. Without a warning, such damage would go unnoticed.
        ASSERT_NE(normal.err.find("father"), std::string::npos) << "the load must warn";

        LoadRun closed = prepared();
        // The shell closes descriptors 0, 1 and 2 and then replaces itself with the command. The
        // first word after the script becomes $0, here the timeout program, and the rest become
        // $@, so the quoted pair passes every word on unchanged.
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"};
        for (const std::string &w : guarded(load_words(mode)))
            argv.push_back(w);
        run_program(&closed, argv);
        EXPECT_EQ(closed.status, 0);
        EXPECT_EQ(database_of(closed.cwd + "/db"), database_of(normal.cwd + "/db"));
        for (const std::string &name : list_dir(closed.cwd + "/db")) {
            if (name == "NEXTID")
                continue;
            // Equal dumps show equal records; the verifier also checks the page structure. NEXTID
            // is skipped because it is not a database file.
            EXPECT_TRUE(library_verifies(closed.cwd + "/db/" + name)) << name;
        }
        // The trace is a file opened by the load too, so stray output or a lost line would show as
        // a difference here.
        EXPECT_EQ(read_file(closed.cwd + "/dbforge.trc"), read_file(normal.cwd + "/dbforge.trc"));
        run_free(&normal);
        run_free(&closed);
    }
}

// ---------------------------------------------------------------------------
// The directory lock.

TEST(DirectoryLock, LoadIsRefusedWhileAnotherProgramUsesTheDirectory)
{
    for (const auto &mode : MODES) {
        // Even a shared lock must stop the load, which therefore needs the directory for itself
        // alone.
        for (int how : {LOCK_EX, LOCK_SH}) {
            SCOPED_TRACE(mode_name(mode) + (how == LOCK_EX ? ", writer" : ", reader"));
            LoadRun run = prepared();
            int fd = hold_lock(run.cwd + "/db", how);
            load(&run, mode);
            close(fd);
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.err.find(std::string("dbforge: ") + BUSY), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
            // An empty directory shows that the refusal came before any database file was created.
            EXPECT_TRUE(list_dir(run.cwd + "/db").empty());
            run_free(&run);
        }
    }
}

TEST(DirectoryLock, ReadersShareTheDirectoryAndAWriterExcludesThem)
{
    LoadRun run = prepared();
    load(&run, {});
    ASSERT_EQ(run.status, 0) << run.err;
    struct Case {
        int held;
        // The expected exit status also decides the message: the busy text must appear exactly
        // when status is 1. Beside LOCK_SH both sides of that comparison are false, beside LOCK_EX
        // both are true.
        int status;
    } cases[] = {{LOCK_SH, 0}, {LOCK_EX, 1}};
    for (const Case &c : cases) {
        for (const char *command : {"stats", "verify"}) {
            SCOPED_TRACE(std::string(command) + (c.held == LOCK_EX ? " beside a writer" : ""));
            int fd = hold_lock(run.cwd + "/db", c.held);
            inspect(&run, command);
            close(fd);
            EXPECT_EQ(run.status, c.status) << run.err;
            EXPECT_EQ(run.err.find(BUSY) != std::string::npos, c.status == 1) << run.err;
        }
    }
    run_free(&run);
}

// ---------------------------------------------------------------------------
// Links and special files under database file names.

typedef struct NameCase {
    const char *name;
    const char *file;      // under db/
    const char *kind;      // "link", "dangling", "fifo" or "dir"
    const char *reason;    // end of the message
} NameCase;

// file and reason are joined into the expected message. The first row gives: database file
// "db/cn.dbb" is a symbolic link: refused.
static const NameCase NAME_CASES[] = {
    {"link under an index file", "cn.dbb", "link", "is a symbolic link"},
    {"link under NEXTID", "NEXTID", "link", "is a symbolic link"},
    {"link under id2entry.dbb", "id2entry.dbb", "link", "is a symbolic link"},
    {"dangling link under an index file", "sn.dbb", "dangling", "is a symbolic link"},
    {"FIFO under a store", "dn2id.dbb", "fifo", "is not a regular file"},
    {"FIFO under NEXTID", "NEXTID", "fifo", "is not a regular file"},
    {"directory under a store", "id2children.dbb", "dir", "is not a regular file"},
    {"directory under an index file", "cn.dbb", "dir", "is not a regular file"},
};

static void make_node(const std::string &cwd, const NameCase &c)
{
    // Link targets are resolved from db/, where the link lies, so "../outside" means the file
    // beside db/. That file is written for every kind, which lets the caller check it without
    // asking which kind it made.
    std::string path = cwd + "/db/" + c.file;
    std::string kind = c.kind;
    ASSERT_TRUE(write_file(cwd + "/outside", OUTSIDE_TEXT));
    if (kind == "link")
        ASSERT_EQ(symlink("../outside", path.c_str()), 0);
    else if (kind == "dangling")
        ASSERT_EQ(symlink("../created", path.c_str()), 0);
    else if (kind == "fifo")
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    else
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
}

TEST(SpecialNames, NothingIsWrittenThroughThem)
{
    for (const auto &mode : MODES) {
        for (const NameCase &c : NAME_CASES) {
            SCOPED_TRACE(mode_name(mode) + ", " + c.name);
            LoadRun run = prepared();
            make_node(run.cwd, c);
            load(&run, mode);
            EXPECT_EQ(run.status, 1) << run.err;
            std::string message =
                std::string("database file \"db/") + c.file + "\" " + c.reason + ": refused";
            EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
            EXPECT_EQ(run.out.find(SUCCESS), std::string::npos);
            // Writing through the plain link would change "outside", while creating a file through
            // the dangling link would make "created" appear. Both are checked in each case, as
            // neither may happen for any kind of node.
            EXPECT_EQ(read_file(run.cwd + "/outside"), OUTSIDE_TEXT);
            EXPECT_NE(access((run.cwd + "/created").c_str(), F_OK), 0);
            run_free(&run);
        }
    }
}

TEST(SpecialNames, TheDirectoryItselfMayBeALink)
{
    for (const auto &mode : MODES) {
        SCOPED_TRACE(mode_name(mode));
        LoadRun run = prepared();
        // The empty db/ has to go first, because symlink() fails on a name that exists. Only names
        // inside the directory are refused as links; the directory may be reached through one.
        ASSERT_EQ(rmdir((run.cwd + "/db").c_str()), 0);
        ASSERT_EQ(mkdir((run.cwd + "/real").c_str(), 0755), 0);
        ASSERT_EQ(symlink("real", (run.cwd + "/db").c_str()), 0);
        load(&run, mode);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find(SUCCESS), std::string::npos);
        // The input has three entries, so 4 is the next number; the entry whose parent is missing
        // is counted as well.
        EXPECT_EQ(read_file(run.cwd + "/real/NEXTID"), "4\n");
        run_free(&run);
    }
}

TEST(FileMode, SetIdAndStickyBitsAreDropped)
{
    for (const auto &mode : MODES) {
        // Both settings ask for the special bits: 07777 contains 07000, and -1 has every bit set
        // in two's complement. The mode line is appended after CONF, so it falls within the
        // database section.
        for (const char *setting : {"07777", "-1"}) {
            SCOPED_TRACE(mode_name(mode) + ", mode " + setting);
            LoadRun run = prepared(std::string(CONF) + "mode " + setting + "\n");
            load(&run, mode);
            ASSERT_EQ(run.status, 0) << run.err;
            for (const std::string &name : list_dir(run.cwd + "/db")) {
                struct stat st;
                ASSERT_EQ(stat((run.cwd + "/db/" + name).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << name;
            }
            run_free(&run);
        }
    }
}

// The reading programs meet a FIFO under the name of a store or of an index
// file of a loaded database: each ends with status 1 instead of waiting for
// a writer.
TEST(SpecialNames, ReadingProgramsDoNotWaitOnAFifo)
{
    for (const char *file : {"dn2id.dbb", "cn.dbb"}) {
        LoadRun run = prepared();
        load(&run, {});
        ASSERT_EQ(run.status, 0) << run.err;
        std::string path = run.cwd + "/db/" + file;
        // The real file must be removed before mkfifo(), which fails on an existing name. Each
        // file name gets a newly loaded database, so only one file at a time is replaced.
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const std::vector<std::vector<std::string>> commands = {
            {built_program("dbforge-dump"), "db/" + std::string(file)},
            {built_program("dbforge-dump"), "--summary", "db"},
            {built_program("dbforge-inspect"), "-f", "rosterd.conf", "stats"},
            {built_program("dbforge-inspect"), "-f", "rosterd.conf", "verify"},
        };
        // All four commands meet the same FIFO. A program that waited in open() for a writer would
        // be ended by timeout, and its status would not be the expected 1.
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(std::string(file) + ": " + command[0] + " " + command[1]);
            run_program(&run, guarded(command));
            EXPECT_EQ(run.status, 1) << run.err;
            // the index file is named in the report, the stores in the message
            EXPECT_NE((run.out + run.err).find(file), std::string::npos) << run.out << run.err;
        }
        run_free(&run);
    }
}
