// Filter text parser: trees of the filter texts, failures, the text being
// left as it was, the nesting bound, and the debugging traces.
#include "config/filter.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "config/test_helpers.h"

namespace {

// Keeps a null text apart from an empty one: null gives "null" and "" gives "<>", which is how the
// trees tell a missing final piece from an empty initial one.
std::string piece(const char *s)
{
    return s ? "<" + std::string(s) + ">" : "null";
}

// A compact text of a tree, with every text in angle brackets so that
// spaces and empty texts show.
std::string render(const Filter *f)
{
    // Lists are rendered by recursion in sibling order, so a wrong order or a lost sub-filter
    // changes the text compared.
    std::string out;
    switch (f->choice) {
    case FILTER_AND:
    case FILTER_OR:
    case FILTER_NOT:
        out = f->choice == FILTER_AND ? "AND{" : f->choice == FILTER_OR ? "OR{" : "NOT{";
        for (const Filter *sub = f->operands.list; sub; sub = sub->next)
            out += render(sub);
        return out + "}";
    case FILTER_PRESENT:
        return "PRES" + piece(f->operands.type);
    case FILTER_SUBSTRINGS:
        out = "SUB" + piece(f->operands.sub.sub_type) + piece(f->operands.sub.sub_initial) + "[";
        if (f->operands.sub.sub_any)
            for (char **p = f->operands.sub.sub_any; *p; p++)
                out += piece(*p);
        return out + "]" + piece(f->operands.sub.sub_final);
    // The remaining kinds share the type and value layout; a choice outside the known codes shows
    // as "?".
    default: {
        const Ava &ava = f->operands.ava;
        out = f->choice == FILTER_EQUALITY ? "EQ" : f->choice == FILTER_GE ? "GE"
            : f->choice == FILTER_LE ? "LE" : f->choice == FILTER_APPROX ? "APPROX" : "?";
        out += piece(ava.ava_type) + piece(ava.ava_value.value_bytes);
        // A length that disagrees with the bytes adds a mark that no expected tree contains, so
        // every case with a value also checks value_length.
        if (ava.ava_value.value_length != strlen(ava.ava_value.value_bytes))
            out += "!length";
        return out;
    }
    }
}

struct FilterCase {
    const char *text;
    const char *tree;   // null: the parse fails
};

// Each case runs on its own writable copy, since the parser cuts the text while it works, and the
// copy is compared with the original for failed parses as well as successful ones.
TEST(Str2Filter, Trees)
{
    const FilterCase cases[] = {
        {"(cn=Babs)", "EQ<cn><Babs>"},
        {"cn=Babs", "EQ<cn><Babs>"},
        {"(cn=*)", "PRES<cn>"},
        {"(cn=*a)", "SUB<cn><>[]<a>"},
        {"(cn=a*b*c)", "SUB<cn><a>[<b>]<c>"},
        {"(cn=a**)", "SUB<cn><a>[<>]null"},
        {"(cn=a*)", "SUB<cn><a>[]null"},
        {"(cn=**b)", "SUB<cn><>[<>]<b>"},
        {"(age>=21)", "GE<age><21>"},
        {"(age<=21)", "LE<age><21>"},
        {"(sn~=smith)", "APPROX<sn><smith>"},
        {"(age>=2*)", "GE<age><2*>"},
        {"(&)", "AND{}"},
        {"(&(a=1)(b=2))", "AND{EQ<a><1>EQ<b><2>}"},
        {"(| (a=1)\t(b=*) )", "OR{EQ<a><1>PRES<b>}"},
        {"(!(a=1)(b=2))", "NOT{EQ<a><1>EQ<b><2>}"},
        {"(&(|(a=1)(b=2))(!(c=x*)))", "AND{OR{EQ<a><1>EQ<b><2>}NOT{SUB<c><x>[]null}}"},
        {"(cn = x)", "EQ<cn >< x>"},
        {"(cn=a\\)b)", "EQ<cn><a\\)b>"},
        {"(a=1)junk", "EQ<a><1>"},
        {"(a=b=c)", "EQ<a><b=c>"},
        {"(=x)", "EQ<><x>"},
        {"=x", "EQ<><x>"},
        {"(&(a=1)b=2)", nullptr},
        {"(&(a=1)(b))", nullptr},
        {"(cn)", nullptr},
        {"cn", nullptr},
        {"(cn=x", nullptr},
        {"(&(a=1)", nullptr},
        {"()", nullptr},
        {"(", nullptr},
        {"", nullptr},
    };
    for (const FilterCase &c : cases) {
        std::string text = c.text;
        Filter *f = str2filter(text.data());
        EXPECT_EQ(text, c.text) << "text changed";
        if (c.tree == nullptr) {
            // The message, with its render call, is evaluated only when the expectation fails, so
            // render never gets a null filter here.
            EXPECT_EQ(f, nullptr) << c.text << " gave " << render(f);
        } else {
            // This must be an ASSERT: it leaves the test on null, before render would read through
            // the pointer.
            ASSERT_NE(f, nullptr) << c.text;
            EXPECT_EQ(render(f), c.tree) << c.text;
        }
        filter_free(f);
    }
    EXPECT_EQ(str2filter(nullptr), nullptr);
}

TEST(Str2Filter, CloseParen)
{
    // The parenthesis at index 5 is escaped and skipped, the one at 7 closes the inner group, and
    // the one at 9 brings the depth back to zero.
    char text[] = "(a(b\\)c)d)e";
    EXPECT_EQ(filter_close_paren(text), text + 9);
    char plain[] = "abc";
    EXPECT_EQ(filter_close_paren(plain), plain);
    char open[] = "((a)";
    EXPECT_EQ(filter_close_paren(open), nullptr);
}

// Wraps one item in the given number of NOT filters: nested(2) is "(!(!(a=1)))", which is three
// levels of parentheses.
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; i++)
        text += "(!";
    text += "(a=1)";
    for (int i = 0; i < depth; i++)
        text += ")";
    return text;
}

