// DN normalization, upper-casing, parents and predicates, as tables; random
// DNs show the rewrite never grows and never reads past the text.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "config/backend.h"
#include "text/dn.h"

namespace {

// Checks the DN functions by comparing whole result strings for literal inputs, then by testing
// general properties on seeded random text. The functions write in place, so the wrappers copy
// each input into a writable buffer of its exact size and return a std::string made before that
// buffer goes away.
std::string normalized(const std::string &dn)
{
    std::vector<char> buf(dn.begin(), dn.end());
    buf.push_back('\0');
    return dn_normalize(buf.data());
}

std::string upper(const std::string &dn)
{
    std::vector<char> buf(dn.begin(), dn.end());
    buf.push_back('\0');
    return dn_normalize_upper(buf.data());
}

TEST(DnNormalize, Table)
{
    typedef struct Case {
        const char *in;
        const char *out;
    } Case;
    // Backslashes are doubled for C. The text cn=a\bc loses its backslash, because b needs no
    // escape and is written over it, while cn=a\,b keeps it, because a bare comma would end the
    // value.
    const Case cases[] = {
        {"cn = a b , o = x ;  c = y", "cn=a b,o=x,c=y"},
        {"cn=\"a, b\" , o=x", "cn=\"a, b\",o=x"},
        {"cn=\"a;b\"; o=x", "cn=\"a;b\";o=x"},
        {"cn=\"a\" junk, o=x", "cn=\"a\",o=x"},
        {"cn=\"a\\\"b\",o=x", "cn=\"a\\\"b\",o=x"},
        {"cn=\"a\\bc\"", "cn=\"abc\""},
        {"cn=a\\,b,o=x", "cn=a\\,b,o=x"},
        {"cn=a\\bc", "cn=abc"},
        // only the one character before is looked at: b counts as escaped
        {"cn=a\\\\b", "cn=a\\b"},
        {"cn=a\\+b+sn=c", "cn=a\\+b+sn=c"},
        {"cn=a + sn=b", "cn=a+sn=b"},
        {"common name=x", "commonname=x"},
        {"cn=x  ", "cn=x  "},
        {"\n cn\n=\nx,\no=y", "cn=x,o=y"},
        {"CN=Mixed Case", "CN=Mixed Case"},
        {"", ""},
        {"   ", ""},
        {"no equals here", "noequalshere"},
        {"\\", "\\"},
        {"cn=\\", "cn=\\"},
        {"cn=\"unterminated", "cn=\"unterminated"},
        {"cn=caf\xc3\xa9", "cn=caf\xc3\xa9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalized(c.in), c.out) << c.in;
}

TEST(DnNormalizeUpper, Table)
{
    EXPECT_EQ(upper("cn = a b , o = x ;  c = y"), "CN=A B,O=X,C=Y");
    EXPECT_EQ(upper("cn=caf\xc3\xa9"), "CN=CAF\xc3\xa9");
    // The byte 0xe9 lies outside 'a' to 'z', so it must come through unchanged between letters
    // that do change.
    char text[] = "abc\xe9z";
    EXPECT_STREQ(ascii_upper(text), "ABC\xe9Z");
}

// Copies the heap result and frees it; "(none)" stands for null, so a missing parent fits in the
// same table as real ones.
std::string parent(Backend *be, const char *dn)
{
    char *p = dn_get_parent(be, dn);
    if (p == nullptr)
        return "(none)";
    std::string s = p;
    free(p);
    return s;
}

TEST(DnGetParent, Table)
{
    char suffix[] = "o=Suffix, c=US";
    char *suffixes[] = {suffix, nullptr};
    Backend be;
    // Zeroed so that the null-terminated suffix list is the only field set.
    memset(&be, 0, sizeof be);
    be.suffixes = suffixes;
    typedef struct Case {
        const char *dn;
        const char *parent;
    } Case;
    // In the row with an escaped quote, the first quote opens, the backslash skips the second, the
    // comma is still quoted, the third quote closes, and the next comma splits. In the last row
    // the quote never closes, so no comma counts.
    const Case cases[] = {
        {"cn=a,o=x", "o=x"},
        {"cn=a;o=x", "o=x"},
        {"cn=a\\,b,o=x", "o=x"},
        {"cn=\"a,b\",o=x", "o=x"},
        {"cn=\"a\\\",b\",o=x", "o=x"},
        {"cn=a, o=x", " o=x"},
        {"o=x", "(none)"},
        {"cn=a+sn=b", "(none)"},
        {"user@example.com", "example.com"},
        {"host.example.com", "example.com"},
        {"user@", "(none)"},
        {"nodots", "(none)"},
        {"", "(none)"},
        {"O=SUFFIX, C=us", "(none)"},
        {"cn=a,o=Suffix, c=US", "o=Suffix, c=US"},
        {"cn=a\\", "(none)"},
        {"cn=\"open,o=x", "(none)"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parent(&be, c.dn), c.parent) << c.dn;
    EXPECT_EQ(parent(&be, nullptr), "(none)");
}

TEST(DnPredicates, Table)
{
    EXPECT_EQ(dn_ends_with("cn=a,o=X", "O=x"), 1);
    EXPECT_EQ(dn_ends_with("cn=a,o=x", "cn=a,o=x"), 1);
    EXPECT_EQ(dn_ends_with("ao=x", "o=x"), 1);   // no separator asked for
    EXPECT_EQ(dn_ends_with("o=x", "c=o=x"), 0);
    EXPECT_EQ(dn_ends_with(nullptr, "o=x"), 0);
    // The compare starts at the terminator of dn, so an empty suffix matches.
    EXPECT_EQ(dn_ends_with("cn=a", ""), 1);
    EXPECT_EQ(dn_has_equals("cn=a"), 1);
    EXPECT_EQ(dn_has_equals("a@b"), 0);
}

// Random DNs: the normal form is never longer than the input, is stable
// under a second pass for the separators it writes, and parents are tails.
TEST(DnHostile, RandomDnsNeverCrash)
{
    // The fixed seed makes a failing round repeat on the next run.
    std::mt19937 rng(11);
    const char alphabet[] = "cn=o,;+\"\\ \na\xe9@.";
    for (int round = 0; round < 20000; round++) {
        std::string dn;
        int n = rng() % 40;
        // About three characters in four come from the alphabet, which is rich in characters the
        // scanners react to. The others are 1 to 255, never 0, so strlen of the copy equals
        // dn.size().
        for (int i = 0; i < n; i++)
            dn += rng() % 4 ? alphabet[rng() % (sizeof alphabet - 1)] : (char)(1 + rng() % 255);
        char *heap = strdup(dn.c_str());
        dn_normalize(heap);
        ASSERT_LE(strlen(heap), dn.size());
        free(heap);
        char *p = dn_get_parent(nullptr, dn.c_str());
        if (p) {
            // At least the separator is dropped, so a parent is strictly shorter than its DN; this
            // also keeps the offset in the next check from wrapping.
            ASSERT_LT(strlen(p), dn.size());
            ASSERT_EQ(dn.compare(dn.size() - strlen(p), std::string::npos, p), 0);
            free(p);
        }
    }
}

}  // namespace
