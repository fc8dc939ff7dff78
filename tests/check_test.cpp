// dbforge-inspect check: each kind of problem on a small input, with the
// exact line printed; the statuses, --max and the usage; the summary of a
// published file; and agreement with real loads of every input at hand: each
// DN warning and "has no dn" message of a load appears in the check's output
// at the first line of its record, and a file found clean loads silently.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/quote.h"
#include "tests/fixture_runner.h"

using namespace std::string_literals;

// Runs dbforge-inspect check as a separate program and compares its printed lines and exit status
// with expected ones. prepare writes an input and a configuration into a new working directory,
// run_check starts the program there, and problems reduces the output to its problem lines. The
// comparison with real loads runs check and then dbforge in the same directory, turns both outputs
// into lists of DN warnings in one common form and demands that they be equal. A LoadRun belongs
// to the test that obtained it, which passes it to run_free once its output has been used.
static const char BASE_CONF[] =
    "attribute photo bin\n"
    "objectclass person\n"
    "\trequires objectclass, cn, sn\n"
    "\tallows description\n"
    "objectclass PERSON requires uid\n"   // a second definition never counts
    "objectclass org requires objectclass, o allows *\n"
    "database ldbm\n"
    "suffix \"o=x\"\n"
    "directory db\n"
    "index default eq\n";

// A working directory holding in.ldif and rosterd.conf.
static LoadRun prepare(const std::string &ldif, const std::string &conf)
{
    // The caller owns the returned run. A failed write is reported here but does not stop the
    // test, so later mismatches may only follow from it.
    LoadRun run = load_run_new();
    EXPECT_TRUE(write_file(run.cwd + "/in.ldif", ldif));
    EXPECT_TRUE(write_file(run.cwd + "/rosterd.conf", conf));
    return run;
}

// The words come after "check", so a caller can pass options, a file, both or nothing. The run can
// be used again for another program in the same directory; its status and outputs are then those
// of the last one. A status of 128 or more fails the test whatever the caller expects.
static void run_check(LoadRun *run, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {built_program("dbforge-inspect"), "-f", "rosterd.conf",
                                     "check"};
    argv.insert(argv.end(), words.begin(), words.end());
    run_program(run, argv);
    EXPECT_LT(run->status, 128) << run->err;
}

// Appends in.ldif after the words, which therefore hold options only. Tests that need another file
// name, or none, call prepare and run_check themselves. The caller frees the returned run.
static LoadRun check(const std::string &ldif, const std::string &conf,
                     const std::vector<std::string> &words)
{
    LoadRun run = prepare(ldif, conf);
    std::vector<std::string> w = words;
    w.push_back("in.ldif");
    run_check(&run, w);
    return run;
}

// The newlines are dropped, and a final one adds no empty item: "a\nb\n" gives two lines, an empty
// text none. A carriage return would stay in its line.
static std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The problem lines of a check of in.ldif (the summary left out).
static std::vector<std::string> problems(const std::string &out)
{
    std::vector<std::string> found;
    // A problem line has its line number straight after the first colon, a summary line has a
    // space there: "in.ldif:3: no dn" is kept, "in.ldif: 300 entries" is not. The indented counts
    // fail the first test.
    for (const std::string &line : split_lines(out))
        if (line.rfind("in.ldif:", 0) == 0 && line.rfind("in.ldif: ", 0) != 0)
            found.push_back(line);
    return found;
}

// One row of the table: ldif is the input, schema adds --schema to the command, and expected holds
// the problem lines in the order they are printed. The status is 1 in the rows with a dropped
// line, a missing or duplicate dn or a zero byte, and 2 in the others.
typedef struct KindCase {
    const char *name;
    std::string ldif;
    bool schema;
    std::vector<std::string> expected;
    int status;
} KindCase;

