// dbforge-inspect on loaded databases: searches through the index files
// agree with a plain scan of every entry, the attribute syntaxes match as
// they should, export then reload gives identical files, verify passes on
// every fixture load and names the record that was changed or removed, and
// damaged or foreign files give messages, not crashes.
#include <gtest/gtest.h>

#include <cstring>
#include <db_185.h>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/fixture_runner.h"

// A database loaded by dbforge in a temporary directory.
typedef struct Loaded {
    // Temporary directory that holds cwd and is owned by this struct: drop() removes the whole
    // tree, so no command may run on the database after that.
    std::string root;
    std::string cwd;                  // holds input.ldif, rosterd.conf and the database
    // inspect() puts these words before the command on each call, so a test of a configuration
    // with several databases keeps looking at the one that was loaded.
    std::vector<std::string> select;  // "-n K" when the load had it
} Loaded;

// Runs a full command line in db's directories and hands back its status and output. The returned
// LoadRun only names those directories, it does not get a tree of its own, so the callers here
// clean up through drop() on the Loaded and not through the run.
static LoadRun run_in(const Loaded &db, const std::vector<std::string> &argv)
{
    LoadRun run;
    run.root = db.root;
    run.cwd = db.cwd;
    run_program(&run, argv);
    return run;
}

// Runs the inspect program on db. The words may start with options, as in {"-s", "search",
// filter}, because they follow the -f and -n options directly. The words must not be empty, since
// the failure message reads words[0]. The exit status is left to the caller; only crashes and
// sanitizer reports fail here, so a call whose result is dropped is still a test that the command
// survives.
static LoadRun inspect(const Loaded &db, const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {built_program("dbforge-inspect"), "-f", "rosterd.conf"};
    argv.insert(argv.end(), db.select.begin(), db.select.end());
    argv.insert(argv.end(), words.begin(), words.end());
    LoadRun run = run_in(db, argv);
    // A status of 128 or more is taken as death by a signal. The ordinary failures expected in
    // these tests are 1 and 2, well below it.
    EXPECT_LT(run.status, 128) << "killed: " << words[0] << "\n" << run.err;
    // a sanitized build reports memory faults with status 1, which some cases expect
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    return run;
}

// Writes the two inputs into a new directory and loads them. The checks are EXPECT and not ASSERT
// because ASSERT returns without a value, which a function returning Loaded cannot do; after a
// failed load the caller goes on with what there is, and its own checks fail too.
static Loaded load(const std::string &ldif, const std::string &conf)
{
    Loaded db;
    db.root = make_temp_dir();
    db.cwd = db.root + "/run";
    // The parent must come first, as mkdir creates only the last part of a path. The
    // configurations used with load() name db as their directory, relative to cwd, where the
    // loader runs.
    mkdir(db.cwd.c_str(), 0755);
    mkdir((db.cwd + "/db").c_str(), 0755);
    EXPECT_TRUE(write_file(db.cwd + "/input.ldif", ldif));
    EXPECT_TRUE(write_file(db.cwd + "/rosterd.conf", conf));
    LoadRun run = run_in(db, {built_program("dbforge"), "-i", "input.ldif", "-f", "rosterd.conf"});
    EXPECT_EQ(run.status, 0) << run.err;
    return db;
}

static Loaded load_example(void)
{
    std::string dir = std::string(DBFORGE_SOURCE_DIR) + "/examples/";
    return load(read_file(dir + "directory.ldif"), read_file(dir + "rosterd.conf"));
}

static void drop(Loaded *db)
{
    remove_tree(db->root);
}

