// Object class directives: lists built from token lines, a definition over
// continuation lines of a configuration file, and the refused lines.
#include "config/objectclass.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "support/files_test_util.h"
#include "support/trace.h"

namespace {

// Feeds object class directives to the parser either as ready token arrays (parse_tokens) or as
// file text through config_read_file, then inspects the process-wide list object_classes. The
// fixture gives each test a temporary directory, a trace file in it and a null list head, and
// render flattens a stored definition into one string for comparison. Refused lines end the
// process, so they run in a child and are judged by exit status and by the trace file, which must
// hold the message followed by this usage text.
const char USAGE[] =
    "<oc clause> ::= objectclass <ocname>\n"
    "                [ requires <attrlist> ]\n"
    "                [ allows <attrlist> ]\n";

class ObjectClassTest : public ::testing::Test {
protected:
    std::string dir;
    std::string trace_path;

    void SetUp() override
    {
        dir = make_temp_dir();
        trace_path = dir + "/t.trc";
        trace_init(trace_path.c_str());
        object_classes = nullptr;
    }
    void TearDown() override
    {
        std::string rm = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    std::string trace_text()
    {
        std::ifstream in(trace_path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Hands over strdup copies, so the tokens are writable and outlive both words and the pointer
// array. The count leaves out the closing null pointer. The fixed name and number 3 are the prefix
// expected in BadLinesExit.
void parse_tokens(std::vector<std::string> words)
{
    std::vector<char *> tokens;
    for (std::string &w : words)
        tokens.push_back(strdup(w.c_str()));
    tokens.push_back(nullptr);
    objectclass_parse(nullptr, "test.conf", 3, (int)words.size(), tokens.data());
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

// Keeps a null array ("-") apart from an allocated but empty one ("[]"), so the expected strings
// pin which of the two the parser stores.
std::string list(StrArray a)
{
    if (a == nullptr)
        return "-";
    std::string out = "[";
    for (char **p = a; *p; p++)
        out += (p == a ? "" : ",") + std::string(*p);
    return out + "]";
}

std::string render(const ObjectClass *oc)
{
    return std::string(oc->name) + " " + list(oc->required) + " " + list(oc->allowed);
}

TEST_F(ObjectClassTest, Definitions)
{
    // A trailing comma makes the next token a list member even when it is a keyword, so "a,
    // requires" gives [a,requires]. The row written token by token has an empty token after "a,",
    // which split cannot produce; it uses up the continuation, and "allows" is a keyword again.
    const struct {
        std::vector<std::string> tokens;
        const char *definition;
    } cases[] = {
        {split("objectclass person requires objectclass, cn allows description"),
         "person [objectclass,cn] [description]"},
        {split("objectclass p requires sn,cn"), "p [sn,cn] -"},
        {split("objectclass p requires sn, cn,mail, x allows *"), "p [sn,cn,mail,x] [*]"},
        {split("objectclass p"), "p - -"},
        {split("objectclass p requires a requires b allows c allows d"), "p [a,b] [c,d]"},
        {split("objectclass p requires a, requires"), "p [a,requires] -"},
        {split("objectclass p requires"), "p - -"},
        {split("objectclass p requires a,"), "p [a] -"},
        {split("OBJECTCLASS P REQUIRES a ALLOWS b"), "P [a] [b]"},
        {{"objectclass", "p", "requires", "a,", "", "allows", "b"}, "p [a] [b]"},
    };
    for (const auto &c : cases) {
        // Without this reset a row would be appended behind the previous one, and the head would
        // still show the first row.
        object_classes = nullptr;
        parse_tokens(c.tokens);
        ASSERT_NE(object_classes, nullptr);
        EXPECT_EQ(render(object_classes), c.definition);
        EXPECT_EQ(object_classes->next, nullptr);
    }
}

TEST_F(ObjectClassTest, DefinitionsAppendInOrder)
{
    parse_tokens(split("objectclass a"));
    parse_tokens(split("objectclass b"));
    ObjectClass added = {};
    added.name = (char *)"x";
    // The next definition must land behind this foreign node. A parser that remembered b as its
    // tail would overwrite b's link and lose x, giving "abc".
    object_classes->next->next = &added;   // linked by someone else
    parse_tokens(split("objectclass c"));
    std::string names;
    for (ObjectClass *oc = object_classes; oc; oc = oc->next)
        names += oc->name;
    EXPECT_EQ(names, "abxc");

    // With the head cleared, the next definition has to become the head itself; a remembered tail
    // would hang it on the abandoned list.
    object_classes = nullptr;
    parse_tokens(split("objectclass d"));
    EXPECT_STREQ(object_classes->name, "d");
    EXPECT_EQ(object_classes->next, nullptr);
}

TEST_F(ObjectClassTest, ContinuationLinesOfTheFile)
{
    std::string conf = dir + "/oc.conf";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the reader opens the file.
    std::ofstream(conf) << "objectclass person\r\n"
                           "\trequires objectclass,\r\n"
                           "\t\tcn\r\n"
                           "\tallows description\r\n";
    Backend *current = nullptr;
    config_read_file(conf.c_str(), &current);
    ASSERT_NE(object_classes, nullptr);
    EXPECT_EQ(render(object_classes), "person [objectclass,cn] [description]");
}

TEST_F(ObjectClassTest, BadLinesExit)
{
    const struct {
        std::vector<std::string> tokens;
        const char *message;
    } cases[] = {
        {split("objectclass p requires a cn"), "test.conf: line 3: expecting \"requires\" or \"allows\" got \"cn\"\n"},
        {split("objectclass p foo"), "test.conf: line 3: expecting \"requires\" or \"allows\" got \"foo\"\n"},
        {split("objectclass"), ""},
    };
    for (const auto &c : cases) {
        // The exit happens in a child process, and the empty pattern accepts whatever it prints to
        // stderr; the message is checked through the trace file, which the parent can read
        // afterwards.
        EXPECT_EXIT(parse_tokens(c.tokens), ::testing::ExitedWithCode(1), "");
        EXPECT_EQ(trace_text(), std::string(c.message) + USAGE);
        trace_init(trace_path.c_str());
    }
}

}  // namespace