static const KindCase KIND_CASES[] = {
    {"no_colon", "dn: o=x\nobjectclass: org\nbad line\n", false,
     {"in.ldif:3: dropped line: no colon, starts with \"bad line\""}, 1},
    {"no_value", "dn: o=x\ncn:  \n", false,
     {"in.ldif:2: dropped line: no value, starts with \"cn:  \""}, 1},
    {"empty_type", "dn: o=x\ndescription: a\n : b\n:\t: x\n", false,
     {"in.ldif:4: dropped line: empty type, starts with \":\\x09: x\""}, 1},
    {"bad_base64_char", "dn: o=x\ncn:: QU*=\n", false,
     {"in.ldif:2: dropped line: invalid base64 character '*' (0x2a), starts with \"cn:: QU*=\""},
     1},
    {"short_base64", "dn: o=x\ncn:: QUJ\n", false,
     {"in.ldif:2: dropped line: base64 text that ends inside a group of four characters, "
      "starts with \"cn:: QUJ\""},
     1},
    {"folded_bad_line", "dn: o=x\nno\n colon\n", false,
     {"in.ldif:2: dropped line: no colon, starts with \"nocolon\""}, 1},
    // continuation, CR LF and a line longer than a 511-byte piece before it
    {"physical_lines",
     "dn: o=x\r\ndescription: a\r\n b\r\ndescription: " + std::string(600, 'x') + "\r\nbad\r\n",
     false, {"in.ldif:5: dropped line: no colon, starts with \"bad\""}, 1},
    {"long_line_shown", "dn: o=x\n" + std::string(50, 'y') + "\n", false,
     {"in.ldif:2: dropped line: no colon, starts with \"" + std::string(40, 'y') + "\"..."}, 1},
    // doubled blank lines do not shift the entry numbers; "DN" is no dn line
    {"no_dn", "dn: o=x\n\n\n\nDN: cn=a,o=x\n", false,
     {"in.ldif:5: no dn: entry 2 has no \"dn\" line"}, 1},
    {"duplicate_dn", "dn: o=x\n\ndn: cn=a,o=x\n\ndn: CN=A, O=X\n\ndn: cn=a,o=x\n", false,
     {"in.ldif:5: duplicate dn: entry 3 \"CN=A,O=X\" was given first at line 3",
      "in.ldif:7: duplicate dn: entry 4 \"CN=A,O=X\" was given first at line 3"},
     1},
    {"parent_not_loaded", "dn: o=x\n\ndn: cn=a,ou=b,o=x\n", false,
     {"in.ldif:3: parent not loaded: entry 2 \"CN=A,OU=B,O=X\" comes before its parent "
      "\"OU=B,O=X\" is loaded"},
     2},
    {"second_top_entry", "dn: o=x\n\ndn: o=y\n", false,
     {"in.ldif:3: parent not loaded: entry 2 \"O=Y\" has no parent DN and is not the first entry",
      "in.ldif:3: outside suffixes: entry 2 \"O=Y\" is under none of the database's suffixes"},
     2},
    // the comma before the suffix is escaped: one value "a,o=x"
    {"escaped_comma_suffix", "dn: o=x\n\ndn: cn=a\\,o=x\n", false,
     {"in.ldif:3: outside suffixes: entry 2 \"CN=A\\\\,O=X\" is under none of the database's "
      "suffixes"},
     2},
    {"not_indexed", "dn: o=x\n1abc: x\nid2entry: y\na/b: z\n1ABC: again\n\xc3\xa9t\xc3\xa9: w\n",
     false,
     {"in.ldif:2: not indexed: attribute type \"1abc\" is indexed, but a load gives it no index "
      "file: it starts with a digit",
      "in.ldif:3: not indexed: attribute type \"id2entry\" is indexed, but a load gives it no "
      "index file: it is the name of a store of the database",
      "in.ldif:4: not indexed: attribute type \"a/b\" is indexed, but a load gives it no index "
      "file: it contains a path separator",
      "in.ldif:6: not indexed: attribute type \"\\xc3\\xa9t\\xc3\\xa9\" is indexed, but a load "
      "gives it no index file: it starts with a byte of 128 or above"},
     2},
    // a binary type keeps its presence key only: nothing is cut
    {"value_cut", "dn: o=x\ntitle:: QQBC\nphoto:: QQBC\n", false,
     {"in.ldif:2: value cut in index: a value of \"title\" holds a zero byte after 1 of its 3 "
      "bytes: its index keys keep only the bytes before it"},
     2},
    {"zero_byte", "dn: o=x\ncn: a\0b\n"s, false,
     {"in.ldif:2: zero byte: a zero byte in the input stops a load (such a value must be "
      "written in base64)"},
     1},
    {"no_object_class", "dn: o=x\no: x\n", true,
     {"in.ldif:1: no object class: entry \"O=X\" has no object class"}, 2},
    {"missing_attribute", "dn: o=x\nobjectclass: org\no: x\n\ndn: cn=a,o=x\nobjectclass: PERSON\ncn: a\n",
     true,
     {"in.ldif:5: missing attribute: entry \"CN=A,O=X\" lacks attribute \"sn\", required by "
      "object class \"person\""},
     2},
    // "*" of org lets anything through; mail is reported once per entry
    {"not_allowed",
     "dn: o=x\nobjectclass: org\no: x\nanything: y\n\n"
     "dn: cn=a,o=x\nobjectclass: person\ncn: a\nSN: b\nmail: m\nmail: n\n",
     true,
     {"in.ldif:10: attribute not allowed: attribute \"mail\" of entry \"CN=A,O=X\" is neither "
      "required nor allowed by its object classes"},
     2},
    {"undefined_class",
     "dn: o=x\nobjectclass: org\nobjectclass: wizard\no: x\n\n"
     "dn: cn=a,o=x\nobjectclass: Wizard\nobjectclass: person\ncn: a\nsn: b\n",
     true,
     {"in.ldif:3: undefined object class: object class \"wizard\" has no definition in the "
      "configuration: it puts no demand on entries"},
     2},
};

