// Attribute declarations, syntax lookup, and value normalization and
// comparison under each syntax.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/syntax.h"
#include "config/test_helpers.h"
#include "support/alloc.h"

// Runs one "attribute" line (the words after the keyword) with the debug
// level given; returns what it traced.
static std::string declare(std::vector<std::string> words, int debug = 0xffff)
{
    // A fresh file per call means the returned text comes from this one line alone.
    std::string trace = trace_to_temp_file();
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    // The level is process-wide, so it is put back before returning and does not affect later
    // tests.
    int saved = debug_level;
    debug_level = debug;
    syntax_directive("f.conf", 7, (int)words.size(), argv.data());
    debug_level = saved;
    return read_file(trace);
}

TEST(Syntax, Declarations)
{
    // The table is program-wide and is not cleared between lines, so their order matters: the
    // first accepted sx_cn line fixes its syntax, and later ones are duplicates.
    EXPECT_EQ(declare({"sx_cn"}), "f.conf: line 7: missing name in \"attribute <name>+ <syntax>\" (ignored)\n");
    EXPECT_EQ(declare({"sx_cn"}, 0), "");
    EXPECT_EQ(declare({"sx_cn", "sx_commonname", "CIS"}), "");
    EXPECT_EQ(declare({"sx_photo", "jpeg"}),
              "f.conf: line 7: unknown syntax \"jpeg\" in attribute line (ignored)\n"
              "possible syntaxes are \"cis\", \"ces\", \"tel\", \"dn\", or \"bin\"\n");
    // The refused line stored nothing, so the lookup falls back to the default syntax.
    EXPECT_EQ(syntax_of("sx_photo"), SYNTAX_CIS);
    // The key matches regardless of case but the syntax differs, which is the traced kind of
    // duplicate. Repeating sx_cn with cis further down is the silent kind.
    EXPECT_EQ(declare({"SX_CN", "ces"}), "f.conf: line 7: duplicate attribute\n");
    EXPECT_EQ(declare({"SX_CN", "ces"}, 1), "");   // the duplicate trace is level 4
    EXPECT_EQ(declare({"sx_cn", "sx_fullname", "cis"}), "");
    EXPECT_EQ(syntax_of("sx_cn"), SYNTAX_CIS);
    EXPECT_EQ(syntax_of("SX_COMMONNAME"), SYNTAX_CIS);

    // An alias is found through the walk; the aliases of a dropped
    // declaration are not added.
    EXPECT_EQ(declare({"sx_phone", "sx_tel_alias", "telephone"}), "");
    EXPECT_EQ(declare({"sx_mail", "caseExactString"}), "");
    EXPECT_EQ(declare({"sx_owner", "dn"}), "");
    EXPECT_EQ(declare({"sx_jpeg", "sx_pic", "BIN"}), "");
    EXPECT_EQ(declare({"sx_mail", "sx_mail_alias", "ces"}), "");
    EXPECT_EQ(syntax_of("sx_tel_alias"), SYNTAX_TEL | SYNTAX_CIS);
    EXPECT_EQ(syntax_of("sx_mail"), SYNTAX_CES);
    EXPECT_EQ(syntax_of("sx_owner"), SYNTAX_DN | SYNTAX_CIS);
    EXPECT_EQ(syntax_of("sx_pic"), SYNTAX_BIN);
    // Had the alias been added it would yield the case-exact syntax of sx_mail; the default shows
    // that it went away with the dropped declaration.
    EXPECT_EQ(syntax_of("sx_mail_alias"), SYNTAX_CIS);
    EXPECT_EQ(syntax_of("sx_never_declared"), SYNTAX_CIS);
}

static std::string normalized(const char *text, int syntax)
{
    std::string s = text;
    normalize_value(s.data(), syntax);
    // Going through c_str() cuts the result at the new terminator. The string object keeps its old
    // size: "+1 555-12 34" has 12 characters, while the normalized text has 9.
    return s.c_str();
}

TEST(Syntax, Normalize)
{
    EXPECT_EQ(normalized("Smith", SYNTAX_CIS), "SMITH");
    EXPECT_EQ(normalized("+1 555-12 34", SYNTAX_TEL | SYNTAX_CIS), "+15551234");
    EXPECT_EQ(normalized("555 - 1234", SYNTAX_TEL | SYNTAX_CIS), "5551234");
    EXPECT_EQ(normalized("caf\xc3\xa9 x", SYNTAX_CIS), "CAF\xc3\xa9 X");
    EXPECT_EQ(normalized("Smith", SYNTAX_CES), "Smith");
    EXPECT_EQ(normalized("Smith", SYNTAX_BIN), "Smith");
    EXPECT_EQ(normalized("cn=A,  o=x", SYNTAX_DN | SYNTAX_CIS), "CN=A,O=X");
}

