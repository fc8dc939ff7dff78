// Index key generation without a database: the exact keys, in order, that a
// value gives under each index type and syntax.
#include "store/index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/syntax.h"

typedef std::vector<std::string> Keys;

static void collect(void *arg, int index_type, const char *text)
{
    char buf[INDEX_BUFFER_SIZE];
    size_t length = 0;
    char *key = index_make_key(index_type, text, buf, &length);
    ((Keys *)arg)->push_back(std::string(key, length));
    index_free_key(key, buf);
}

static Keys keys_of(const std::string &value, int mask, int syntax)
{
    Keys keys;
    index_value_keys(value.data(), value.size(), mask, syntax, collect, &keys);
    return keys;
}

static const int ALL = INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUB;

TEST(IndexKeys, WorkedExample)
{
    Keys expected = {"*", "=JEAN-PAUL SARTRE", "~JN", "~PL", "~SRTR",
                     "*^JE", "*RE$", "*JEA", "*EAN", "*AN-", "*N-P", "*-PA", "*PAU",
                     "*AUL", "*UL ", "*L S", "* SA", "*SAR", "*ART", "*RTR", "*TRE"};
    EXPECT_EQ(keys_of("Jean-Paul Sartre", ALL, SYNTAX_CIS), expected);
}

TEST(IndexKeys, CasesBySyntaxAndLength)
{
    const int tel = SYNTAX_TEL | SYNTAX_CIS, dn = SYNTAX_DN | SYNTAX_CIS;
    const struct {
        std::string value;
        int mask, syntax;
        Keys keys;
    } cases[] = {
        // Pieces come from the normalized text and its length.
        {"555-1234", INDEX_SUB, tel, {"*^55", "*34$", "*555", "*551", "*512", "*123", "*234"}},
        {"cn = a b , o = x", INDEX_EQUALITY | INDEX_SUB, dn,
         {"=CN=A B,O=X", "*^CN", "*=X$", "*CN=", "*N=A", "*=A ", "*A B", "* B,", "*B,O", "*,O=", "*O=X"}},
        {"", INDEX_EQUALITY | INDEX_SUB, SYNTAX_CIS, {"="}},
        {"a", INDEX_EQUALITY | INDEX_SUB, SYNTAX_CIS, {"=A"}},
        {"ab", INDEX_EQUALITY | INDEX_SUB, SYNTAX_CIS, {"=AB", "*^AB", "*AB$"}},
        {"aBc", INDEX_EQUALITY | INDEX_SUB, SYNTAX_CES, {"=aBc", "*^aB", "*Bc$", "*aBc"}},
        // Binary values get their presence key only.
        {"\x01\x02\x03\x04", ALL, SYNTAX_BIN, {"*"}},
        {"abc", INDEX_EQUALITY | INDEX_SUB, SYNTAX_BIN, {}},
        // WH has the empty code: the prefix alone.
        {"wh", INDEX_APPROX, SYNTAX_CIS, {"~"}},
        {"12 -- 34", INDEX_APPROX, SYNTAX_CIS, {}},
        // ^ and $ inside a value are not escaped.
        {"^a$", INDEX_SUB, SYNTAX_CIS, {"*^^A", "*A$$", "*^A$"}},
        // A zero byte ends the text that is indexed; nothing after it is read.
        {std::string("ab\0cd", 5), INDEX_EQUALITY | INDEX_SUB, SYNTAX_CIS, {"=AB", "*^AB", "*AB$"}},
        {std::string("\0xyz", 4), INDEX_PRESENCE | INDEX_EQUALITY | INDEX_SUB, SYNTAX_CIS, {"*", "="}},
        {"x", 0, SYNTAX_CIS, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(keys_of(c.value, c.mask, c.syntax), c.keys) << c.value;
}

TEST(IndexKeys, ValuesPastTheStackBuffer)
{
    // 511, 512 and 600 bytes straddle the stack-buffer limits of copies and keys.
    for (size_t n : {509u, 510u, 511u, 512u, 600u}) {
        std::string value(n, 'q');
        value[n - 1] = 'z';
        Keys keys = keys_of(value, INDEX_EQUALITY | INDEX_SUB, SYNTAX_CIS);
        ASSERT_EQ(keys.size(), 1 + 2 + (n - 2)) << n;
        EXPECT_EQ(keys[0], "=" + std::string(n - 1, 'Q') + "Z");
        EXPECT_EQ(keys[2], "*QZ$");
        EXPECT_EQ(keys.back(), "*QQZ");
    }
}