// googletest finds this overload through the type of its argument and uses it when it prints a
// parameter; without it a failure would show the raw bytes of the struct.
static void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckKinds : public ::testing::TestWithParam<KindCase> {};

// Each row runs with the same configuration, so rows differ only in input and --schema. Standard
// error has to stay empty even where the status is 1: problems are reported on standard output.
TEST_P(CheckKinds, PrintsTheExactLineAndStatus)
{
    const KindCase &c = GetParam();
    std::vector<std::string> words;
    if (c.schema)
        words.push_back("--schema");
    LoadRun run = check(c.ldif, BASE_CONF, words);
    // The whole list is compared, so an additional problem or a changed order fails just as a
    // missing one does.
    EXPECT_EQ(problems(run.out), c.expected) << run.out << run.err;
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.err, "");
    run_free(&run);
}

INSTANTIATE_TEST_SUITE_P(Each, CheckKinds, ::testing::ValuesIn(KIND_CASES),
                         [](const ::testing::TestParamInfo<KindCase> &info) {
                             // This becomes part of the test's name, where googletest accepts only
                             // letters, digits and underscores and demands that no two be equal. A
                             // new row has to be named accordingly.
                             return std::string(info.param.name);
                         });

static std::string example(const char *name)
{
    return read_file(std::string(DBFORGE_SOURCE_DIR) + "/examples/" + name);
}

// Checks the same file twice. Without --schema the classes are not looked at and the status is 0;
// with it the undefined class raises the status to 2. Since the complete output is compared, the
// singular "1 problem" and the count per kind are fixed here as well.
TEST(CheckStatus, CleanFileGivesZeroAndWarningsTwo)
{
    LoadRun run = check(example("directory.ldif"), example("rosterd.conf"), {});
    EXPECT_EQ(run.out, "in.ldif: 300 entries, no problem\n");
    EXPECT_EQ(run.status, 0);
    run_free(&run);
    // the example's configuration leaves "top" undefined: one note, a warning
    run = check(example("directory.ldif"), example("rosterd.conf"), {"--schema"});
    EXPECT_EQ(run.out, "in.ldif:2: undefined object class: object class \"top\" has no "
                       "definition in the configuration: it puts no demand on entries\n"
                       "in.ldif: 300 entries, 1 problem\n"
                       "  undefined object class: 1\n");
    EXPECT_EQ(run.status, 2);
    run_free(&run);
}

