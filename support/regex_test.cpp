// Pattern matcher: compile messages, matches, group positions and the
// bounds on program size and backtracking.
#include "support/regex.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

// Checks the matcher through its public calls, mostly with tables of patterns and expected
// results. A case compiles a pattern into the one process-wide program and then searches with it,
// so re_comp must come before the re_find calls that depend on it. Group positions are read after
// a successful search and compared as pointers into the subject. Later tests cover a subject that
// is empty and patterns that invite heavy backtracking.
struct CompileCase {
    std::string pattern;
    const char *message;   // null: compiles
};

// Lets a case sit exactly on a size limit; an n of zero or less gives an empty string.
std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

TEST(RegexCompile, Messages)
{
    // The size cases come in pairs around the 1024-byte limit. 511 characters take 1022 bytes plus
    // the end code, 1023 in all, while 512 would need 1025. In the + pairs the last a costs 6
    // bytes, a character and then its closure: 508 * 2 + 6 + 1 = 1023 fits, and one more a makes
    // 1025.
    const CompileCase cases[] = {
        {".*", nullptr},
        {"*a", "Empty closure"},
        {"+a", "Empty closure"},
        {"^*", "Illegal closure"},
        {"\\(*a\\)", "Illegal closure"},
        {"\\(a\\)*", "Illegal closure"},
        {"\\<*", "Illegal closure"},
        {"a\\>*", "Illegal closure"},
        {"\\(a\\)\\1+", "Illegal closure"},
        {"[abc", "Missing ]"},
        {"[", "Missing ]"},
        {"[^", "Missing ]"},
        {"[]", "Missing ]"},
        {repeat("\\(a\\)", 9), nullptr},
        {repeat("\\(a\\)", 10), "Too many \\(\\) pairs"},
        {"\\(\\)", "Null pattern inside \\(\\)"},
        {"a\\)", "Unmatched \\)"},
        {"\\(a\\1\\)", "Cyclical reference"},
        {"\\1", "Undetermined reference"},
        {"\\(a\\)\\2", "Undetermined reference"},
        {"\\(a\\(b\\1\\)\\)", nullptr},   // reference to an enclosing group
        {"\\<\\>", "Null pattern inside \\<\\>"},
        {"\\(a", "Unmatched \\("},
        {"a\\", nullptr},                  // trailing backslash is a literal
        {"\\", nullptr},
        // Program size: 2 bytes a character, 17 a set, a
        // closure of a character 4, one byte kept for the end code.
        {repeat("a", 511), nullptr},
        {repeat("a", 512), "Pattern too long"},
        {repeat("[a]", 60), nullptr},
        {repeat("[a]", 61), "Pattern too long"},
        {repeat("a*", 255), nullptr},
        {repeat("a*", 256), "Pattern too long"},
        {repeat("a", 509) + "+", nullptr},
        {repeat("a", 510) + "+", "Pattern too long"},
        {repeat("a", 511) + "\\(", "Pattern too long"},
    };
    for (const CompileCase &c : cases) {
        const char *got = re_comp(c.pattern.c_str());
        // The streamed text is evaluated on failure alone, so got is not null when it is printed
        // here.
        if (c.message == nullptr)
            EXPECT_EQ(got, nullptr) << c.pattern << ": " << got;
        else
            EXPECT_STREQ(got, c.message) << c.pattern;
    }
}

TEST(RegexCompile, EmptyPatternKeepsPreviousOrFails)
{
    ASSERT_EQ(re_comp("abc"), nullptr);
    EXPECT_EQ(re_comp(""), nullptr);
    EXPECT_EQ(re_comp(nullptr), nullptr);
    EXPECT_EQ(re_find("xabcx"), 1);

    // A failed compile also drops the earlier program: abc is not restored, searches find nothing,
    // and an empty pattern now has nothing to keep.
    EXPECT_STREQ(re_comp("\\(x"), "Unmatched \\(");
    EXPECT_EQ(re_find("x"), 0);
    EXPECT_STREQ(re_comp(""), "No previous regular expression");
    EXPECT_STREQ(re_comp(nullptr), "No previous regular expression");
    EXPECT_EQ(re_find(""), 0);
}

struct MatchCase {
    const char *pattern;
    const char *subject;
    int found;
};