// Borrows the text instead of copying it, so the value must be neither normalized in place nor
// freed; compare_values and the array helpers make their own copies.
static BerValue value(const char *text)
{
    BerValue v;
    v.value_length = (unsigned)strlen(text);
    v.value_bytes = (char *)text;
    return v;
}

// The case-ignoring comparison returns a difference of bytes, so only its sign can be compared
// with the table.
static int sign(int n)
{
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

TEST(Syntax, Compare)
{
    // Flags 3 normalizes both sides, 1 only the first. The telephone pair is equal after
    // normalization, but with flags 0 '-' meets '1' at the fourth character and sorts below it.
    // The last row checks that bytes above 0x7F compare as unsigned.
    struct {
        const char *a, *b;
        int syntax, flags, result;
    } cases[] = {
        {"smith", "Smith", SYNTAX_CES, 3, 1},
        {"Smith", "smith", SYNTAX_CES, 3, -1},
        {"smith", "smith", SYNTAX_CES, 1, 0},
        {"smith", "Smith", SYNTAX_CIS, 3, 0},
        {"smith", "SMITHS", SYNTAX_CIS, 1, -1},
        {"abc", "abcd", SYNTAX_BIN, 3, 0},
        {"", "abcd", SYNTAX_BIN, 3, 0},
        {"abd", "abcd", SYNTAX_BIN, 3, 1},
        {"555-1234", "5551234", SYNTAX_TEL | SYNTAX_CIS, 3, 0},
        {"555-1234", "5551234", SYNTAX_TEL | SYNTAX_CIS, 0, -1},
        {"cn=A, o=X", "CN=a,O=x", SYNTAX_DN | SYNTAX_CIS, 3, 0},
        {"\xe9", "a", SYNTAX_CIS, 3, 1},
    };
    for (const auto &c : cases) {
        BerValue a = value(c.a), b = value(c.b);
        EXPECT_EQ(sign(compare_values(&a, &b, c.syntax, c.flags)), c.result) << c.a << " / " << c.b;
    }
}

TEST(Syntax, ValueArrays)
{
    BerValue x = value("Xy"), y = value("z"), empty = value("");
    BerValue *first[] = {&x, &empty, &y, nullptr};
    BerValue **values = nullptr;
    int capacity = 0;
    values_append(&values, first, 0, 1, &capacity);
    // The have argument counts values passed so far, not values stored, so it moves from 1 to 2
    // although this call stores nothing. The third call must close that gap, putting "z" at index
    // 1.
    values_append(&values, first + 1, 1, 1, &capacity);   // the empty value
    values_append(&values, first + 2, 2, 1, &capacity);
    ASSERT_NE(values, nullptr);
    EXPECT_STREQ(values[0]->value_bytes, "Xy");
    EXPECT_STREQ(values[1]->value_bytes, "z");
    EXPECT_EQ(values[2], nullptr);
    // The last call needs 2 + 1 + 1 pointers; the capacity went from 0 to 2 and then to 4.
    EXPECT_GE(capacity, 4);

    BerValue probe = value("XY");
    EXPECT_EQ(find_value(values, &probe, SYNTAX_CIS, 3), 0);
    // Normalization leaves case-exact values alone, so "Xy" and "XY" still differ with both flags
    // set.
    EXPECT_EQ(find_value(values, &probe, SYNTAX_CES, 3), 1);
    EXPECT_EQ(find_value(nullptr, &probe, SYNTAX_CIS, 3), 1);

    // Merging starts at the old terminator and skips the empty value, so the copies take slots 2
    // and 3.
    values_merge(&values, first);
    EXPECT_STREQ(values[2]->value_bytes, "Xy");
    EXPECT_STREQ(values[3]->value_bytes, "z");
    EXPECT_EQ(values[4], nullptr);
    ber_bvecfree(values);

    // A null array is a valid start; the merge allocates it.
    BerValue **merged = nullptr;
    values_merge(&merged, first);
    EXPECT_STREQ(merged[1]->value_bytes, "z");
    EXPECT_EQ(merged[2], nullptr);
    ber_bvecfree(merged);
}