TEST(CheckStatus, MaxStopsAfterThatManyProblems)
{
    LoadRun run = check("dn: o=x\na\nb\nc\n\ndn: o=x\n", BASE_CONF, {"--max", "2"});
    EXPECT_EQ(run.out, "in.ldif:2: dropped line: no colon, starts with \"a\"\n"
                       "in.ldif:3: dropped line: no colon, starts with \"b\"\n"
                       "in.ldif: stopped after 2 problems (--max), at entry 1\n"
                       "  dropped line: 2\n");
    EXPECT_EQ(run.status, 1);
    run_free(&run);
}

TEST(CheckStatus, BadArgumentsAndUnreadableFiles)
{
    // In turn: a limit of zero, a limit that is no number, an option without its value, no file at
    // all, and two files.
    static const std::vector<std::string> usages[] = {
        {"--max", "0", "in.ldif"}, {"--max", "x", "in.ldif"}, {"--max"}, {}, {"a", "b"},
    };
    for (const std::vector<std::string> &words : usages) {
        LoadRun run = prepare("dn: o=x\n", BASE_CONF);
        run_check(&run, words);
        // Status 2 also stands for warnings, so the usage text on standard error is what tells the
        // two apart.
        EXPECT_EQ(run.status, 2) << words.size();
        EXPECT_EQ(run.err.rfind("usage:", 0), 0u) << run.err;
        run_free(&run);
    }
    LoadRun run = prepare("dn: o=x\n", BASE_CONF);
    // Called directly because run_check would insert "check" as the subcommand.
    run_program(&run, {built_program("dbforge-inspect"), "-f", "rosterd.conf", "--schema",
                       "stats"});
    EXPECT_EQ(run.status, 2) << "--schema belongs to check only";
    run_check(&run, {"missing.ldif"});
    // A file that cannot be read gives 1, unlike the 2 of a usage error.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("missing.ldif: No such file or directory"), std::string::npos);
    // db is the database directory that BASE_CONF names, passed here where a file is expected.
    run_check(&run, {"db"});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("db: Is a directory"), std::string::npos) << run.err;
    run_free(&run);
}

// Inputs to hold against real loads: published files (copied into the
// project, or in the shared folder when it is there), the fixtures and the
// example, each with a configuration.
typedef struct Input {
    // Labels the failures, and is also what inputs() compares to leave out a second copy of a
    // published file.
    std::string name;
    std::string ldif;
    std::string conf;
} Input;

// Names no suffix and no index, so nothing in it depends on the naming tree of one particular
// file.
static const char PUBLIC_CONF[] = "database ldbm\ndirectory db\n";

// Gathers the example, then the published files, then the fixtures. When a published file is found
// in more than one folder, the copy from the folder listed first is taken, so tests/public goes
// before the shared ones.
static std::vector<Input> inputs(void)
{
    std::vector<Input> all;
    all.push_back({"example", example("directory.ldif"), example("rosterd.conf")});
    std::string src = DBFORGE_SOURCE_DIR;
    for (const std::string &dir : {src + "/tests/public", src + "/../shared/testdata/real",
                                   src + "/../../shared/testdata/real"}) {
        for (const std::string &name : list_dir(dir)) {
            // The length is tested first because size() - 5 is unsigned: for a name of three
            // characters it would wrap to a huge position and compare would throw.
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".ldif") != 0)
                continue;
            bool known = false;
            for (const Input &i : all)
                known |= i.name == name;
            if (!known)
                all.push_back({name, read_file(dir + "/" + name), PUBLIC_CONF});
        }
    }
    for (const std::string &name : fixture_names()) {
        std::string dir = fixture_dir(name);
        // fixtures that select another database need their arguments; a
        // missing database directory is the configuration's fault, not the file's
        if (access((dir + "/args").c_str(), R_OK) == 0 || name == "no-directory")
            continue;
        all.push_back({"fixture " + name, read_file(dir + "/input.ldif"),
                       read_file(dir + "/rosterd.conf")});
    }
    return all;
}

