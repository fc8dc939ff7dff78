// Loads of today's LDIF with -r, end to end: each rule as a row whose modern
// file must load, in every mode, into exactly what the hand-written plain
// file it stands for loads into without -r; the files a load with -r must
// refuse before it writes anything; published exports with version lines
// and comments; and the inspection commands that read LDIF (check, verify)
// with -r, and export, whose output loads again without it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <string>
#include <vector>

#include "tests/fixture_runner.h"

static const char CONFIG[] =
    "attribute photo bin\n"
    "database ldbm\nsuffix \"o=x\"\ndirectory db\n"
    "index cn,description,photo,changetype pres,eq\nindex default pres\n";

// A working directory with db/, rosterd.conf, in.ldif and the value files:
// t.txt ("hello world"), nl.txt ("two\nlines\n"), bin.dat (00 01 ff),
// a link inside to t.txt and one out of the directory.
static LoadRun prepare(const std::string &ldif)
{
    LoadRun run = load_run_new();
    write_file(run.cwd + "/rosterd.conf", CONFIG);
    write_file(run.cwd + "/t.txt", "hello world");
    write_file(run.cwd + "/nl.txt", "two\nlines\n");
    write_file(run.cwd + "/bin.dat", std::string("\x00\x01\xff", 3));
    write_file(run.root + "/secret.txt", "secret");
    EXPECT_EQ(symlink("t.txt", (run.cwd + "/inside").c_str()), 0);
    EXPECT_EQ(symlink("../secret.txt", (run.cwd + "/out").c_str()), 0);
    EXPECT_EQ(mkfifo((run.cwd + "/fifo").c_str(), 0600), 0);
    std::string text = ldif;
    for (size_t p = text.find("DIR"); p != std::string::npos; p = text.find("DIR", p))
        text.replace(p, 3, run.cwd);
    write_file(run.cwd + "/in.ldif", text);
    return run;
}

