// Ldbm directives and the index configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/backend.h"
#include "config/syntax.h"
#include "config/test_helpers.h"
#include "store/ldbm_config.h"

// Every program registers the ldbm type before it reads a configuration.
static const int ldbm_type_ready = (ldbm_type_register(), 0);

// `li` is the same object as `be->private_data`, so a test sees at once what a directive changed.
typedef struct LdbmSection {
    Backend *be;
    LdbmInfo *li;
    std::string trace_path;
} LdbmSection;

static LdbmSection new_section(void)
{
    LdbmSection s;
    // Each section gets its own trace file, so a test can compare the whole file with the messages
    // it expects.
    s.trace_path = trace_to_temp_file();
    s.be = backend_new("ldbm");
    s.li = (LdbmInfo *)s.be->private_data;
    return s;
}

// Hands one line of the section to the ldbm handler, as the reader splits it.
static void line(LdbmSection &s, const std::string &text)
{
    // The splitter takes non-const text, so the line is copied into a writable buffer that lives
    // until the handler returns.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    char *tokens[CONFIG_MAX_TOKENS + 1];
    int count;
    config_split_line(buffer.data(), &count, tokens);
    ldbm_backend_config(s.be, "f.conf", 3, count, tokens);
}

static int mask_of(LdbmSection &s, const char *type)
{
    int mask, syntax;
    ldbm_index_lookup(s.li, type, &mask, &syntax);
    return mask;
}

// The cases show the bits as pres 1, eq 2, approx 4 and sub 8. The masks of dn, id2children and
// objectclass, set before any index line, carry a further 32. Thus objectclass starts at 35 and
// becomes 35 + 8 + 4 = 47 after sub and approx without a duplicate message, whereas a second line
// for cn is refused and the first one stays.
TEST(LdbmIndex, Masks)
{
    const char *unknown = "f.conf: line 3: unknown index type \"bogus\" (ignored)\n"
                          "valid index types are \"pres\", \"eq\", \"approx\", or \"sub\"\n";
    // Order matters for "none": in "eq,none,sub" it drops the eq already collected and traces a
    // message, leaving 8, while a leading "none" is silent and eq still counts. An unknown type is
    // reported once per attribute, hence the doubled text for "cn,sn". Empty names between commas
    // create no entry.
    struct {
        std::vector<std::string> lines;
        std::vector<std::pair<const char *, int>> masks;
        std::string trace;
    } cases[] = {
        {{}, {{"dn", 40}, {"DN", 40}, {"id2children", 34}, {"objectclass", 35}, {"cn", 0}}, ""},
        {{"index cn,sn"}, {{"cn", 15}, {"SN", 15}}, ""},
        {{"index a presence,equality", "index b approximate,substr", "index c EQ"},
         {{"a", 3}, {"b", 12}, {"c", 2}}, ""},
        {{"index cn eq,none,sub"}, {{"cn", 8}},
         "f.conf: line 3: index type \"none\" cannot be combined with other types\n"},
        {{"index cn none,eq", "index sn none"}, {{"cn", 2}, {"sn", 0}}, ""},
        {{"index cn,sn bogus,eq"}, {{"cn", 2}, {"sn", 2}}, std::string(unknown) + unknown},
        {{"index objectclass sub", "index objectclass approx"}, {{"objectclass", 47}}, ""},
        {{"index cn eq", "index CN sub"}, {{"cn", 2}},
         "f.conf: line 3: duplicate index definition for attr \"CN\" (ignored)\n"},
        {{"index ,cn,,sn, pres"}, {{"cn", 1}, {"sn", 1}, {"", 0}}, ""},
        {{"index default pres,eq"}, {{"anything", 3}, {"dn", 40}}, ""},
    };
    for (const auto &c : cases) {
        // A fresh section per case keeps index definitions from leaking into the next one.
        LdbmSection s = new_section();
        for (const std::string &l : c.lines)
            line(s, l);
        for (const auto &m : c.masks)
            EXPECT_EQ(mask_of(s, m.first), m.second) << m.first << " after " << testing::PrintToString(c.lines);
        EXPECT_EQ(read_file(s.trace_path), c.trace) << testing::PrintToString(c.lines);
    }
}

