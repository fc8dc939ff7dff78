// Compressed inputs and standard input, end to end. Every fixture and a
// generated directory, compressed by each tool under the input's own name,
// load as the plain file does in both modes (files, console output, trace,
// status); a cut file and a file with a flipped byte end with status 1 and
// the file's name and the decoder's reason, never with the success line;
// -i - reads a pipe in a quick load and is refused where the input would be
// read again; dbforge-inspect check and verify read compressed files too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fixture_runner.h"

static const char SUCCESS[] = "<<<< LDBM Database ended successfully >>>>";
static const char BENCH_CONFIG[] = "/bench/bench.conf";

typedef struct Tool {
    const char *format;        // as the reasons name it
    const char *command;       // writes standard input compressed to standard output
} Tool;

static const Tool TOOLS[] = {
    {"gzip", "gzip -c"},
    {"xz", "xz -c"},
    {"zstd", "zstd -q -c"},
    {"bzip2", "bzip2 -c"},
};

static const std::vector<std::vector<std::string>> MODES = {{}, {"-q", "-j", "4"}};
// and a quick load whose debug bits make every pass read the input again
static const std::vector<std::vector<std::string>> LOAD_MODES = {
    {}, {"-q", "-j", "4"}, {"-q", "-d", "2048"}};

static std::string mode_name(const std::vector<std::string> &mode)
{
    std::string name = mode.empty() ? "default" : "";
    for (const std::string &w : mode)
        name += (name.empty() ? "" : " ") + w;
    return name;
}

// Runs a shell command line in run->cwd.
static void shell(LoadRun *run, const std::string &line)
{
    run_program(run, {"/bin/sh", "-c", line});
}

// Replaces the file `name` of cwd by its compression with `tool`.
static void compress_in_place(const std::string &cwd, const std::string &name, const Tool &tool)
{
    LoadRun sh;
    sh.root = make_temp_dir();
    sh.cwd = cwd;
    shell(&sh, std::string(tool.command) + " < '" + name + "' > '" + name + ".z' && mv '" +
                   name + ".z' '" + name + "'");
    EXPECT_EQ(sh.status, 0) << tool.command << ": " << sh.err;
    run_free(&sh);
}

class CompressedFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(CompressedFixture, LoadsAsThePlainFileInBothModes)
{
    for (const Tool &tool : TOOLS) {
        for (const auto &mode : MODES) {
            SCOPED_TRACE(std::string(tool.format) + ", " + mode_name(mode));
            LoadRun run;
            run.root = make_temp_dir();
            run.cwd = run.root + "/run";
            mkdir(run.cwd.c_str(), 0755);
            fixture_prepare(GetParam(), run.cwd);
            compress_in_place(run.cwd, "input.ldif", tool);
            run_program(&run, fixture_command(GetParam(), mode));
            expect_fixture_result(GetParam(), run);
            run_free(&run);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CompressedFixture, ::testing::ValuesIn(fixture_names()),
                         fixture_test_name);

// What a load leaves: outputs, trace and every file of db/.
typedef struct LoadImage {
    int status;
    std::string out, err, trace;
    std::map<std::string, std::string> files;
} LoadImage;

static LoadImage image_of(const LoadRun &run)
{
    LoadImage im;
    im.status = run.status;
    im.out = run.out;
    im.err = run.err;
    im.trace = read_file(run.cwd + "/dbforge.trc");
    std::string dir = run.cwd + "/db";
    for (const std::string &name : list_dir(dir))
        im.files[name] = name == "NEXTID" ? read_file(dir + "/" + name)
                                          : dump_file(dir + "/" + name);
    return im;
}

static void expect_same(const LoadImage &want, const LoadImage &got)
{
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(escape_output(got.out), escape_output(want.out));
    EXPECT_EQ(escape_output(got.err), escape_output(want.err));
    EXPECT_EQ(escape_output(got.trace), escape_output(want.trace));
    ASSERT_EQ(got.files.size(), want.files.size());
    for (const auto &f : want.files) {
        ASSERT_EQ(got.files.count(f.first), 1u) << f.first;
        EXPECT_TRUE(got.files.at(f.first) == f.second) << f.first << " differs";
    }
}

// A generated directory with the benchmark's configuration: the source
// folder of the runs below.
class GeneratedInput : public ::testing::Test {
protected:
    static std::string source;
    static void SetUpTestSuite()
    {
        source = make_temp_dir();
        LoadRun gen;
        gen.root = source;
        gen.cwd = source;
        run_program(&gen, {built_program("bench/gen-ldif"), "1500", "5"});
        ASSERT_EQ(gen.status, 0) << gen.err;
        write_file(source + "/in.ldif", gen.out);
        write_file(source + "/rosterd.conf",
                   read_file(std::string(DBFORGE_SOURCE_DIR) + BENCH_CONFIG));
    }
    static void TearDownTestSuite() { remove_tree(source); }

    // A working directory with db/, rosterd.conf and in.ldif (compressed
    // by `tool` when not null).
    static LoadRun prepared(const Tool *tool)
    {
        LoadRun run = load_run_new();
        write_file(run.cwd + "/in.ldif", read_file(source + "/in.ldif"));
        write_file(run.cwd + "/rosterd.conf", read_file(source + "/rosterd.conf"));
        if (tool != nullptr)
            compress_in_place(run.cwd, "in.ldif", *tool);
        return run;
    }
    // dbforge -i INPUT -f rosterd.conf MODE in a prepared directory.
    static LoadImage load(const Tool *tool, const std::string &input,
                          const std::vector<std::string> &mode)
    {
        LoadRun run = prepared(tool);
        std::vector<std::string> argv = {built_program("dbforge"), "-i", input, "-f",
                                         "rosterd.conf"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        run_program(&run, argv);
        LoadImage im = image_of(run);
        run_free(&run);
        return im;
    }
    // The same with in.ldif sent through a pipe and -i -.
    static LoadImage load_from_pipe(const Tool *tool, const std::vector<std::string> &mode)
    {
        LoadRun run = prepared(tool);
        std::string line = "cat in.ldif | exec '" + built_program("dbforge") +
                           "' -i - -f rosterd.conf";
        for (const std::string &w : mode)
            line += " " + w;
        shell(&run, line);
        LoadImage im = image_of(run);
        run_free(&run);
        return im;
    }
};

std::string GeneratedInput::source;

TEST_F(GeneratedInput, EveryFormatLoadsAsThePlainFileInEveryMode)
{
    for (const auto &mode : LOAD_MODES) {
        LoadImage want = load(nullptr, "in.ldif", mode);
        ASSERT_EQ(want.status, 0) << want.err;
        for (const Tool &tool : TOOLS) {
            SCOPED_TRACE(std::string(tool.format) + ", " + mode_name(mode));
            expect_same(want, load(&tool, "in.ldif", mode));
        }
    }
}

TEST_F(GeneratedInput, StandardInputFromAPipeInAQuickLoadIsTheFile)
{
    std::vector<std::string> quick = MODES[1];
    LoadImage want = load(nullptr, "in.ldif", quick);
    ASSERT_EQ(want.status, 0) << want.err;
    SCOPED_TRACE("plain");
    expect_same(want, load_from_pipe(nullptr, quick));
    for (const Tool &tool : {TOOLS[0], TOOLS[2]}) {
        SCOPED_TRACE(tool.format);
        expect_same(want, load_from_pipe(&tool, quick));
    }
}

TEST_F(GeneratedInput, StandardInputIsRefusedWhereTheInputIsReadAgain)
{
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{}, std::vector<std::string>{"-q", "-d", "1"}}) {
        SCOPED_TRACE(mode.empty() ? "default" : "-q -d 1");
        LoadImage got = load_from_pipe(nullptr, mode);
        EXPECT_EQ(got.status, 1);
        EXPECT_NE(got.err.find("standard input can be read only once"), std::string::npos)
            << got.err;
        EXPECT_NE(got.err.find("use -q"), std::string::npos) << got.err;
        EXPECT_TRUE(got.files.empty());   // refused before anything is written
    }
}

TEST_F(GeneratedInput, AFileNamedDashIsReachableAsDotSlashDash)
{
    LoadImage want = load(nullptr, "in.ldif", {});
    LoadRun run = prepared(nullptr);
    ASSERT_EQ(rename((run.cwd + "/in.ldif").c_str(), (run.cwd + "/-").c_str()), 0);
    run_program(&run, {built_program("dbforge"), "-i", "./-", "-f", "rosterd.conf"});
    LoadImage got = image_of(run);
    run_free(&run);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.files == want.files);
}

