// Loads of LDIF files published by other projects: each load must end
// normally, and what can be told from the file alone is checked against a
// census made here: the number of records (runs of non-empty lines), the
// records without a "dn" line, and the files the load announced.
#include <gtest/gtest.h>

#include <db_185.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixture_runner.h"

// Runs dbforge on an LDIF file in a temporary directory and compares its exit status, output and
// databases with figures worked out from the same bytes. The parameterised test finds the file and
// hands it to expect_public_load, which takes the census, does the load and then reads databases
// back through count_records. census cuts the text into records and asks has_dn_line about each,
// so a miscount in either shows up as a failed load check. The last test checks those two on a
// small text, without a load.
typedef struct Census {
    long records;
    long without_dn;
} Census;

// Newline is left out because census has already split the text at newlines.
static bool ldif_space(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// Whether a record's logical lines hold one whose type is exactly "dn"
// with a non-empty value.
static bool has_dn_line(const std::vector<std::string> &physical)
{
    std::vector<std::string> logical;
    for (const std::string &line : physical) {
        // A continuation loses just its first blank, so "cn: a" followed by " dn: folded" becomes
        // "cn: adn: folded" and is not taken for a dn line. A leading blank on the record's first
        // line has nothing to join.
        if (!logical.empty() && !line.empty() && ldif_space(line[0]))
            logical.back() += line.substr(1);
        else
            logical.push_back(line);
    }
    for (const std::string &line : logical) {
        size_t start = line.find_first_not_of(" \t\v\f\r");
        size_t colon = line.find(':');
        if (start == std::string::npos || colon == std::string::npos || colon < start)
            continue;
        // Blanks before the colon are not part of the type, so "dn : o=x" counts.
        size_t end = colon;
        while (end > start && ldif_space(line[end - 1]))
            end--;
        // A second colon marks a base64 value and must be skipped, or "dn::" with nothing after it
        // would seem to have a value.
        size_t value = colon + 1;
        if (value < line.size() && line[value] == ':')
            value++;
        value = line.find_first_not_of(" \t\v\f\r", value);
        if (line.compare(start, end - start, "dn") == 0 && value != std::string::npos)
            return true;
    }
    return false;
}

static Census census(const std::string &bytes)
{
    std::string text;
    // Only a CR directly before LF is dropped, which makes a "\r\n" line empty and so a record
    // separator. Any other CR stays in its line.
    for (size_t i = 0; i < bytes.size(); i++)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            text += bytes[i];
    Census c = {0, 0};
    std::vector<std::string> record;
    size_t pos = 0;
    // pos may equal the size: after a final newline this gives one more, empty line, which closes
    // the last record.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        bool last = nl == std::string::npos;
        std::string line = text.substr(pos, last ? std::string::npos : nl - pos);
        if (!line.empty())
            record.push_back(line);
        // The test for an empty record makes several blank lines in a row end one record only.
        if ((line.empty() || last) && !record.empty()) {
            c.records++;
            if (!has_dn_line(record))
                c.without_dn++;
            record.clear();
        }
        if (last)
            break;
        pos = nl + 1;
    }
    return c;
}

static long count_records(const std::string &path)
{
    DB *db = dbopen(path.c_str(), O_RDONLY, 0, DB_BTREE, nullptr);
    // -1 keeps a failed open apart from an empty database, which gives 0.
    if (db == nullptr)
        return -1;
    DBT k;
    DBT d;
    long n = 0;
    // seq returns nonzero both at the end and on an error, so an error midway gives a short count.
    for (unsigned flag = R_FIRST; db->seq(db, &k, &d, flag) == 0; flag = R_NEXT)
        n++;
    db->close(db);
    return n;
}