TEST(LdbmIndex, Syntaxes)
{
    // The syntax table is process-wide and keeps its declarations: fresh
    // names on every run of this test.
    static int runs = 0;
    std::string phone = "li_phone" + std::to_string(runs);
    // Only the second name advances the counter, so both names of one run share a number.
    std::string late = "li_late" + std::to_string(runs++);
    LdbmSection s = new_section();
    std::string tel = "tel", ces = "ces";
    char *words[] = {phone.data(), tel.data()};
    syntax_directive("f.conf", 1, 2, words);
    // The index line comes before the syntax declaration on purpose: the entry keeps the syntax
    // known at that moment, and declaring ces afterwards doesn't alter it.
    line(s, "index " + late + " eq");
    char *late_words[] = {late.data(), ces.data()};
    syntax_directive("f.conf", 2, 2, late_words);

    int mask, syntax;
    ldbm_index_lookup(s.li, late.c_str(), &mask, &syntax);
    EXPECT_EQ(syntax, SYNTAX_CIS);           // as it was when the index line was read
    ldbm_index_lookup(s.li, "dn", &mask, &syntax);
    EXPECT_EQ(syntax, SYNTAX_DN | SYNTAX_CIS);
    // With no index line of its own and no default yet, the attribute yields zero for both values,
    // although its syntax is already declared.
    ldbm_index_lookup(s.li, phone.c_str(), &mask, &syntax);
    EXPECT_EQ(mask, 0);
    EXPECT_EQ(syntax, 0);

    // The default supplies the mask for attributes without their own entry, but the syntax still
    // comes from the attribute's declaration. The keyword matches in any case.
    line(s, "index Default pres,eq");
    ldbm_index_lookup(s.li, phone.c_str(), &mask, &syntax);
    EXPECT_EQ(mask, 3);
    EXPECT_EQ(syntax, SYNTAX_TEL | SYNTAX_CIS);
}

TEST(LdbmIndex, KeyPrefixes)
{
    EXPECT_EQ(index_type_prefix(INDEX_EQUALITY), '=');
    EXPECT_EQ(index_type_prefix(INDEX_APPROX), '~');
    EXPECT_EQ(index_type_prefix(INDEX_SUB), '*');
    // Only a single eq, approx or sub bit has a prefix character; presence and combined masks give
    // 0.
    EXPECT_EQ(index_type_prefix(INDEX_PRESENCE), 0);
    EXPECT_EQ(index_type_prefix(INDEX_EQUALITY | INDEX_SUB), 0);
    EXPECT_EQ(indexspec_release(nullptr), 0);
}

TEST(LdbmDirectives, Settings)
{
    LdbmSection s = new_section();
    EXPECT_STREQ(s.li->directory, "/usr/tmp");
    EXPECT_EQ(s.li->mode, 0600);
    EXPECT_EQ(s.li->cache.maximum, 1000);
    EXPECT_EQ(s.li->dbcachesize, 100000);
    EXPECT_NE(s.li->dbcache_lock.handle, nullptr);
    // Checking the last place shows that the set-up reached the end of the cache array.
    EXPECT_NE(s.li->dbcache[LDBM_CACHE_PLACES - 1].lock.handle, nullptr);

    struct {
        const char *line;
        // The prefix selects the number base: 0644, 420 and 0x1a4 are all 6*64 + 4*8 + 4. Parsing
        // stops at the first bad character, so "7z" gives 7 and "x" gives 0.
        int mode;
    } modes[] = {{"mode 0644", 0644}, {"mode 420", 0644}, {"mode 0x1a4", 0644}, {"mode 7z", 7}, {"mode x", 0}};
    for (const auto &m : modes) {
        line(s, m.line);
        EXPECT_EQ(s.li->mode, m.mode) << m.line;
    }
    line(s, "directory /var/db/one");
    EXPECT_STREQ(s.li->directory, "/var/db/one");
    line(s, "Directory /var/db/two");
    EXPECT_STREQ(s.li->directory, "/var/db/two");
    line(s, "cachesize 50");
    line(s, "DBCACHESIZE 200000");
    EXPECT_EQ(s.li->cache.maximum, 50);
    EXPECT_EQ(s.li->dbcachesize, 200000);
    // No directive above left a message, not even the malformed modes.
    EXPECT_EQ(read_file(s.trace_path), "");
}

TEST(LdbmDirectives, NoInfoBehindTheRecord)
{
    std::string dir = make_temp_dir();
    // The handler is expected to end the process with status 1, so it runs in a child to keep the
    // test program alive.
    ChildRun run = run_child(dir, []() {
        Backend *be = backend_new("ldbm");
        be->private_data = nullptr;
        char keyword[] = "directory", arg[] = "/x";
        char *tokens[] = {keyword, arg, nullptr};
        ldbm_backend_config(be, "f.conf", 9, 2, tokens);
        return std::string("returned");
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace, "f.conf: line 9: ldbm backend info is null!\n");
}
