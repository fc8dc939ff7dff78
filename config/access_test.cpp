// Access directives: rules built from good lines, the messages and exit of
// bad ones, and the encoding of access words.
#include "config/access.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/backend.h"
#include "config/config.h"
#include "support/files_test_util.h"
#include "support/regex.h"
#include "support/trace.h"

namespace {

// Looked for in the trace after a bad line, to show that the usage text follows the message.
const char USAGE_END[] = "<access> ::= [self]{none | compare | search | read | write }\n";

// Fresh trace file per test; the rule lists start empty.
class AccessTest : public ::testing::Test {
protected:
    std::string dir;
    std::string trace_path;

    // The rule list is a process-wide global, so it is emptied here; otherwise a test would find
    // the rules of the one before it at the head of the list.
    void SetUp() override
    {
        dir = make_temp_dir();
        trace_path = dir + "/t.trc";
        trace_init(trace_path.c_str());
        global_access_rules = nullptr;
    }
    void TearDown() override
    {
        // The file goes first, since rmdir removes only an empty directory.
        unlink(trace_path.c_str());
        rmdir(dir.c_str());
    }
    std::string trace_text()
    {
        std::ifstream in(trace_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Splits at spaces into modifiable tokens, as the reader hands them over.
void parse(Backend *be, const std::string &line)
{
    // The tokens point into the inner vectors' heap buffers. When the outer vector grows it moves
    // the inner ones, which keeps those buffers in place, so pointers already taken stay valid.
    // Strings would not do here, as short ones hold their text inside the object. Being static,
    // the storage also outlives the call.
    static std::vector<std::vector<char>> storage;
    std::vector<char *> tokens;
    std::istringstream in(line);
    std::string word;
    while (in >> word) {
        storage.emplace_back(word.begin(), word.end());
        storage.back().push_back('\0');
        tokens.push_back(storage.back().data());
    }
    // A null entry ends the array but is left out of the count: "access to *" gives four pointers
    // and a count of 3.
    tokens.push_back(nullptr);
    access_parse(be, "test.conf", 7, (int)tokens.size() - 1, tokens.data());
}

// Keeps a missing text apart from an empty one: null becomes "-", while the empty value of
// "dnattr=" becomes "<>".
std::string text(const char *s)
{
    return s ? "<" + std::string(s) + ">" : "-";
}

// Turns a rule into one line that a table row can spell out. The four texts of a clause come in
// the order dn, address, domain, dnattr, followed by the level, so "by --<example.com>- 4" has
// only a domain pattern and the search level.
std::string render(const AccessRule *r)
{
    std::string out = "to " + text(r->dn_pattern);
    if (r->filter)
        out += " filter";
    if (r->attributes) {
        out += " [";
        // The array ends with a null entry; a comma goes before each name but the first.
        for (char **a = r->attributes; *a; a++)
            out += (a == r->attributes ? "" : ",") + std::string(*a);
        out += "]";
    }
    for (const AccessClause *c = r->clauses; c; c = c->next)
        out += " by " + text(c->dn_pattern) + text(c->address_pattern) + text(c->domain_pattern) +
               text(c->dnattr) + " " + std::to_string(c->access);
    return out;
}

// An access line and the text that render must give for the rule built from it.
struct RuleCase {
    const char *line;
    const char *rule;
};

// The rows fix how repeated and odd parts combine: a second "dn=" replaces the first, while
// "attrs=" lists add up and drop empty names. Only the first "=" splits a word, so "dn=cn=x=y"
// keeps "cn=x=y" as its value. The level of selfwrite is 64 + 16 = 80.
TEST_F(AccessTest, Rules)
{
    const RuleCase cases[] = {
        {"access to * by * read", "to <.*> by <.*>--- 8"},
        {"ACCESS TO * BY * READ", "to <.*> by <.*>--- 8"},
        {"access to * by self selfwrite", "to <.*> by <self>--- 80"},
        {"access to * by self SELFREAD", "to <.*> by <self>--- 72"},
        {"access to dn=o=acme by * read", "to <O=ACME> by <.*>--- 8"},
        {"access to dn=cn=x=y by * read", "to <CN=X=Y> by <.*>--- 8"},
        {"access to dn=a dn=b by * read", "to <B> by <.*>--- 8"},
        {"access to attrs=cn,sn attrs=mail by * write", "to - [cn,sn,mail] by <.*>--- 16"},
        {"access to attributes=cn by * none", "to - [cn] by <.*>--- 1"},
        {"access to attr=cn,,sn, by * none", "to - [cn,sn] by <.*>--- 1"},
        {"access to filter=(objectclass=person) by * compare", "to - filter by <.*>--- 2"},
        {"access to * by domain=Example.COM search", "to <.*> by --<example.com>- 4"},
        {"access to * by addr=10.0.* read", "to <.*> by -<10.0.*>-- 8"},
        {"access to * by dnattr=manager write", "to <.*> by ---<manager> 16"},
        {"access to * by dnattr= write", "to <.*> by ---<> 16"},
        {"access to * by * read=x", "to <.*> by <.*>--- 8"},
        {"access to * by dn=cn=admin,o=acme write by * read", "to <.*> by <CN=ADMIN,O=ACME>--- 16 by <.*>--- 8"},
        // The empty who pattern reuses the pattern compiled before it.
        {"access to dn=o=acme by dn= read", "to <O=ACME> by <>--- 8"},
        {"access to *", "to <.*>"},
    };
    for (const RuleCase &c : cases) {
        // With the list emptied for each row, the head is this row's rule, and the null next
        // checked below proves that the line made just one.
        global_access_rules = nullptr;
        parse(nullptr, c.line);
        // An assertion that ends the test, because render reads through the pointer.
        ASSERT_NE(global_access_rules, nullptr) << c.line;
        EXPECT_EQ(render(global_access_rules), c.rule) << c.line;
        EXPECT_EQ(global_access_rules->next, nullptr);
    }
}

// Rules go to the given backend in line order, or to the global list when there is none. A bare
// "access" warns and adds no rule; a "to" without "by" warns as well, but does not exit.
TEST_F(AccessTest, ListsKeepOrderAndWarnings)
{
    // Zeroed, so that its rule list starts out null.
    Backend be = {};
    parse(&be, "access to dn=a by * read");
    parse(&be, "access to dn=b by * write");
    parse(nullptr, "access to dn=c by * none");
    ASSERT_NE(be.access_rules, nullptr);
    ASSERT_NE(be.access_rules->next, nullptr);
    EXPECT_STREQ(be.access_rules->dn_pattern, "A");
    EXPECT_STREQ(be.access_rules->next->dn_pattern, "B");
    EXPECT_EQ(be.access_rules->next->next, nullptr);
    ASSERT_NE(global_access_rules, nullptr);
    EXPECT_STREQ(global_access_rules->dn_pattern, "C");

    global_access_rules = nullptr;
    parse(nullptr, "access");
    EXPECT_EQ(global_access_rules, nullptr);
    parse(nullptr, "access to *");
    // The whole trace is compared, which also shows that the three complete lines above wrote
    // nothing.
    EXPECT_EQ(trace_text(),
              "test.conf: line 7: warning: no access clause(s) specified in access line\n"
              "test.conf: line 7: warning: no by clause(s) specified in access line\n");
}

// A line that must end the process, and the message its trace must begin with.
struct BadCase {
    const char *line;
    const char *message;
};

// Each line is parsed in a child process, so its exit does not end the test. The message comes
// back through the trace file, which the parent reads once the child is gone.
TEST_F(AccessTest, BadLinesExit)
{
    const BadCase cases[] = {
        {"access to * by * read to *", "test.conf: line 7: only one to clause allowed in access line\n"},
        {"access to * to *", "test.conf: line 7: missing \"=\" in (or value after) \"to\" in to clause\n"},
        {"access by * read", "test.conf: line 7: to clause required before by clause in access line\n"},
        {"access to * by", "test.conf: line 7: premature eol: expecting <who>\n"},
        {"access to * by *", "test.conf: line 7: premature eol: expecting <access>\n"},
        {"access to * by self self", "test.conf: line 7: expecting <access> got \"self\"\n"},
        {"access to * by * rd=read", "test.conf: line 7: expecting <access> got \"rd\"\n"},
        {"access to dn= by * read", "test.conf: line 7: missing \"=\" in (or value after) \"dn\" in to clause\n"},
        {"access to dn by * read", "test.conf: line 7: missing \"=\" in (or value after) \"dn\" in to clause\n"},
        {"access to filter=(cn=x by * read", "test.conf: line 7: bad filter \"(cn=x\" in to clause\n"},
        {"access to filter=(&(a=1)b) by * read", "test.conf: line 7: bad filter \"(&(a=1)b)\" in to clause\n"},
        {"access to dn=\\(a by * read",
         "test.conf: line 7: regular expression \"\\(a\" badbecause of Unmatched \\(\n"},
        {"access to foo=bar by * read", "test.conf: line 7: expecting <what> got \"foo\"\n"},
        {"access to * by who=x read", "test.conf: line 7: expecting <who> got \"who\"\n"},
        {"access to * by dn=\\(a read", "test.conf: line 7: regular expression \"\\(a\" bad: Unmatched \\(\n"},
        {"access to * by domain=[a read", "test.conf: line 7: regular expression \"[a\" bad: Missing ]\n"},
        {"access to * by addr=*x read", "test.conf: line 7: regular expression \"*x\" bad: Empty closure\n"},
        {"access to * by dn read", "test.conf: line 7: missing \"=\" in (or value after) \"dn\" in by clause\n"},
        {"access to * by addr read", "test.conf: line 7: missing \"=\" in (or value after) \"addr\" in by clause\n"},
        {"access to * by domain read", "test.conf: line 7: missing \"=\" in (or value after) \"domain\" in by clause\n"},
        {"access to * by dnattr read", "test.conf: line 7: missing \"=\" in (or value after) \"dnattr\" in by clause\n"},
        {"access foo", "test.conf: line 7: expecting \"to\" or \"by\" got \"foo\"\n"},
    };
    for (const BadCase &c : cases) {
        // The empty pattern accepts whatever the child writes to stderr; only the exit code counts
        // here.
        EXPECT_EXIT(parse(nullptr, c.line), ::testing::ExitedWithCode(1), "") << c.line;
        std::string trace = trace_text();
        EXPECT_EQ(trace.substr(0, strlen(c.message)), c.message) << c.line;
        // The message is followed by an empty line and then the usage text, which opens with "<".
        EXPECT_EQ(trace.substr(strlen(c.message), 2), "\n<") << c.line;
        EXPECT_NE(trace.find(USAGE_END), std::string::npos) << c.line;
        // The checks compare from the first byte of the trace, so the next row needs one that
        // begins with its own message.
        trace_init(trace_path.c_str());
    }
}

TEST_F(AccessTest, EmptyWhoPatternWithoutPreviousExits)
{
    auto run = [] {
        // A failed compilation leaves no pattern to reuse. Without it, a pattern compiled by an
        // earlier test in this process could be inherited by the child, and the empty one would
        // then be accepted.
        re_comp("\\(");
        parse(nullptr, "access to * by dn= read");
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(trace_text().find("test.conf: line 7: regular expression \"\" bad: No previous regular expression\n"), 0u);
}

// "self" adds 64 to the word after it, so SELFREAD is 64 + 8 = 72. It needs such a word and may
// stand only once, and nothing may follow the word, hence the -1 rows.
TEST(AccessLevel, Words)
{
    const struct {
        const char *word;
        int level;
    } cases[] = {
        {"none", 1}, {"compare", 2}, {"search", 4}, {"read", 8}, {"write", 16},
        {"Write", 16}, {"selfnone", 65}, {"SELFREAD", 72}, {"selfwrite", 80},
        {"self", -1}, {"", -1}, {"reads", -1}, {"selfselfread", -1}, {"self read", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(access_level_parse(c.word), c.level) << c.word;
}

}  // namespace
