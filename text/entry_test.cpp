// Entries: str2entry on the examples and on hostile text, entry_to_text's
// exact output, random round trips through the text form, the attribute
// list operations and the small access-list helpers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "config/access.h"
#include "text/entry.h"

namespace {

// Builds entries from literal or random text, checks their fields and lists directly, and sends
// many of them through entry_to_text and str2entry again to see that nothing is lost. This helper
// parses a temporary copy that str2entry may cut up, so the tests also rely on the entry holding
// copies of its own. Text from entry_to_text sits in one shared buffer that the next call reuses,
// so it is compared or copied before then. Entries are released with entry_destroy.
Entry *parse_entry(const std::string &text)
{
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    return str2entry(buf.data());
}

// A null attribute gives an empty list, so a failed lookup shows up as a mismatch. The check
// inside wants a NUL after each value, one that value_length does not count.
std::vector<std::string> values_of(Attribute *a)
{
    std::vector<std::string> out;
    for (BerValue **v = a ? a->attr_values : nullptr; v && *v; v++) {
        EXPECT_EQ((*v)->value_bytes[(*v)->value_length], '\0');
        out.push_back(std::string((*v)->value_bytes, (*v)->value_length));
    }
    return out;
}

std::vector<std::string> types_of(Entry *e)
{
    std::vector<std::string> out;
    for (Attribute *a = e->attribute_list; a; a = a->attr_next)
        out.push_back(a->attr_type);
    return out;
}

// Inside the test macros a braced list with commas needs parentheses around it, because braces do
// not stop the preprocessor from splitting arguments.
typedef std::vector<std::string> Strings;

TEST(Str2Entry, Examples)
{
    Entry *e = parse_entry("7\ndn: o=x\ncn: a\ncn: b\n");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->entry_id, 7u);
    EXPECT_STREQ(e->dn_text, "o=x");
    EXPECT_EQ(types_of(e), Strings{"cn"});
    EXPECT_EQ(values_of(e->attribute_list), (Strings{"a", "b"}));
    // The parser does not set the cache fields, so they must still hold the zeros of the
    // allocation.
    EXPECT_EQ(e->cache_state, 0);
    EXPECT_EQ(e->ref_count, 0);
    EXPECT_EQ(e->lru_older, nullptr);
    EXPECT_EQ(e->lru_newer, nullptr);

    int length = 0;
    char *text = entry_to_text(e, &length, 1);
    EXPECT_EQ(std::string(text), "7\ndn: o=x\ncn: a\ncn: b\n");
    EXPECT_EQ(length, (int)strlen(text));
    entry_destroy(e);

    // runs of a type broken by another type keep adding after the old values
    e = parse_entry("dn: o=x\ncn: a\nsn: s\ncn: b\ncn: c\nsn: t\nCN: d\n");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->entry_id, 0u);
    EXPECT_EQ(types_of(e), (Strings{"cn", "sn"}));
    // Each return to cn starts with the hints at zero, and attr_merge then counts what is stored:
    // 1 value before b, 3 before d. Without that count the new value would be added as if the list
    // were empty.
    EXPECT_EQ(values_of(attr_lookup(e->attribute_list, "cn")), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(values_of(attr_lookup(e->attribute_list, "SN")), (Strings{"s", "t"}));
    entry_destroy(e);

    // One text with several oddities: the line without a colon is skipped, the second dn is
    // ignored, the empty cn value is not stored, and the blank line ends the entry, so "after"
    // never appears.
    e = parse_entry("3\nDN: o=first\nCn: A\ncn: b\nbad line\ndn: o=second\ncn:\nmail: m\n\ncn: after\n");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->dn_text, "o=first");
    EXPECT_EQ(types_of(e), (Strings{"cn", "mail"}));
    EXPECT_EQ(values_of(e->attribute_list), (Strings{"A", "b"}));
    entry_destroy(e);

    // None of these three reaches a dn line: the first has only an id and a cn, the second is
    // empty, and the third starts with a blank line that ends the reading.
    EXPECT_EQ(parse_entry("7\ncn: a\n"), nullptr);
    EXPECT_EQ(parse_entry(""), nullptr);
    EXPECT_EQ(parse_entry("\ndn: o=x\n"), nullptr);

    // continuation and base64 values as the reader gives them
    e = parse_entry("12\ndn: cn=a,\n o=x\ndescription:: AP+A\n");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->entry_id, 12u);
    EXPECT_STREQ(e->dn_text, "cn=a,o=x");
    // The base64 text AP+A stands for the bytes 00 ff 80. The explicit length 3 is needed because
    // a std::string built from the bare literal would stop at the leading NUL.
    EXPECT_EQ(values_of(e->attribute_list), Strings{std::string("\0\xff\x80", 3)});
    entry_destroy(e);
}