// Counts newlines. A plain search prints one DN per line, so this is its number of matches, and 0
// for empty output.
static size_t lines(const std::string &s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// The search's output through the indexes must equal the scan's.
static std::string search_both_ways(const Loaded &db, const std::string &filter)
{
    // Without -s the indexes choose the candidates, with -s each entry is read. Equal text means
    // the same entries in the same order, so an index that loses a match or lets a wrong one
    // through shows up here even where the test has no expected answer.
    LoadRun indexed = inspect(db, {"search", filter});
    LoadRun scanned = inspect(db, {"-s", "search", filter});
    EXPECT_EQ(indexed.status, 0) << filter << ": " << indexed.err;
    EXPECT_EQ(scanned.status, 0) << filter << ": " << scanned.err;
    if (indexed.out != scanned.out) {
        // Walks both outputs in step to quote where they part, since the full texts may run to
        // thousands of lines.
        std::istringstream a(indexed.out), b(scanned.out);
        std::string x, y;
        while (std::getline(a, x) && std::getline(b, y) && x == y)
            ;
        ADD_FAILURE() << filter << ": the index path gives " << lines(indexed.out)
                      << " lines, the scan " << lines(scanned.out) << "; first difference: \""
                      << x << "\" against \"" << y << "\"";
    }
    return indexed.out;
}

TEST(InspectSearch, IndexAndScanAgreeOnTheExampleDirectory)
{
    Loaded db = load_example();
    // Every filter kind, on indexed and not indexed attributes; each has matches.
    static const char *const filters[] = {
        "(objectclass=inetOrgPerson)", "(cn=*martin*)", "(sn=Mar*)",
        "(mail=*@ardent-logistics.example)", "(telephoneNumber=+33 4*)",
        "(telephonenumber=*1962)", "(cn~=cristof martan)", "(givenName~=jon)", "(uid=*)",
        "(title=Senior Engineer)", "(description=*Lyon*)", "(l=Paris)",
        "(member=uid=jwilson203, ou=engineering,ou=people,o=ardent logistics)",
        "(|(sn=martin)(sn=dupont))", "(!(objectclass=inetOrgPerson))", "(sn>=t)", "(sn<=b)",
        "(dn=*ou=sales*)", "(jpegPhoto=*)", "(&(|(l=Paris)(l=Lyon))(sn=*e*))", "(ou=*)",
        "(&(objectclass=person)(!(|(l=Paris)(sn=m*))))", "(cn=*a*r*n)",
    };
    // Demanding at least one match keeps a case from passing just because both ways return
    // nothing.
    for (const char *f : filters)
        EXPECT_GT(lines(search_both_ways(db, f)), 0u) << f;
    // The one filter that must match nothing: an entry cannot have objectclass person and no
    // objectclass at all.
    EXPECT_EQ(search_both_ways(db, "(&(objectclass=person)(!(objectclass=*)))"), "");
    drop(&db);
}

// Each attribute syntax, on a small directory whose answers are known.
static const char SYNTAX_CONF[] =
    "attribute secret ces\n"
    "attribute phone tel\n"
    "attribute manager dn\n"
    "attribute photo bin\n"
    "database ldbm\n"
    "suffix \"o=t\"\n"
    "directory db\n"
    "index cn,secret,phone,manager pres,eq,approx,sub\n"
    "index photo pres,eq,sub\n";

// Ids follow the order of the records: o=t is 1, Anne Dupont 2, Jean Martin 3 and Boss 4. The
// later tests rely on these numbers, so a new record belongs at the end. The two secrets differ
// only in case, the phones in spacing and last digit, and the managers are one DN spelled in two
// ways, so each syntax has something to tell apart or to unite.
static const char SYNTAX_LDIF[] =
    "dn: o=t\nobjectclass: organization\n\n"
    "dn: cn=Anne Dupont,o=t\ncn: Anne Dupont\nsecret: AbC\nphone: +33 1-23 45\n"
    "manager: cn=Boss, o=t\nphoto:: YWJj\ntitle: Chef\n\n"
    "dn: cn=Jean Martin,o=t\ncn: Jean Martin\nsecret: abc\nphone: +33 123 46\n"
    "manager: CN=boss,O=T\nphoto:: YWJjZA==\n\n"
    "dn: cn=Boss,o=t\ncn: Boss\ntitle: chef d'equipe\n";

TEST(InspectSearch, MatchesWithTheAttributeSyntax)
{
    Loaded db = load(SYNTAX_LDIF, SYNTAX_CONF);
    const std::string anne = "cn=Anne Dupont,o=t\n";
    const std::string jean = "cn=Jean Martin,o=t\n";
    const std::string boss = "cn=Boss,o=t\n";
    // Expected output is in id order, so the names are joined as anne, jean, boss, with the root
    // first. For (!(secret=*)) that gives o=t and then Boss, the two entries without a secret.
    static const struct {
        const char *filter;
        std::string expected;
    } cases[] = {
        {"(cn=anne DUPONT)", anne},                   // case-ignore
        {"(secret=abc)", jean},                       // case-exact
        {"(secret=ABC)", ""},
        {"(secret=A*)", anne},
        {"(phone=+331-2345)", anne},                  // telephone: spaces, hyphens
        {"(phone=*2 3 46)", jean},
        {"(manager=cn=boss,o=t)", anne + jean},       // DN normalization
        {"(manager=*BOSS,O=T)", anne + jean},
        {"(photo=abc)", anne},                        // binary: the bytes, not a prefix
        {"(photo=ab*)", anne + jean},
        {"(photo=*)", anne + jean},
        {"(cn~=jon martan)", jean},                   // approximate
        {"(cn~=bos)", boss},
        {"(title=chef)", anne},                       // not indexed
        {"(title=chef*)", anne + boss},
        {"(!(secret=*))", "o=t\n" + boss},
        {"(&(cn=*n*)(!(cn~=anne)))", jean},
        {"(|(phone=*45)(title=*equipe))", anne + boss},
        {"(dn=cn=jean martin, o=t)", jean},
        {"(cn=*)", anne + jean + boss},
    };
    // Comparing the exact text, and both ways, catches an error shared by index and scan, which
    // their agreement alone would hide.
    for (const auto &c : cases)
        EXPECT_EQ(search_both_ways(db, c.filter), c.expected) << c.filter;

    // The outer parenthesis is never closed. A filter that cannot be parsed must end with status 1
    // and a message, not count as a search without matches.
    LoadRun bad = inspect(db, {"search", "(&(cn=a)"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("bad filter"), std::string::npos) << bad.err;
    // A negation takes exactly one filter, so two inside it are refused as well.
    LoadRun two = inspect(db, {"search", "(!(cn=a)(cn=b))"});
    EXPECT_EQ(two.status, 1);
    drop(&db);
}

// More than 4092 entries share some keys, which become allids; children of
// o=x are more than a list holds too.
static std::string generated_ldif(int n)
{
    // n counts the root too: the loop starts at 1, so n = 4200 gives the root with id 1 and users
    // 1 to 4199, where user i has id i + 1. Surnames cycle through smith0 to smith6, and each
    // third user has the title boss.
    std::ostringstream out;
    out << "dn: o=x\nobjectclass: top\n\n";
    for (int i = 1; i < n; i++)
        out << "dn: cn=user " << i << ",o=x\nobjectclass: top\nobjectclass: person\ncn: user "
            << i << "\nsn: smith" << i % 7 << "\n" << (i % 3 == 0 ? "title: boss\n" : "")
            << "\n";
    return out.str();
}

TEST(InspectSearch, IndexAndScanAgreeWithAllidsKeys)
{
    // Leaves 4199 persons below one parent, just over the 4092 ids a list holds, while a surname
    // key has about 600 ids and stays a real list. The counts below are worked out for this number
    // and change with it.
    const int entries = 4200;
    Loaded db = load(generated_ldif(entries),
                     "database ldbm\nsuffix \"o=x\"\ndirectory db\n"
                     "index cn pres,eq,sub\nindex sn eq,approx\nindex title eq\n");
    // Makes sure the keys really became allids; otherwise the searches below would pass without
    // touching that case.
    LoadRun keys = inspect(db, {"keys", "objectclass"});
    EXPECT_NE(keys.out.find("\"=PERSON\"\tallids"), std::string::npos) << keys.out;
    EXPECT_NE(inspect(db, {"keys", "id2children", "=1"}).out.find("allids"), std::string::npos);

    // The counts follow from the numbering. "user 1*" matches 1, 10 to 19, 100 to 199 and 1000 to
    // 1999: 1 + 10 + 100 + 1000 = 1111. "*er 4*9" matches 49, ten numbers from 409 to 499 and
    // twenty from 4009 to 4199: 31. For smith2 or *99 there are 600 and 42 users, 6 of them in
    // both, so 636. "user 5" and above compares as text: 5 to 9, 50 to 99 and 500 to 999 make 555.
    static const struct {
        const char *filter;
        size_t matches;
    } cases[] = {
        {"(objectclass=person)", entries - 1},
        {"(!(objectclass=person))", 1},
        {"(cn=user 1*)", 1111},
        {"(cn=*er 4*9)", 31},
        {"(!(cn=*er 4*9))", entries - 31},   // candidates of the inner filter are more than its matches
        {"(&(objectclass=top)(!(sn=smith1)))", entries - 600},
        {"(&(cn=*)(title=boss)(!(cn=*0)))", 1260},
        {"(|(sn=smith2)(cn=*99))", 636},
        {"(sn~=smith)", entries - 1},
        {"(cn>=user 5)", 555},
        {"(dn=*user 12*)", 111},
        {"(!(title=boss))", entries - 1399},
        {"(&)", entries},
        {"(|)", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(lines(search_both_ways(db, c.filter)), c.matches) << c.filter;
    // the children list of o=x is allids: only its children are shown
    EXPECT_EQ(lines(inspect(db, {"children", "o=x"}).out), (size_t)entries - 1);
    // The empty DN stands for the level above the suffix, so its only child is the root entry.
    EXPECT_EQ(inspect(db, {"children", ""}).out, "o=x\n");
    // Checks that verify accepts allids keys, which carry no ids to compare with those of the
    // input records.
    LoadRun verify = inspect(db, {"verify", "input.ldif"});
    EXPECT_EQ(verify.status, 0) << verify.out;
    drop(&db);
}

TEST(InspectShow, EntryIdChildrenAndKeys)
{
    Loaded db = load(SYNTAX_LDIF, SYNTAX_CONF);
    LoadRun e = inspect(db, {"entry", "CN=jean martin, o=t"});
    EXPECT_EQ(e.status, 0);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. The DN
    // was asked for in another case and spacing, but the stored spelling must come back.
    EXPECT_EQ(e.out.rfind("dn: cn=Jean Martin,o=t\ncn: Jean Martin\n", 0), 0u) << e.out;
    EXPECT_EQ(inspect(db, {"id", "3"}).out, e.out);

    // Neither cn=Nobody nor a child of it exists, but its parent does, so the message must climb
    // from the missing DN to cn=Boss,o=t and stop there, not at the root.
    LoadRun missing = inspect(db, {"entry", "cn=Nobody,cn=Boss,o=t"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("nearest existing ancestor: \"cn=Boss,o=t\""), std::string::npos)
        << missing.err;
    // Status 1 means a well-formed id that has no entry; status 2, in the next line, means an
    // argument that is not a number.
    EXPECT_EQ(inspect(db, {"id", "99"}).status, 1);
    EXPECT_EQ(inspect(db, {"id", "x"}).status, 2);
    EXPECT_EQ(inspect(db, {"children", "cn=nobody,o=t"}).status, 1);

    EXPECT_EQ(inspect(db, {"children", "o=t"}).out,
              "cn=Anne Dupont,o=t\ncn=Jean Martin,o=t\ncn=Boss,o=t\n");
    // The keys hold the normalized numbers: "+33 1-23 45" loses its spaces and hyphen and becomes
    // +3312345. The "=" limits the listing to equality keys, leaving out the substring and
    // approximate ones that phone also has.
    EXPECT_EQ(inspect(db, {"keys", "phone", "="}).out,
              "\"=+3312345\"\t1 id\n\"=+3312346\"\t1 id\n");
    // With -v the whole entry is printed, closed by an empty line, instead of the DN alone.
    EXPECT_EQ(inspect(db, {"search", "-v", "(cn=boss)"}).out,
              "dn: cn=Boss,o=t\ncn: Boss\ntitle: chef d'equipe\n\n");
    LoadRun stats = inspect(db, {"stats"});
    EXPECT_EQ(stats.status, 0);
    EXPECT_NE(stats.out.find("entries: 4 (ids 1 to 4), next id 5"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("phone.dbb"), std::string::npos);
    drop(&db);
}

static bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every file of every database directory below cwd: ".dbb" files as dumps.
static std::string database_contents(const std::string &cwd)
{
    // Puts each file's name before its content, so a missing or additional file makes two
    // databases differ too. Files directly in cwd, such as the configuration and input.ldif, are
    // left out, because an export need not have the same text as the original input.
    std::string all;
    for (const std::string &d : list_dir(cwd)) {
        std::string dir = cwd + "/" + d;
        if (!is_directory(dir))
            continue;
        for (const std::string &f : list_dir(dir)) {
            // Database files are compared by their dumps, so what counts is their records and not
            // how the pages happen to be laid out. Other files, such as NEXTID, are compared byte
            // by byte.
            bool dbb = f.size() > 4 && f.compare(f.size() - 4, 4, ".dbb") == 0;
            all += d + "/" + f + ":\n" + (dbb ? dump_file(dir + "/" + f) : read_file(dir + "/" + f));
        }
    }
    return all;
}

// Finds which database a fixture loads, so that inspect looks at the same one: the args "-q -n 2"
// give {"-n", "2"}. The number must be a word of its own, and the result is empty when there is no
// -n.
static std::vector<std::string> fixture_selection(const std::string &name)
{
    std::istringstream in(read_file(fixture_dir(name) + "/args"));
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    // Stopping one word early keeps words[i + 1] in range when -n is the last word.
    for (size_t i = 0; i + 1 < words.size(); i++)
        if (words[i] == "-n")
            return {"-n", words[i + 1]};
    return {};
}

// verify passes, export works, and the export loads into the same files.
static void expect_verified_and_reloadable(const Loaded &db,
                                           const std::vector<std::string> &reload_command,
                                           void (*prepare)(const std::string &cwd, void *arg),
                                           void *arg)
{
    // With the input file, verify compares the database with what a load of it would write;
    // without one, it can only check the files against each other. Both must pass on an undamaged
    // load.
    LoadRun verify = inspect(db, {"verify", "input.ldif"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    LoadRun alone = inspect(db, {"verify"});
    EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
    LoadRun exported = inspect(db, {"export"});
    ASSERT_EQ(exported.status, 0) << exported.err;

    Loaded again;
    again.root = make_temp_dir();
    again.cwd = again.root + "/run";
    // prepare must create the working directory with its configuration and database directories.
    // It has to run before the export is written: a fixture brings its own input, which the export
    // must replace, or the reload would only repeat the first load.
    prepare(again.cwd, arg);
    ASSERT_TRUE(write_file(again.cwd + "/input.ldif", exported.out));
    // The command has to read input.ldif and select the same database as the first load, or the
    // comparison below says nothing about the export.
    LoadRun reload = run_in(again, reload_command);
    EXPECT_EQ(reload.status, 0) << reload.err;
    // Identical contents require the export to keep the order of the entries as well, because ids
    // are handed out in that order and appear in the index files.
    EXPECT_EQ(database_contents(db.cwd), database_contents(again.cwd));
    drop(&again);
}

static void prepare_fixture(const std::string &cwd, void *name)
{
    // arg is the address of the fixture's name, a std::string in the calling test that outlives
    // the call.
    fixture_prepare(*(const std::string *)name, cwd);
}

class InspectFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(InspectFixture, VerifiesAndReloadsItsExport)
{
    std::string name = GetParam();
    // A load that is meant to fail leaves no complete database to verify or export.
    if (fixture_status(name) != 0)
        GTEST_SKIP() << "the load of this fixture fails by design";
    Loaded db;
    db.root = make_temp_dir();
    db.cwd = db.root + "/run";
    db.select = fixture_selection(name);
    fixture_prepare(name, db.cwd);
    LoadRun run = run_in(db, fixture_command(name, {}));
    ASSERT_EQ(run.status, 0) << run.err;
    // The same command serves both loads, so a difference in the files can come only from the
    // exported text.
    expect_verified_and_reloadable(db, fixture_command(name, {}), prepare_fixture, &name);
    drop(&db);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, InspectFixture, ::testing::ValuesIn(fixture_names()),
                         fixture_test_name);

static void prepare_example(const std::string &cwd, void *)
{
    // Sets up the same layout as load(), but without input.ldif, which the caller fills with the
    // export. The unnamed argument is there only to fit the function pointer type.
    std::string dir = std::string(DBFORGE_SOURCE_DIR) + "/examples/";
    mkdir(cwd.c_str(), 0755);
    mkdir((cwd + "/db").c_str(), 0755);
    write_file(cwd + "/rosterd.conf", read_file(dir + "rosterd.conf"));
}

TEST(InspectExport, ExampleDirectoryVerifiesAndReloads)
{
    Loaded db = load_example();
    expect_verified_and_reloadable(
        db, {built_program("dbforge"), "-i", "input.ldif", "-f", "rosterd.conf"},
        prepare_example, nullptr);
    drop(&db);
}

// Direct changes to a database file, as damage or a stray write would make.
static std::string z(const std::string &text)
{
    // Text keys and entry texts are stored with their closing zero byte. It is added as a
    // one-character string, since appending the literal "\0" would add nothing.
    return text + std::string(1, '\0');
}

// The four bytes of an id, lowest first, whatever the byte order of the machine: 258 gives 02 01
// 00 00.
static std::string id_bytes(uint32_t id)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++)
        s[i] = (char)(id >> (8 * i));
    return s;
}

static std::string id_list(const std::vector<uint32_t> &ids)
{
    // An id list starts with two words, both set to the number of ids here, followed by the ids.
    // id_list({4, 7}) is the words 2, 2, 4, 7, so 16 bytes.
    std::string s = id_bytes((uint32_t)ids.size()) + id_bytes((uint32_t)ids.size());
    for (uint32_t id : ids)
        s += id_bytes(id);
    return s;
}

// A marker in place of data, recognized by its text, so these exact bytes cannot be stored through
// change_record().
static const std::string DELETE_RECORD = "(delete)";

static void change_record(const std::string &path, const std::string &key, const std::string &data)
{
    // Without O_CREAT a wrong file name fails here instead of quietly making an empty database.
    DB *db = dbopen(path.c_str(), O_RDWR, 0600, DB_BTREE, nullptr);
    ASSERT_NE(db, nullptr) << path;
    // DBT takes a plain void pointer, hence the cast. The size is passed along because keys
    // contain zero bytes, both as terminators and inside ids.
    DBT k = {(void *)key.data(), key.size()};
    if (data == DELETE_RECORD) {
        // Deleting a key that does not exist returns 1, so a mistyped key in the table fails here
        // and not later as a puzzling verify result.
        EXPECT_EQ(db->del(db, &k, 0), 0) << path;
    } else {
        DBT d = {(void *)data.data(), data.size()};
        // With flags 0 the record is replaced if the key exists and added if not; the extra key
        // =XYZ of secret.dbb depends on the latter.
        EXPECT_EQ(db->put(db, &k, &d, 0), 0) << path;
    }
    // Closing writes the change out, so it must happen before inspect opens the file in another
    // process.
    db->close(db);
}

TEST(InspectVerify, NamesTheRecordChangedOrRemoved)
{
    // Each case makes one change to a fresh load of SYNTAX_LDIF, whose ids are 1 to 4. Id 9 or 7
    // therefore names no entry, and a NEXTID of 3 is too low. The block for key =1 with 0 as its
    // second word is read as one that points to continuation records, and these do not exist.
    static const struct {
        const char *file;
        // Empty when the change is to the file as a whole: it is then rewritten with data, or
        // removed for DELETE_RECORD.
        std::string key;
        std::string data;     // DELETE_RECORD removes the record
        // Such a change leaves out, adds or alters something without any file contradicting
        // another. Taking id 3 from the children of entry 1 is one: only a comparison with the
        // input shows it.
        bool with_ldif;       // the change keeps the files consistent with each other
        // Part of the standard output of verify, which must name the file and, where there is one,
        // the key or entry.
        const char *expected;
    } cases[] = {
        {"dn2id.dbb", z("CN=JEAN MARTIN,O=T"), id_bytes(9), false,
         "dn2id.dbb: key \"CN=JEAN MARTIN,O=T\": names id 9, which has no entry"},
        {"dn2id.dbb", z("CN=JEAN MARTIN,O=T"), id_bytes(2), false,
         "dn2id.dbb: key \"CN=JEAN MARTIN,O=T\": names entry 2, whose DN is"},
        {"cn.dbb", z("=BOSS"), id_list({4, 7}), false, "cn.dbb: key \"=BOSS\": lists id 7"},
        {"id2children.dbb", z("=1"), id_list({1, 2}), false,
         "id2children.dbb: key \"=1\": lists entry 1 \"o=t\", which is not a child of entry 1"},
        {"id2children.dbb", z("=0"), id_list({1, 2}), false,
         "id2children.dbb: key \"=0\": lists entry 2 \"cn=Anne Dupont,o=t\", which has a parent"},
        {"id2entry.dbb", id_bytes(4), DELETE_RECORD, false,
         "dn2id.dbb: key \"CN=BOSS,O=T\": names id 4, which has no entry"},
        {"id2children.dbb", z("=1"), id_bytes(3) + id_bytes(0) + id_bytes(2) + id_bytes(3) +
                                         id_bytes(0xffffffff), false,
         "id2children.dbb: key \"=1\": its continuation record \"\\\\=12\" is missing"},
        {"cn.dbb", z("=BOSS"), "abc", false,
         "cn.dbb: key \"=BOSS\": damaged id list: its size is not that of an id list"},
        {"id2entry.dbb", id_bytes(3), std::string("\x01garbage", 8), false,
         "id2entry.dbb: entry 3: its text does not end with its zero byte"},
        {"NEXTID", "", "3\n", false, "NEXTID: holds 3, which is not above the highest entry id 4"},
        {"cn.dbb", z("=BOSS"), DELETE_RECORD, true,
         "cn.dbb: key \"=BOSS\": missing (the load writes ids 4)"},
        {"dn2id.dbb", z("CN=ANNE DUPONT,O=T"), DELETE_RECORD, true,
         "dn2id.dbb: key \"CN=ANNE DUPONT,O=T\": missing (the load writes id 2)"},
        {"id2entry.dbb", id_bytes(2), z("2\ndn: cn=Anne Dupont,o=t\ncn: Anne Dupont\n"), true,
         "id2entry.dbb: entry 2: different text from the input record"},
        {"secret.dbb", z("=XYZ"), id_list({2}), true,
         "secret.dbb: key \"=XYZ\": extra (ids 2), not written by the load"},
        {"id2children.dbb", z("=1"), id_list({2, 4}), true,
         "id2children.dbb: key \"=1\": different (stored ids 2 4, the load writes ids 2 3 4)"},
        {"photo.dbb", "", DELETE_RECORD, true, "photo.dbb: missing (the load writes 1 key)"},
    };
    for (const auto &c : cases) {
        // A new load for each case keeps the damage of one from showing up in the next.
        Loaded db = load(SYNTAX_LDIF, SYNTAX_CONF);
        std::string path = db.cwd + "/db/" + c.file;
        // Both branches are cast to void because unlink and write_file have different results, and
        // a conditional expression needs one type.
        if (c.key.empty())
            c.data == DELETE_RECORD ? (void)unlink(path.c_str()) : (void)write_file(path, c.data);
        else
            change_record(path, c.key, c.data);
        std::vector<std::string> words = {"verify"};
        if (c.with_ldif)
            words.push_back("input.ldif");
        LoadRun run = inspect(db, words);
        EXPECT_EQ(run.status, 1) << c.expected;
        EXPECT_NE(run.out.find(c.expected), std::string::npos) << c.expected << "\n" << run.out;
        EXPECT_NE(run.out.find("problem"), std::string::npos) << run.out;
        if (c.with_ldif) {   // the files still agree with each other
            // Shows that the case really needs the input: if verify alone found the problem,
            // with_ldif would be wrong for it.
            EXPECT_EQ(inspect(db, {"verify"}).status, 0) << c.expected;
        }
        // every reading command survives the change
        for (const std::vector<std::string> &w :
             std::vector<std::vector<std::string>>{{"stats"}, {"export"}, {"search", "(cn=*o*)"},
                                                   {"children", "o=t"}, {"keys", "cn"}})
            inspect(db, w);
        drop(&db);
    }
}

TEST(InspectMessages, MissingOrForeignFiles)
{
    static const struct {
        // Together with content this selects the kind of damage: no file name means a changed
        // configuration, a name without content a removed file, and both a file overwritten with
        // foreign text.
        const char *file;       // under db/; null: the configuration names another directory
        const char *content;    // null removes the file
        const char *expected;   // on standard error
    } cases[] = {
        {nullptr, nullptr, "database directory \"nowhere\" (database 1 of \"rosterd.conf\")"},
        {"dn2id.dbb", nullptr, "db/dn2id.dbb\" is missing: database 1 has not been loaded"},
        {"id2entry.dbb", "dn: o=t\n", "db/id2entry.dbb\" cannot be read"},
    };
    for (const auto &c : cases) {
        Loaded db = load(SYNTAX_LDIF, SYNTAX_CONF);
        // A second directory line is added after the first and must take its place, since the
        // message is expected to name "nowhere".
        if (c.file == nullptr)
            write_file(db.cwd + "/rosterd.conf",
                       std::string(SYNTAX_CONF) + "directory nowhere\n");
        else if (c.content == nullptr)
            unlink((db.cwd + "/db/" + c.file).c_str());
        else
            write_file(db.cwd + "/db/" + c.file, c.content);
        // These commands need the main files, so each must stop with status 1 and the same message
        // on standard error, not report an empty database.
        for (const char *command : {"stats", "export", "verify"}) {
            LoadRun run = inspect(db, {command});
            EXPECT_EQ(run.status, 1) << command;
            EXPECT_NE(run.err.find(c.expected), std::string::npos) << c.expected << "\n" << run.err;
        }
        drop(&db);
    }

    // A foreign index file: the search takes every entry as a candidate.
    Loaded db = load(SYNTAX_LDIF, SYNTAX_CONF);
    // Only an index is damaged here, and the entries are intact. A search can therefore still give
    // the right answer, with a warning, while the commands that report on the index files
    // themselves must fail.
    write_file(db.cwd + "/db/cn.dbb", "not a database\n");
    LoadRun indexed = inspect(db, {"search", "(cn=boss)"});
    EXPECT_EQ(indexed.out, "cn=Boss,o=t\n");
    EXPECT_NE(indexed.err.find("index file of \"cn\" cannot be read"), std::string::npos);
    EXPECT_EQ(inspect(db, {"stats"}).status, 1);
    LoadRun verify = inspect(db, {"verify", "input.ldif"});
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.out.find("cn.dbb: cannot be read"), std::string::npos) << verify.out;
    EXPECT_EQ(inspect(db, {"keys", "cn"}).status, 1);

    // inspect() has already passed -f rosterd.conf, so this also requires that a later -f replaces
    // an earlier one.
    LoadRun config = inspect(db, {"-f", "none.conf", "stats"});
    EXPECT_EQ(config.status, 1);
    EXPECT_NE(config.err.find("none.conf"), std::string::npos) << config.err;
    // The configuration defines a single database, so number 2 does not exist: status 1. An
    // unknown command, in the next line, is a usage error and gives 2.
    EXPECT_EQ(inspect(db, {"-n", "2", "stats"}).status, 1);
    EXPECT_EQ(inspect(db, {"frobnicate"}).status, 2);
    drop(&db);
}