TEST(RegexFind, Matches)
{
    // Some rows fix less obvious rules. ^ and $ are literals away from the pattern's start and
    // end, stacked closures such as a*+ act like a*, and ] is a member when it comes first in a
    // set. The reversed range [z-a] matches z alone. In \(a\(b\1\)\) the reference points to a
    // group still open and consumes nothing, so ab matches.
    const MatchCase cases[] = {
        {".*", "", 1},
        {".*", "abc", 1},
        {"abc$", "xabc", 1},
        {"abc$", "abcx", 0},
        {"$", "", 1},
        {"$", "a", 0},
        {"^abc", "abc", 1},
        {"^abc", "xabc", 0},
        {"a^", "a^", 1},
        {"$a", "$a", 1},
        {"a+", "aaa", 1},
        {"a+", "b", 0},
        {"xa+y", "xy", 0},
        {"a**", "b", 1},
        {"xa*+y", "xy", 1},
        {"a**b", "aaab", 1},
        {"[]a]", "]", 1},
        {"[]a]", "a", 1},
        {"[]a]", "b", 0},
        {"[^]a]", "]", 0},
        {"[^]a]", "a", 0},
        {"[^]a]", "b", 1},
        {"x[^a]", "x", 0},
        {"[a-]", "-", 1},
        {"[-a]", "-", 1},
        {"[a-c]", "b", 1},
        {"[a-c]", "d", 0},
        {"[z-a]", "z", 1},
        {"[z-a]", "m", 0},
        {"[z-a]", "a", 0},
        {"[a-\xe9]", "a", 1},
        {"[a-\xe9]", "b", 0},
        {"[a\\]", "\\", 1},
        {"\\(ab\\)\\1", "abab", 1},
        {"\\(ab\\)\\1", "abac", 0},
        {"\\(a\\(b\\1\\)\\)", "ab", 1},
        {"\\<cn\\>", "cn=x", 1},
        {"\\<cn\\>", "o=a, cn", 1},
        {"\\<cn\\>", "acn", 0},
        {"\\<cn\\>", "cnx", 0},
        {"a\\.b", "a.b", 1},
        {"a\\.b", "axb", 0},
        {"a\\*", "a*", 1},
        {"a\\\\", "a\\", 1},
        {"a\\", "a\\", 1},
        {"a\\", "a", 0},
        {"caf\xe9", "un caf\xe9", 1},
        {".*O=ACME", "CN=X,O=ACME", 1},
        {"[a-c]*d", "abcabcd", 1},
        {"b", "abc", 1},
        {"d", "abc", 0},
    };
    for (const MatchCase &c : cases) {
        // Stops the test on a compile error, because the search below would not be running this
        // row's pattern.
        ASSERT_EQ(re_comp(c.pattern), nullptr) << c.pattern;
        EXPECT_EQ(re_find(c.subject), c.found) << c.pattern << " on " << c.subject;
    }
}

// The search stops at the subject's end: bytes after its terminator, which
// the patterns below would match, are never looked at.
TEST(RegexFind, EmptySubjectEndsTheSearch)
{
    const char buffer[] = "\0bab";
    for (const char *pattern : {"[^a]", ".", "b", "x*b", "\\(b\\)", "\\<b"}) {
        ASSERT_EQ(re_comp(pattern), nullptr) << pattern;
        EXPECT_EQ(re_find(buffer), 0) << pattern;
    }
    // A closure may match zero characters, so the empty subject does match, with group 0 starting
    // and ending at the terminator.
    ASSERT_EQ(re_comp("[^a]*"), nullptr);
    EXPECT_EQ(re_find(buffer), 1);
    EXPECT_EQ(re_group_start(0), buffer);
    EXPECT_EQ(re_group_end(0), buffer);
}

TEST(RegexFind, GroupPositions)
{
    const char *subject = "abbc";
    ASSERT_EQ(re_comp("\\(b+\\)c"), nullptr);
    ASSERT_EQ(re_find(subject), 1);
    // End positions are exclusive: group 0 is bbc at offsets 1 to 4, group 1 is bb at 1 to 3.
    // Group 2 is not in the pattern, hence null.
    EXPECT_EQ(re_group_start(0), subject + 1);
    EXPECT_EQ(re_group_end(0), subject + 4);
    EXPECT_EQ(re_group_start(1), subject + 1);
    EXPECT_EQ(re_group_end(1), subject + 3);
    EXPECT_EQ(re_group_start(2), nullptr);
}

// Runs of closures would backtrack exponentially without the failure memory;
// a back reference turns the memory off, and the step bound ends the search.
TEST(RegexFind, HostilePatternsEndQuickly)
{
    // With no b in the subject, each way of sharing 60 letters among 40 closures fails. The second
    // search checks that remembered failures do not hide a real match.
    std::string many = repeat("a*", 40) + "b";
    ASSERT_EQ(re_comp(many.c_str()), nullptr);
    EXPECT_EQ(re_find(repeat("a", 60).c_str()), 0);
    EXPECT_EQ(re_find((repeat("a", 60) + "b").c_str()), 1);

    std::string with_ref = "\\(a\\)" + repeat("a*", 30) + "\\1b";
    ASSERT_EQ(re_comp(with_ref.c_str()), nullptr);
    EXPECT_EQ(re_find(repeat("a", 60).c_str()), 0);
    // The short subject still matches under the step bound: the group takes the first a, the
    // closures take nothing, \1 takes the second a.
    EXPECT_EQ(re_find("aab"), 1);
}

}  // namespace