TEST(EntryToText, Base64AndFolding)
{
    Entry *e = parse_entry("4294967295\ndn: o=x\n");
    ASSERT_NE(e, nullptr);
    // A leading blank forces base64, marked by the double colon: the bytes 20 61 62 become IGFi.
    BerValue v1 = {3, (char *)" ab"};
    std::string long_value(100, 'z');
    BerValue v2 = {100, (char *)long_value.data()};
    BerValue *vals[] = {&v1, &v2, nullptr};
    attr_add_values(e, "Description", vals);
    int length = 0;
    char *text = entry_to_text(e, &length, 1);
    // "description: " takes 13 characters, so 65 of the value fill the first line to 78; the other
    // 35 go on a continuation line that starts with one blank. The type comes out in lower case
    // although it was added as "Description".
    std::string expected = "4294967295\ndn: o=x\ndescription:: IGFi\ndescription: " +
                           long_value.substr(0, 65) + "\n " + long_value.substr(65) + "\n";
    EXPECT_EQ(std::string(text, length), expected);
    text = entry_to_text(e, &length, 0);
    // Without the id the text is the same minus its first 11 characters, the ten digits and the
    // newline.
    EXPECT_EQ(std::string(text, length), expected.substr(11));
    entry_destroy(e);
}

std::string random_type(std::mt19937 &rng, int index)
{
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-;";
    // The first 52 characters of the table are the letters, so a type never starts with a digit,
    // '-' or ';'. With the suffix added below, lengths run from 3 to 102 for a one-digit index.
    std::string t(1, chars[rng() % 52]);
    int n = rng() % 100;
    for (int i = 0; i < n; i++)
        t += chars[rng() % (sizeof chars - 1)];
    return t + "x" + std::to_string(index);   // unique ignoring case, never "dn"
}

std::string random_value(std::mt19937 &rng)
{
    int pick = rng() % 10;
    // About six values in ten are under 200 bytes, three under 1000 and one under 6000, so the
    // output buffer has to grow by one 512-byte step at some times and by several at others.
    int n = pick < 6 ? rng() % 200 : pick < 9 ? rng() % 1000 : rng() % 6000;
    std::string v(n, '\0');
    // Half of the values are printable ASCII, from blank to '~'; the others use any byte, 0
    // included.
    int printable = rng() % 2;
    for (char &c : v)
        c = printable ? (char)(' ' + rng() % 95) : (char)(rng() % 256);
    return v;
}

// Random entries through entry_to_text and back: the same entry, and (under
// the sanitizer) no write past the shared buffer for any length or fold.
TEST(EntryToText, RandomRoundTrip)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 400; round++) {
        Entry *e = (Entry *)checked_calloc(1, sizeof *e);
        e->entry_id = rng();
        std::string dn = random_value(rng);
        // dn_text is a C string measured with strlen, so a NUL inside it would cut the name short
        // and spoil the comparison with dn.
        for (char &c : dn)
            if (c == '\0')
                c = 'n';
        if (dn.empty())
            dn = "o=x";
        e->dn_text = strdup(dn.c_str());
        std::vector<std::string> types;
        std::vector<Strings> values;
        int nattrs = rng() % 6;
        for (int i = 0; i < nattrs; i++) {
            types.push_back(random_type(rng, i));
            values.push_back({});
            int nvalues = 1 + rng() % 4;
            for (int k = 0; k < nvalues; k++) {
                std::string v = random_value(rng);
                BerValue bv = {(unsigned)v.size(), (char *)v.data()};
                BerValue *one[] = {&bv, nullptr};
                attr_add_values(e, types.back().c_str(), one);
                // attr_add_values does not store empty values, so the expected list leaves them
                // out too.
                if (!v.empty())
                    values.back().push_back(v);
            }
        }
        int length = 0;
        char *text = entry_to_text(e, &length, 1);
        // Values may hold 0 bytes, yet the text must not: a raw NUL would make strlen stop before
        // length.
        ASSERT_EQ((size_t)length, strlen(text));
        std::string copy(text, length);
        Entry *back = parse_entry(copy);
        ASSERT_NE(back, nullptr) << copy;
        EXPECT_EQ(back->entry_id, e->entry_id);
        EXPECT_EQ(std::string(back->dn_text), dn);
        Attribute *a = back->attribute_list;
        for (size_t i = 0; i < types.size(); i++) {
            if (values[i].empty())
                continue;   // an attribute left with no value is not written
            // The pointer moves on only for types that kept a value, so the list and the expected
            // types stay in step; this also checks that attributes keep the order in which they
            // were added.
            ASSERT_NE(a, nullptr);
            std::string lower = types[i];
            ascii_lower(lower.data());
            EXPECT_EQ(std::string(a->attr_type), lower);
            EXPECT_EQ(values_of(a), values[i]);
            a = a->attr_next;
        }
        // Nothing may follow the last expected attribute.
        EXPECT_EQ(a, nullptr);
        entry_destroy(back);
        entry_destroy(e);
    }
}