static long count_occurrences(const std::string &text, const std::string &what)
{
    long n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

static void expect_public_load(const std::string &path)
{
    std::string ldif = read_file(path);
    ASSERT_FALSE(ldif.empty()) << path;
    Census c = census(ldif);

    LoadRun run;
    run.root = make_temp_dir();
    run.cwd = run.root;
    ASSERT_TRUE(write_file(run.cwd + "/in.ldif", ldif));
    ASSERT_TRUE(write_file(run.cwd + "/rosterd.conf",
                           "database ldbm\ndirectory db\nindex default pres,eq\n"));
    ASSERT_EQ(mkdir((run.cwd + "/db").c_str(), 0755), 0);
    run_program(&run, {built_program("dbforge"), "-i", "in.ldif", "-f", "rosterd.conf"});

    EXPECT_EQ(run.status, 0) << path << "\n" << run.err;
    // The tab and space before the number keep 12 from matching within "112 objects".
    EXPECT_NE(run.out.find("\t " + std::to_string(c.records) + " objects in database\n"),
              std::string::npos)
        << path;
    // Records without a dn take an id too: 4 records leave 5 here, whatever their dn lines.
    EXPECT_EQ(read_file(run.cwd + "/db/NEXTID"), std::to_string(c.records + 1) + "\n") << path;
    EXPECT_EQ(count_records(run.cwd + "/db/id2entry.dbb"), c.records) << path;
    // Two messages are expected for each such record, so 2 records give 4.
    EXPECT_EQ(count_occurrences(run.err, " has no dn\n"), 2 * c.without_dn) << path;
    // This is only an upper bound, as the census does not look for repeated DNs.
    EXPECT_LE(count_records(run.cwd + "/db/dn2id.dbb"), c.records - c.without_dn) << path;

    // every file announced is there, and nothing else was written
    std::vector<std::string> announced;
    const std::string mark = "Create file \"";
    for (size_t p = run.out.find(mark); p != std::string::npos; p = run.out.find(mark, p + 1)) {
        size_t start = p + mark.size();
        announced.push_back(run.out.substr(start, run.out.find('"', start) - start));
    }
    // NEXTID is expected without being announced. The lists are compared element by element, so
    // order matters and a name announced twice would fail.
    announced.push_back("NEXTID");
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(list_dir(run.cwd + "/db"), announced) << path;
    run_free(&run);
}

class PublicLdif : public ::testing::TestWithParam<std::string> {};

// Files under a permissive license are kept in tests/public; the others are
// read beside the source tree when they are there.
TEST_P(PublicLdif, LoadsCompletely)
{
    std::string name = GetParam();
    std::string path = std::string(DBFORGE_SOURCE_DIR) + "/tests/public/" + name;
    if (access(path.c_str(), R_OK) != 0)
        path = std::string(DBFORGE_SOURCE_DIR) + "/../shared/testdata/real/" + name;
    // The skip leaves the test body, so no load is tried without a readable file.
    if (access(path.c_str(), R_OK) != 0)
        GTEST_SKIP() << name << " is not available";
    expect_public_load(path);
}

// Cuts the name at its first dot. Names in the list below must still differ after that, since
// gtest needs unique test names.
static std::string test_name(const ::testing::TestParamInfo<std::string> &info)
{
    return test_case_name(info.param.substr(0, info.param.find('.')));
}

INSTANTIATE_TEST_SUITE_P(Files, PublicLdif,
                         ::testing::Values("spring-ldap_ldif-core_test.ldif",
                                           "spring-security_test-server.ldif",
                                           "django-auth-ldap_tests.ldif",
                                           "jenkins-ldap-plugin_planetexpress.ldif",
                                           "nss-pam-ldapd_test.ldif",
                                           "perl-ldap_00-in.ldif",
                                           "phpldapadmin_ldif-import.ldif",
                                           "phpldapadmin_pla-test-i18n.ldif",
                                           "midpoint_200-groups-large.ldif"),
                         test_name);

TEST(PublicLdifCensus, CountsRunsOfNonEmptyLines)
{
    // The four records are the CRLF one, the lone comment, the three lines from "cn: a" and the
    // unterminated last one. The second has no dn line, nor has the third: its " dn:" is folded
    // into cn and "DN" is in the wrong case.
    Census c = census("\n\ndn: o=x\r\n\r\n# note\n\n\ncn: a\n dn: folded\nDN: b\n\ndn: c");
    EXPECT_EQ(c.records, 4);
    EXPECT_EQ(c.without_dn, 2);
}