static void run_tool(LoadRun *run, const std::string &tool, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {built_program(tool), "-f", "rosterd.conf"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_program(run, argv);
}

static void load(LoadRun *run, const std::vector<std::string> &args)
{
    std::vector<std::string> words = {"-i", "in.ldif"};
    words.insert(words.end(), args.begin(), args.end());
    run_tool(run, "dbforge", words);
}

// Everything a load leaves: outputs, trace and each file of db/.
typedef struct LoadImage {
    int status;
    std::string out, err, trace;
    std::map<std::string, std::string> files;
} LoadImage;

static LoadImage image_of(const LoadRun &run)
{
    LoadImage im = {run.status, run.out, run.err, read_file(run.cwd + "/dbforge.trc"), {}};
    for (const std::string &name : list_dir(run.cwd + "/db")) {
        std::string path = run.cwd + "/db/" + name;
        im.files[name] = name == "NEXTID" ? read_file(path) : dump_file(path);
    }
    return im;
}

static LoadImage load_image(const std::string &ldif, const std::vector<std::string> &args)
{
    LoadRun run = prepare(ldif);
    load(&run, args);
    LoadImage im = image_of(run);
    run_free(&run);
    return im;
}

static void expect_same(const LoadImage &want, const LoadImage &got, const std::string &what)
{
    EXPECT_EQ(got.status, want.status) << what << "\n" << got.err;
    EXPECT_EQ(escape_output(got.out), escape_output(want.out)) << what;
    EXPECT_EQ(escape_output(got.err), escape_output(want.err)) << what;
    EXPECT_EQ(escape_output(got.trace), escape_output(want.trace)) << what;
    EXPECT_EQ(got.files, want.files) << what;
}

static const std::vector<std::vector<std::string>> MODES = {{}, {"-q"}, {"-q", "-j", "3"}};

typedef struct Row {
    const char *name;
    const char *modern;
    const char *plain;
} Row;

// DIR stands for the directory of the input.
static const Row ROWS[] = {
    {"version alone in its record", "version: 1\n\ndn: o=x\no: x\n\ndn: cn=a,o=x\ncn: a\n",
     "dn: o=x\no: x\n\ndn: cn=a,o=x\ncn: a\n"},
    {"version first in the first record", "version: 1\ndn: o=x\no: x\n",
     "dn: o=x\no: x\n"},
    {"version after a header of comments",
     "# LDIF export\n# Total: 2\n\nversion: 1\n# Entry 1\ndn: o=x\no: x\n\n# Entry 2\n"
     "dn: cn=a,o=x\ncn: a\n",
     "dn: o=x\no: x\n\ndn: cn=a,o=x\ncn: a\n"},
    {"comments with colons and folds inside and between records",
     "dn: o=x\n# modified: 2024\n  by: admin\no: x\n\n# next: one\n\ndn: cn=a,o=x\ncn: a\n"
     "# description: not this\ndescription: this\n# end",
     "dn: o=x\no: x\n\ndn: cn=a,o=x\ncn: a\ndescription: this\n"},
    {"changetype add",
     "dn: o=x\nchangetype: add\no: x\n\ndn: cn=a,o=x\n# c\nchangetype: add\ncn: a\n",
     "dn: o=x\no: x\n\ndn: cn=a,o=x\ncn: a\n"},
    {"changetype further down stays an attribute", "dn: o=x\no: x\nchangetype: modify\n",
     "dn: o=x\no: x\nchangetype: modify\n"},
    {"text file value", "dn: o=x\no: x\ndescription:< file://DIR/t.txt\n",
     "dn: o=x\no: x\ndescription: hello world\n"},
    {"file values in base64: line ends, binary, through a link inside",
     "dn: o=x\ndescription:< file://DIR/nl.txt\nphoto:< file://DIR/bin.dat\ncn:< "
     "file://localhost/DIR/inside\n",
     "dn: o=x\ndescription:: dHdvCmxpbmVzCg==\nphoto:: AAH/\ncn: hello world\n"},
    {"DN warnings and entries without DN as in the plain file",
     "version: 1\n\n# child first\ndn: cn=a,o=x\ncn: a\n\ndn: o=x\n\n# twice\ndn: o=x\n\n"
     "# no dn\ncn: b\n",
     "dn: cn=a,o=x\ncn: a\n\ndn: o=x\n\ndn: o=x\n\ncn: b\n"},
    {"CRLF throughout",
     "version: 1\r\n\r\n# c\r\ndn: o=x\r\nchangetype: add\r\no: x\r\ndescription:< "
     "file://DIR/t.txt\r\n\r\n",
     "dn: o=x\r\no: x\r\ndescription: hello world\n\r\n"},
};

TEST(ModernLdif, EachRuleLoadsAsThePlainFileItStandsFor)
{
    for (const Row &row : ROWS) {
        for (const std::vector<std::string> &mode : MODES) {
            std::string what = std::string(row.name) + (mode.empty() ? "" : " with -q");
            LoadImage want = load_image(row.plain, mode);
            ASSERT_EQ(want.status, 0) << what << "\n" << want.err;
            std::vector<std::string> modern = mode;
            modern.push_back("-r");
            expect_same(want, load_image(row.modern, modern), what);
        }
    }
}

TEST(ModernLdif, WithoutRTheSameFileLoadsAsBefore)
{
    // the version record is an entry without DN and the comment an attribute
    const char *modern = "version: 1\n\ndn: o=x\n# modified: 2024\no: x\n";
    expect_same(load_image(modern, {}), load_image(modern, {"-q"}), "-q");
    LoadImage im = load_image(modern, {});
    EXPECT_EQ(im.status, 0);
    EXPECT_EQ(im.files["NEXTID"], "3\n");
    EXPECT_NE(im.err.find("entry 1 has no dn"), std::string::npos) << im.err;
    EXPECT_EQ(im.files.count("# modified.dbb"), 1u);
}

typedef struct Refusal {
    const char *name;
    const char *modern;
    const char *message;   // in the reason line, after "dbforge: in.ldif:"
    int alone;             // the whole file; else it comes after ENTRIES
} Refusal;

static const char ENTRIES[] = "version: 1\n\ndn: o=x\no: x\n\ndn: cn=a,o=x\ncn: a\n\n";

static const Refusal REFUSALS[] = {
    {"version 2", "# c\nversion: 2\n\ndn: o=x\n", "2: LDIF version \"2\" is not supported", 1},
    {"modify", "dn: cn=b,o=x\nchangetype: modify\nreplace: cn\ncn: c\n-\n",
     "9: a change record (changetype: modify): a bulk load cannot apply changes", 0},
    {"delete", "dn: cn=b,o=x\nchangetype: delete\n", "9: a change record (changetype: delete)", 0},
    {"modrdn", "dn: cn=b,o=x\nchangetype: modrdn\nnewrdn: cn=c\ndeleteoldrdn: 1\n",
     "9: a change record (changetype: modrdn)", 0},
    {"moddn", "# c\ndn: cn=b,o=x\nchangetype: moddn\nnewrdn: cn=c\ndeleteoldrdn: 0\n",
     "10: a change record (changetype: moddn)", 0},
    {"http URL", "dn: cn=b,o=x\ncn:< http://example.org/b\n",
     "10: the value of \"cn\" cannot be read from \"http://example.org/b\": only file:// URLs", 0},
    {"outside the directory", "dn: cn=b,o=x\ncn:< file:///etc/hostname\n",
     "10: the value of \"cn\" cannot be read from \"file:///etc/hostname\": the file is not "
     "below the input file's directory", 0},
    {"up and out", "dn: cn=b,o=x\ncn:< file://DIR/../secret.txt\n",
     "10: the value of \"cn\" cannot be read from \"file://DIR/../secret.txt\": the path "
     "leads out of the input file's directory", 0},
    {"link out", "dn: cn=b,o=x\ncn:< file://DIR/out\n",
     "10: the value of \"cn\" cannot be read from \"file://DIR/out\": the path leads out", 0},
    {"missing file", "dn: cn=b,o=x\ncn:< file://DIR/none.txt\n",
     "10: the value of \"cn\" cannot be read from \"file://DIR/none.txt\": No such file", 0},
    {"FIFO", "dn: cn=b,o=x\ncn:< file://DIR/fifo\n", "\": not a regular file", 0},
};

TEST(ModernLdif, RefusesBeforeAnythingIsWritten)
{
    for (const Refusal &r : REFUSALS) {
        for (const std::vector<std::string> &mode : MODES) {
            std::string what = std::string(r.name) + (mode.empty() ? "" : " with -q");
            LoadRun run = prepare(r.alone ? r.modern : std::string(ENTRIES) + r.modern);
            std::string message = r.message;
            for (size_t p = message.find("DIR"); p != std::string::npos; p = message.find("DIR"))
                message.replace(p, 3, run.cwd);
            std::vector<std::string> args = mode;
            args.push_back("-r");
            load(&run, args);
            EXPECT_EQ(run.status, 1) << what;
            size_t at = run.err.find("dbforge: in.ldif:");
            EXPECT_NE(at, std::string::npos) << what << "\n" << run.err;
            if (at != std::string::npos) {
                EXPECT_NE(run.err.find(message, at), std::string::npos) << what << "\n" << run.err;
            }
            EXPECT_EQ(run.out.find("Create file"), std::string::npos) << what;
            EXPECT_TRUE(list_dir(run.cwd + "/db").empty()) << what;
            run_free(&run);
        }
    }
}

TEST(ModernLdif, RefusesAnInputItCannotReadTwice)
{
    LoadRun run = prepare("");
    std::string out = run.root + "/stdout", err = run.root + "/stderr";
    std::string command = "cd '" + run.cwd + "' && printf 'dn: o=x\\n' | '" +
                          built_program("dbforge") +
                          "' -f rosterd.conf -q -r -i /dev/stdin >'" + out + "' 2>'" + err + "'";
    int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(read_file(err).find("dbforge: /dev/stdin: not a regular file: -r reads the input"),
              std::string::npos)
        << read_file(err);
    EXPECT_TRUE(list_dir(run.cwd + "/db").empty());
    run_free(&run);
}

// A published file: the local copy when its license allows one, else the
// one beside the source tree; empty when neither is there.
static std::string public_file(const std::string &name)
{
    for (const char *dir : {"/tests/public/", "/../shared/testdata/real/"}) {
        std::string path = std::string(DBFORGE_SOURCE_DIR) + dir + name;
        if (access(path.c_str(), R_OK) == 0)
            return read_file(path);
    }
    return "";
}

class ModernPublic : public ::testing::TestWithParam<const char *> {};

TEST_P(ModernPublic, LoadsWithNoEntryWithoutDnAndNoCommentType)
{
    std::string ldif = public_file(GetParam());
    if (ldif.empty())
        GTEST_SKIP() << GetParam() << " is not available";
    long records = 0;
    for (size_t p = 0; p != std::string::npos; p = ldif.find("\ndn:", p + 1))
        records += ldif.compare(p == 0 ? 0 : p + 1, 3, "dn:") == 0;
    LoadRun run = prepare(ldif);
    load(&run, {"-r"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("has no dn"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(run.cwd + "/db/NEXTID"), std::to_string(records + 1) + "\n");
    for (const std::string &name : list_dir(run.cwd + "/db"))
        EXPECT_NE(name[0], '#') << name;
    std::string entries = dump_file(run.cwd + "/db/id2entry.dbb");
    EXPECT_EQ(entries.find("\\n#"), std::string::npos);
    EXPECT_EQ(entries.find("\\nversion:"), std::string::npos);
    run_free(&run);
}

INSTANTIATE_TEST_SUITE_P(Files, ModernPublic,
                         ::testing::Values("perl-ldap_00-in.ldif",
                                           "phpldapadmin_ldif-import.ldif"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return test_case_name(info.param);
                         });

// It also holds file values outside its directory, which come first.
TEST(ModernLdif, APublishedFileWithChangeRecordsIsRefused)
{
    std::string ldif = public_file("spring-ldap_ldif-core_test.ldif");
    if (ldif.empty())
        GTEST_SKIP() << "spring-ldap_ldif-core_test.ldif is not available";
    LoadRun run = prepare(ldif);
    load(&run, {"-r"});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.find("a bulk load cannot apply changes") != std::string::npos ||
                run.err.find("is not below the input file's directory") != std::string::npos)
        << run.err;
    EXPECT_TRUE(list_dir(run.cwd + "/db").empty());
    run_free(&run);
}

static const char INSPECTED[] =
    "# export: 2024\nversion: 1\n\n# Entry 1\ndn: o=x\nchangetype: add\no: x\n"
    "description:< file://DIR/nl.txt\n\ndn: cn=a,o=x\n# c\ncn: a\nno colon here\n";

TEST(ModernLdif, CheckReadsAsTheLoadAndNamesLinesOfTheFile)
{
    LoadRun run = prepare(INSPECTED);
    run_tool(&run, "dbforge-inspect", {"check", "-r", "in.ldif"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "in.ldif:13: dropped line: no colon, starts with \"no colon here\"\n"
                       "in.ldif: 2 entries, 1 problem\n  dropped line: 1\n");
    write_file(run.cwd + "/in.ldif", "dn: o=x\n\ndn: cn=a,o=x\nchangetype: delete\n");
    run_tool(&run, "dbforge-inspect", {"check", "-r", "in.ldif"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("dbforge-inspect: in.ldif:3: a change record (changetype: delete)"),
              std::string::npos)
        << run.err;
    run_free(&run);
}

TEST(ModernLdif, VerifyReadsAsTheLoadAndExportLoadsAgainWithoutR)
{
    LoadRun run = prepare(INSPECTED);
    load(&run, {"-r"});
    ASSERT_EQ(run.status, 0) << run.err;
    LoadImage loaded = image_of(run);
    run_tool(&run, "dbforge-inspect", {"verify", "-r", "in.ldif"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    run_tool(&run, "dbforge-inspect", {"verify", "in.ldif"});
    EXPECT_EQ(run.status, 1) << "without -r the file is another load";
    run_tool(&run, "dbforge-inspect", {"export"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string exported = run.out;
    EXPECT_EQ(exported.find('#'), std::string::npos) << exported;
    LoadRun again = prepare(exported);
    load(&again, {});
    LoadImage reloaded = image_of(again);
    EXPECT_EQ(reloaded.status, 0) << again.err;
    EXPECT_EQ(reloaded.files, loaded.files);
    run_free(&again);
    run_free(&run);
}

// A compressed export of today's LDIF: -r reads the text the decoder gives,
// before and during the load, and a cut file is named with the decoder's
// reason before anything is written.
TEST(ModernLdif, CompressedFileReadsAsItsText)
{
    const Row &row = ROWS[0];
    for (const std::vector<std::string> &mode : MODES) {
        std::string what = std::string(row.name) + " compressed" + (mode.empty() ? "" : " -q");
        LoadImage want = load_image(row.plain, mode);
        ASSERT_EQ(want.status, 0) << what << "\n" << want.err;
        LoadRun run = prepare(row.modern);
        ASSERT_EQ(system(("gzip -n '" + run.cwd + "/in.ldif' && mv '" + run.cwd +
                          "/in.ldif.gz' '" + run.cwd + "/in.ldif'")
                             .c_str()),
                  0);
        std::vector<std::string> args = mode;
        args.push_back("-r");
        load(&run, args);
        expect_same(want, image_of(run), what);

        std::string packed = read_file(run.cwd + "/in.ldif");
        write_file(run.cwd + "/in.ldif", packed.substr(0, packed.size() / 2));
        remove_tree(run.cwd + "/db");
        mkdir((run.cwd + "/db").c_str(), 0755);
        load(&run, args);
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_NE(run.err.find("in.ldif: gzip: "), std::string::npos) << what << "\n" << run.err;
        EXPECT_TRUE(list_dir(run.cwd + "/db").empty()) << what;
        run_free(&run);
    }
}