// The compressed in.ldif of `tool`, cut to two thirds or with one byte of
// its middle flipped.
static void damage(const std::string &cwd, bool cut)
{
    std::string bytes = read_file(cwd + "/in.ldif");
    if (cut)
        bytes.resize(bytes.size() * 2 / 3);
    else
        bytes[bytes.size() / 2] ^= 0x55;
    write_file(cwd + "/in.ldif", bytes);
}

TEST_F(GeneratedInput, CutAndDamagedFilesEndTheLoadWithTheDecodersReason)
{
    for (const Tool &tool : TOOLS) {
        for (bool cut : {true, false}) {
            for (const auto &mode : LOAD_MODES) {
                SCOPED_TRACE(std::string(tool.format) + (cut ? " cut, " : " flipped, ") +
                             mode_name(mode));
                LoadRun run = prepared(&tool);
                damage(run.cwd, cut);
                std::vector<std::string> argv = {built_program("dbforge"), "-i", "in.ldif",
                                                 "-f", "rosterd.conf"};
                argv.insert(argv.end(), mode.begin(), mode.end());
                run_program(&run, argv);
                EXPECT_EQ(run.status, 1);
                EXPECT_EQ(run.out.find(SUCCESS), std::string::npos) << run.out;
                EXPECT_NE(run.err.find(std::string("in.ldif: ") + tool.format + ": "),
                          std::string::npos)
                    << run.err;
                EXPECT_NE(run.err.find("dbforge: the input file \"in.ldif\" could not be read"),
                          std::string::npos)
                    << run.err;
                run_free(&run);
            }
        }
    }
}

TEST_F(GeneratedInput, InspectChecksAndVerifiesAgainstCompressedFiles)
{
    LoadRun plain = prepared(nullptr);
    run_program(&plain, {built_program("dbforge"), "-q", "-i", "in.ldif", "-f", "rosterd.conf"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    std::vector<std::string> check = {built_program("dbforge-inspect"), "-f", "rosterd.conf",
                                      "check", "in.ldif"};
    std::vector<std::string> verify = {built_program("dbforge-inspect"), "-f", "rosterd.conf",
                                       "verify", "in.ldif"};
    LoadRun want_check = plain, want_verify = plain;
    run_program(&want_check, check);
    run_program(&want_verify, verify);
    ASSERT_EQ(want_verify.status, 0) << want_verify.out << want_verify.err;
    for (const Tool &tool : TOOLS) {
        SCOPED_TRACE(tool.format);
        compress_in_place(plain.cwd, "in.ldif", tool);
        LoadRun got = plain;
        run_program(&got, check);
        EXPECT_EQ(got.status, want_check.status);
        EXPECT_EQ(got.out, want_check.out);
        EXPECT_EQ(got.err, want_check.err);
        run_program(&got, verify);
        EXPECT_EQ(got.status, 0) << got.out << got.err;
        EXPECT_EQ(got.out, want_verify.out);

        damage(plain.cwd, true);
        run_program(&got, check);
        EXPECT_NE(got.status, 0);
        EXPECT_NE(got.err.find(std::string("in.ldif: ") + tool.format + ": "), std::string::npos)
            << got.err;
        run_program(&got, verify);
        EXPECT_NE(got.status, 0);
        EXPECT_NE(got.err.find(std::string("in.ldif: ") + tool.format + ": "), std::string::npos)
            << got.err;
        write_file(plain.cwd + "/in.ldif", read_file(source + "/in.ldif"));
    }
    run_free(&plain);
}
