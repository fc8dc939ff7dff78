// Tokenizer and logical-line reader, as tables of inputs and results.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/test_helpers.h"

// Checks the tokenizer on strings in memory and the logical-line reader on temporary files, from
// tables of input and expected result. The helpers split and read_lines copy what they get into
// std::string vectors, because the raw pointers lead into buffers that go away or are reused. The
// reader's buffers are process-wide, so each file begins with config_reset_reader. The token limit
// ends the process and is therefore tested in a child.
typedef std::vector<std::string> Tokens;

static Tokens split(const std::string &text)
{
    // The tokenizer writes terminators and shifts characters inside the text, so it gets a
    // writable, NUL-terminated copy.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    // One slot more than the limit, for the null pointer stored behind the last token.
    char *tokens[CONFIG_MAX_TOKENS + 1];
    int count = -1;
    config_split_line(buffer.data(), &count, tokens);
    Tokens out;
    for (int i = 0; i < count; i++)
        out.push_back(tokens[i]);
    EXPECT_EQ(tokens[count], nullptr);
    return out;
}

TEST(ConfigTokenizer, QuotesAndBackslashes)
{
    // Quotes toggle in the middle of a token and vanish from it: x"a b"y is the single token "xa
    // by". A pair of quotes gives an empty token, whereas blank text gives none. A backslash
    // yields the next character literally, so c:\ldbm loses its backslash, and one at the very end
    // is dropped.
    struct Case {
        const char *text;
        Tokens tokens;
    } cases[] = {
        {"a b", {"a", "b"}},
        {" \t a \t b \t", {"a", "b"}},
        {"", {}},
        {" \t ", {}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"a b\"y z", {"xa by", "z"}},
        {"to\"\t\"x", {"to\tx"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"a\\ b c", {"a b", "c"}},
        {"a\\\"b", {"a\"b"}},
        {"\"a\\\"b c\"", {"a\"b c"}},
        {"\"a\\\\b\"", {"a\\b"}},
        {"c:\\ldbm", {"c:ldbm"}},
        {"c:\\\\ldbm", {"c:\\ldbm"}},
        {"ab\\", {"ab"}},
        {"\\", {""}},
        {"a\\\tb", {"a\tb"}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(split(c.text), c.tokens) << "text: " << c.text;
}

TEST(ConfigTokenizer, NextTokenContinuesAtCursor)
{
    // An array, not a pointer to a literal, because tokens are cut in place.
    char text[] = "one \"two three\" four";
    EXPECT_STREQ(config_next_token(text, " "), "one");
    EXPECT_STREQ(config_next_token(nullptr, " "), "two three");
    EXPECT_STREQ(config_next_token(nullptr, " "), "four");
    EXPECT_EQ(config_next_token(nullptr, " "), nullptr);
    // The call before met the end of the text and cleared the cursor, so further calls keep
    // returning null.
    EXPECT_EQ(config_next_token(nullptr, " "), nullptr);
}

static std::string words(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "w" + std::to_string(i) + " ";
    return s;
}

TEST(ConfigTokenizer, HundredTokensAndNoMore)
{
    // Exactly the limit is accepted; the check fires only when one more token has been found. The
    // trailing space left by words() adds none.
    EXPECT_EQ(split(words(CONFIG_MAX_TOKENS)).size(), (size_t)CONFIG_MAX_TOKENS);

    std::string dir = make_temp_dir();
    ChildRun run = run_child(dir, []() {
        split(words(CONFIG_MAX_TOKENS + 1));
        return std::string("returned");
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace, "Too many tokens (max 100)\n");
    // An empty report shows that the body never got past the split, as a normal return would have
    // reported "returned".
    EXPECT_EQ(run.report, "");
}

typedef std::vector<std::pair<int, std::string>> Lines;

// Every logical line of a file with the line number it reports.
static Lines read_lines(const std::string &text)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/lines.conf";
    write_file(path, text);
    FILE *file = fopen(path.c_str(), "r");
    ConfigReader reader;
    reader.file = file;
    // Has to come before the first read: it clears what an earlier file may have left in the
    // read-ahead and sets the number to -1, from which the first logical line is counted as 0.
    config_reset_reader(&reader);
    EXPECT_EQ(reader.line_number, -1);
    Lines out;
    // The returned line points into the shared line buffer, which the next call overwrites, so it
    // is stored as a string at once.
    for (char *line = config_read_line(file, &reader); line != nullptr;
         line = config_read_line(file, &reader))
        out.push_back({reader.line_number, line});
    fclose(file);
    return out;
}

TEST(ConfigReadLine, LogicalLines)
{
    // The longest piece one read delivers. The 600-character line therefore splits into 511 and
    // 89, and the rest counts as a line of its own unless it starts with white space, which joins
    // it as a continuation.
    std::string x511(511, 'x');
    struct Case {
        const char *name;
        std::string text;
        Lines lines;
    } cases[] = {
        {"plain", "a\nb\n", {{0, ""}, {1, "a"}, {2, "b"}}},
        {"no final line feed", "a\nb", {{0, ""}, {1, "a"}, {2, "b"}}},
        {"empty file", "", {}},
        {"continuation", "access to *\n  by * read\n\tby self write\nx\n",
         {{0, ""}, {3, "access to *  by * read\tby self write"}, {4, "x"}}},
        {"continuation after a comment", "# c\n  x\ny\n", {{0, ""}, {2, "# c  x"}, {3, "y"}}},
        {"indented at the top", "  x\ny\n", {{1, "  x"}, {2, "y"}}},
        {"indented after an empty line", "a\n\n  b\n", {{0, ""}, {1, "a"}, {3, "  b"}}},
        {"empty lines", "a\n\n\nb\n", {{0, ""}, {1, "a"}, {2, ""}, {3, ""}, {4, "b"}}},
        {"not joined to an include line", "include f\n  x\ny\n",
         {{0, ""}, {1, "include f"}, {2, "  x"}, {3, "y"}}},
        {"include prefix in any case", "a\nINCLUDES f\n  x\n",
         {{0, ""}, {1, "a"}, {2, "INCLUDES f"}, {3, "  x"}}},
        {"PathAttributs line", "pathattributs f\nPathObjectclass g\n  x\n",
         {{0, ""}, {1, "pathattributs f"}, {1, ""}, {2, "PathObjectclass g"}, {3, "  x"}}},
        {"carriage returns", "a\r\n  b\r\nc\r\n", {{0, ""}, {2, "a  b"}, {3, "c"}}},
        {"lone carriage return kept", "a\rb\n", {{0, ""}, {1, "a\rb"}}},
        {"600 characters", std::string(600, 'x') + "\n",
         {{0, ""}, {1, x511}, {2, std::string(89, 'x')}}},
        {"second piece as continuation", x511 + " " + std::string(88, 'y') + "\n",
         {{0, ""}, {2, x511 + " " + std::string(88, 'y')}}},
        {"carriage return at the piece boundary", std::string(510, 'x') + "\r\ny\n",
         {{0, ""}, {1, std::string(510, 'x')}, {2, "y"}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_lines(c.text), c.lines) << c.name;
}

TEST(ConfigReadLine, LongLogicalLineGrowsTheBuffer)
{
    std::string text = "first";
    std::string expected = "first";
    for (int i = 0; i < 50; i++) {
        // The leading space makes each piece a continuation, so the 50 pieces of 401 characters
        // gather into one logical line of 20055 and the buffer must grow repeatedly without losing
        // what it holds.
        std::string piece = " " + std::string(400, 'a' + i % 26);
        text += "\n" + piece;
        expected += piece;
    }
    text += "\nnext\n";
    Lines lines = read_lines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], std::make_pair(51, expected));
    EXPECT_EQ(lines[2], std::make_pair(52, std::string("next")));
}