TEST(Str2Entry, HostileTextNeverCrashes)
{
    std::mt19937 rng(5);
    // The literal is split after \xff because a hex escape takes in all hex digits that follow,
    // and 0123 would become part of it.
    const char alphabet[] = "dn:cn=ab \n\t\r:=/\x01\x80\xff""0123QUJD";
    for (int round = 0; round < 5000; round++) {
        std::string text;
        int n = rng() % 400;
        for (int i = 0; i < n; i++)
            text += rng() % 3 ? alphabet[rng() % (sizeof alphabet - 1)] : (char)(1 + rng() % 255);
        // Random text rarely holds a dn line, and without one str2entry returns null, so about
        // half the rounds get one in front to reach the checks below.
        if (rng() % 2)
            text = "dn: o=x\n" + text;
        Entry *e = parse_entry(text);
        if (e) {
            int length;
            char *out = entry_to_text(e, &length, 1);
            std::string copy(out, length);
            Entry *again = parse_entry(copy);
            // Whatever was accepted once must be written in a form that parses again with the same
            // DN. The values are not compared here.
            ASSERT_NE(again, nullptr);
            EXPECT_STREQ(again->dn_text, e->dn_text);
            entry_destroy(again);
        }
        // Also reached with null when the text was refused, which entry_destroy accepts.
        entry_destroy(e);
    }
}

TEST(Str2Entry, ManyValuesOfOneType)
{
    std::string text = "dn: o=x\n";
    // All values form a single run, so attr_merge keeps its link, count and capacity from line to
    // line. Counting the stored values again for each line would make the work grow with the
    // square of this number. No time is measured, so such a change would show only as a slow test.
    const int count = 20000;
    for (int i = 0; i < count; i++)
        text += "member: " + std::to_string(i) + "\n";
    Entry *e = parse_entry(text);
    ASSERT_NE(e, nullptr);
    Strings v = values_of(e->attribute_list);
    ASSERT_EQ(v.size(), (size_t)count);
    EXPECT_EQ(v[count - 1], std::to_string(count - 1));
    entry_destroy(e);
}

TEST(Attributes, LookupAddRemove)
{
    Entry *e = parse_entry("dn: o=x\ncn: a\nsn: s\n");
    ASSERT_NE(e, nullptr);
    BerValue b = {1, (char *)"b"}, empty = {0, (char *)""};
    // The same array goes to an existing type and to a new one; both must gain b and drop the
    // empty value.
    BerValue *vals[] = {&b, &empty, nullptr};
    EXPECT_EQ(attr_add_values(e, "CN", vals), 0);
    EXPECT_EQ(attr_add_values(e, "Mail", vals), 0);
    EXPECT_EQ(types_of(e), (Strings{"cn", "sn", "mail"}));
    EXPECT_EQ(values_of(attr_lookup(e->attribute_list, "cN")), (Strings{"a", "b"}));
    // The whole type is compared, so a prefix finds nothing.
    EXPECT_EQ(attr_lookup(e->attribute_list, "c"), nullptr);

    EXPECT_EQ(attr_remove(&e->attribute_list, "telephone"), 1);
    EXPECT_EQ(types_of(e), (Strings{"cn", "sn", "mail"}));
    // The removals take a middle attribute, then the head, then the only one left, so the link
    // that gets rewritten is once a neighbour's and twice the entry's own.
    EXPECT_EQ(attr_remove(&e->attribute_list, "SN"), 0);
    EXPECT_EQ(types_of(e), (Strings{"cn", "mail"}));
    EXPECT_EQ(attr_remove(&e->attribute_list, "cn"), 0);
    EXPECT_EQ(attr_remove(&e->attribute_list, "mail"), 0);
    EXPECT_EQ(e->attribute_list, nullptr);
    entry_destroy(e);
    entry_destroy(nullptr);
}

TEST(SmallHelpers, SplitLowerAndAppend)
{
    // A writable array and not a literal, because the split puts a NUL over the first '='. The
    // second '=' stays in the rest.
    char word[] = "dn=a=b";
    char *first, *rest;
    split_at_char(word, '=', &first, &rest);
    EXPECT_STREQ(first, "dn");
    EXPECT_STREQ(rest, "a=b");
    char plain[] = "self";
    split_at_char(plain, '=', &first, &rest);
    EXPECT_STREQ(first, "self");
    EXPECT_EQ(rest, nullptr);

    char text[] = "CommonName\xc9Z";
    EXPECT_STREQ(ascii_lower(text), "commonname\xc9z");

    // Appending links these very objects and copies nothing. It does not touch the next field of
    // the added node, so that must be null beforehand, as the zeroing here ensures.
    AccessClause c1 = {}, c2 = {}, c3 = {};
    AccessClause *clauses = nullptr;
    access_clause_append(&clauses, &c1);
    access_clause_append(&clauses, &c2);
    access_clause_append(&clauses, &c3);
    EXPECT_EQ(clauses, &c1);
    EXPECT_EQ(c1.next, &c2);
    EXPECT_EQ(c2.next, &c3);
    AccessRule r1 = {}, r2 = {};
    AccessRule *rules = nullptr;
    access_rule_append(&rules, &r1);
    access_rule_append(&rules, &r2);
    EXPECT_EQ(rules, &r1);
    EXPECT_EQ(r1.next, &r2);
}

}  // namespace