// First physical line of every record that is not a lone blank line, by
// entry number from 1 (index 0 unused).
static std::vector<int> record_lines(const std::string &ldif)
{
    // The filler at index 0 lets entry n be looked up as first[n]. For "dn: o=x", three blank
    // lines and "DN: cn=a,o=x" the result is 0, 1, 5.
    std::vector<int> first = {0};
    int line = 0;
    bool in_record = false;
    size_t at = 0;
    while (at < ldif.size()) {
        size_t end = ldif.find('\n', at);
        // A last line without a newline is taken up to the end of the text, and the position then
        // moves to the end, which stops the loop.
        std::string text = ldif.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? ldif.size() : end + 1;
        line++;
        // A line holding only a carriage return is blank too, so CR LF files split into the same
        // records.
        bool blank = text.empty() || text == "\r";
        if (!blank && !in_record)
            first.push_back(line);
        // Only a step from blank to text opens a record, so several blank lines in a row count as
        // one separator and do not shift the entry numbers.
        in_record = !blank;
    }
    return first;
}

// The load prints a DN as it is, while check prints it quoted. Using the inspector's own quoting
// on the load's side makes the two comparable as text.
static std::string quoted(const std::string &bytes)
{
    return quote_bytes(bytes.data(), bytes.size(), &QUOTE_INSPECT);
}

// The load's DN warnings in order, as "duplicate dn DN" / "parent not
// loaded DN" with the DN quoted, and the entries it says have no dn.
static void load_warnings(const std::string &err, std::vector<std::string> *warnings,
                          std::vector<int> *no_dn)
{
    std::vector<std::string> lines = split_lines(err);
    for (size_t i = 0; i < lines.size(); i++) {
        int entry;
        // Receives a character that follows "has no dn". A line that goes on there makes sscanf
        // return 2 and is passed over; "entry 7 has no dn" alone returns 1 and counts.
        char rest;
        // The DN stands on the line after this heading, behind one leading character. Advancing i
        // consumes that line too, and the bound keeps a heading at the very end of the output from
        // reading past the list.
        if (lines[i] == "\tWarning Duplicate Dn : " && i + 1 < lines.size())
            warnings->push_back("duplicate dn " + quoted(lines[++i].substr(1)));
        else if (lines[i] == "\tWarning father not exist for Dn : " && i + 1 < lines.size())
            warnings->push_back("parent not loaded " + quoted(lines[++i].substr(1)));
        else if (sscanf(lines[i].c_str(), "entry %d has no dn%c", &entry, &rest) == 1) {
            // A load that goes over the input several times can repeat the message, while the
            // check names the entry once. Repeats are dropped so that the lists can be equal.
            bool known = false;
            for (int e : *no_dn)
                known |= e == entry;
            if (!known)   // once per sweep
                no_dn->push_back(entry);
        }
    }
}

// The check's lines of the same kinds, each verified to stand at the first
// line of the entry it names.
static void check_warnings(const std::string &out, const std::vector<int> &first,
                           std::vector<std::string> *warnings, std::vector<int> *no_dn,
                           const std::string &name)
{
    for (const std::string &line : problems(out)) {
        // used is filled by %n, which sscanf does not include in its result, hence the 3 below.
        // For "in.ldif:5: duplicate dn: entry 3 " followed by the DN it becomes 33, the index of
        // the opening quote.
        int at = 0, entry = 0, used = 0;
        // Holds the 31 characters the format admits and the terminating zero. Lines that give no
        // entry number, such as those for dropped lines, match fewer fields and are skipped.
        char kind[32];
        if (sscanf(line.c_str(), "in.ldif:%d: %31[a-z ]: entry %d %n", &at, kind, &entry,
                   &used) != 3)
            continue;
        std::string k = kind;
        if (k != "duplicate dn" && k != "parent not loaded" && k != "no dn")
            continue;
        // The range is tested before the lookup, so an entry number that does not exist is
        // reported as a failure instead of being read out of bounds.
        EXPECT_TRUE(entry > 0 && entry < (int)first.size() && first[entry] == at)
            << name << ": " << line;
        if (k == "no dn") {
            no_dn->push_back(entry);
            continue;
        }
        // the quoted DN: up to the first quote not escaped
        size_t end = (size_t)used + 1;
        // A backslash is stepped over together with the character it escapes, so an escaped quote
        // inside the DN does not end it.
        while (end < line.size() && line[end] != '"')
            end += line[end] == '\\' ? 2 : 1;
        // The piece keeps both quotes, as the text built from the load's output must.
        warnings->push_back(k + " " + line.substr((size_t)used, end + 1 - (size_t)used));
    }
}