TEST(Str2Filter, NestingIsBounded)
{
    // The innermost item adds a level of its own, so 255 wrappers reach exactly the 256 levels
    // accepted, and one wrapper more is refused.
    std::string ok = nested(FILTER_MAX_DEPTH - 1);
    Filter *f = str2filter(ok.data());
    ASSERT_NE(f, nullptr);
    filter_free(f);

    std::string deep = nested(FILTER_MAX_DEPTH);
    EXPECT_EQ(str2filter(deep.data()), nullptr);
    std::string hostile = nested(10000);
    EXPECT_EQ(str2filter(hostile.data()), nullptr);
    // The refusal happens deep inside the recursion, so this checks that each level put its cut
    // bytes back while returning null.
    EXPECT_EQ(hostile, nested(10000));
}

// Bit 32 traces every step of the parse; freeing a node of no known kind is
// traced under any of the low 16 bits.
TEST(Str2Filter, TracesWhenDebugging)
{
    // Traces are compared byte for byte, including the "put_filter" prefix of the NOT and OR
    // lines, so rewording a trace in the parser means changing these texts. The last case sets the
    // low 16 bits except 32 and expects silence.
    const struct {
        const char *text;
        int debug;
        const char *trace;
    } cases[] = {
        {"(&(a=1)(b=x*))", 32,
         "str2filter \"(&(a=1)(b=x*))\"\nstr2filter: AND\nstr2list \"(a=1)(b=x*)\"\n"
         "str2filter \"(a=1)\"\nstr2filter: simple\nstr2simple \"a=1\"\n"
         "str2filter \"(b=x*)\"\nstr2filter: simple\nstr2simple \"b=x*\"\nstr2subvals \"x*\"\n"},
        {"(!(a=1))", 32,
         "str2filter \"(!(a=1))\"\nput_filter: NOT\nstr2list \"(a=1)\"\n"
         "str2filter \"(a=1)\"\nstr2filter: simple\nstr2simple \"a=1\"\n"},
        {"(|)", 32, "str2filter \"(|)\"\nput_filter: OR\nstr2list \"\"\n"},
        {"a=1", 32, "str2filter \"a=1\"\nstr2filter: default\nstr2simple \"a=1\"\n"},
        {"(&(a=1)(b=x*))", 0xffff & ~32, ""},
    };
    int saved = debug_level;
    for (const auto &c : cases) {
        std::string path = trace_to_temp_file();
        std::string text = c.text;
        debug_level = c.debug;
        Filter *f = str2filter(text.data());
        // The level is put back before the checks and the freeing, so the file holds only what the
        // parse itself wrote.
        debug_level = saved;
        EXPECT_NE(f, nullptr) << c.text;
        filter_free(f);
        EXPECT_EQ(read_file(path), c.trace) << c.text << " at " << c.debug;
    }

    // The values 1 and 0x8000 are the two ends of the low 16 bits, and 0x10000 is the first bit
    // beyond them, which must trace nothing.
    for (int debug : {1, 0x8000, 0x10000}) {
        std::string path = trace_to_temp_file();
        // The node is built by hand because the parser never produces an unknown choice.
        // filter_free still releases the record after its default branch, so the test must not
        // free it again.
        Filter *odd = (Filter *)checked_calloc(1, sizeof(Filter));
        odd->choice = 99;
        debug_level = debug;
        filter_free(odd);
        debug_level = saved;
        EXPECT_EQ(read_file(path), debug & 0xffff ? "unknown filter type 99\n" : "") << debug;
    }
}

}  // namespace