TEST(CheckAgainstLoad, EveryDnWarningOfALoadIsFoundAtItsLine)
{
    int clean = 0;
    size_t warned = 0;
    for (const Input &input : inputs()) {
        LoadRun run = prepare(input.ldif, input.conf);
        run_check(&run, {"in.ldif"});
        // The load below reuses the run and replaces its outputs and status, so those of the check
        // are saved first.
        std::string out = run.out;
        int status = run.status;
        run_program(&run, {built_program("dbforge"), "-i", "in.ldif", "-f", "rosterd.conf"});

        std::vector<std::string> loaded, checked;
        std::vector<int> loaded_no_dn, checked_no_dn;
        load_warnings(run.err, &loaded, &loaded_no_dn);
        check_warnings(out, record_lines(input.ldif), &checked, &checked_no_dn, input.name);
        // Order counts too: both programs have to meet the problems in the sequence of the input.
        EXPECT_EQ(checked, loaded) << input.name;
        EXPECT_EQ(checked_no_dn, loaded_no_dn) << input.name;
        warned += loaded.size() + loaded_no_dn.size();
        // The demand goes one way only: an input that check finds clean must load silently and
        // with status 0, while nothing is asked here of the load's status for the others.
        if (status == 0) {
            clean++;
            EXPECT_EQ(run.err, "") << input.name << " is clean to the check";
            EXPECT_EQ(run.status, 0) << input.name;
        }
        run_free(&run);
    }
    // Without these two counts the test would also pass if no input were clean or none gave a
    // warning, and would then have compared nothing of that sort.
    EXPECT_GT(clean, 0);
    EXPECT_GT(warned, 0u);
}

TEST(CheckPublicFile, SummaryOfAPublishedDirectory)
{
    // Apache-2.0, copied into tests/public
    std::string ldif =
        read_file(std::string(DBFORGE_SOURCE_DIR) + "/tests/public/spring-security_test-server.ldif");
    // Stops at once if the file could not be read, since the figures below would mean nothing.
    ASSERT_FALSE(ldif.empty());
    std::string conf =
        "objectclass organizationalUnit requires objectclass, ou allows description\n"
        "objectclass person requires objectclass, cn, sn allows userPassword, description\n"
        "objectclass organizationalPerson requires objectclass, cn, sn allows title, ou, uid\n"
        "objectclass inetOrgPerson requires objectclass, cn, sn\n"
        "\tallows uid, mail, userPassword, title, ou, givenName, displayName\n"
        "objectclass groupOfNames requires objectclass, cn, member allows ou, description\n"
        "database ldbm\n"
        "suffix \"dc=springframework,dc=org\"\n"
        "directory db\n"
        "index cn,uid,member eq\n";
    LoadRun run = check(ldif, conf, {"--schema"});
    std::vector<std::string> lines = split_lines(run.out);
    std::vector<std::string> summary;
    // Keeps the total and the indented counts; the single problem lines are left out and are not
    // compared here.
    for (const std::string &line : lines)
        if (line.rfind("in.ldif: ", 0) == 0 || line.rfind("  ", 0) == 0)
            summary.push_back(line);
    // The counts per kind add up to the total: 10 + 1 + 6 + 1 = 18.
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "in.ldif: 28 entries, 18 problems",
                           "  dropped line: 10",
                           "  no dn: 1",
                           "  parent not loaded: 6",
                           "  undefined object class: 1",
                       }))
        << run.out;
    // Parents not loaded alone would give 2; together with dropped lines and a missing dn the
    // result is 1.
    EXPECT_EQ(run.status, 1);
    run_free(&run);
}
