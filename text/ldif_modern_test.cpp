// The stream of -r: what it gives for each rule of today's LDIF, the file
// values it reads and those it refuses, its line map, its rewind and its
// descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "text/ldif.h"
#include "text/ldif_modern.h"

namespace {

// mkdtemp writes the final name over the X's of its argument, so tmpl is a local array and not a
// string literal; the name is copied into the returned string before the array goes away.
std::string make_dir()
{
    char tmpl[] = "/tmp/ldif_modern_test.XXXXXX";
    char *dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    return dir != nullptr ? dir : "/tmp";
}

// Mode "wb" and the explicit size keep zero bytes and CR LF as given, which bin.dat and the CRLF
// cases need. A failed ASSERT_NE returns from this helper only; the calling test goes on.
void put_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// Every "DIR" of text replaced by dir.
std::string with_dir(std::string text, const std::string &dir)
{
    for (size_t p = text.find("DIR"); p != std::string::npos; p = text.find("DIR", p + dir.size()))
        text.replace(p, 3, dir);
    return text;
}

std::string read_stream(FILE *stream)
{
    std::string out;
    char buffer[300];
    size_t n;
    // Appending exactly n bytes keeps zero bytes in the result. fread gives 0 at the end and also
    // on an error, so a read error shows here only as short output.
    while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0)
        out.append(buffer, n);
    return out;
}

// What the stream gives for `modern`, written as dir/in.ldif.
std::string filtered(const std::string &dir, const std::string &modern, int flags = 0)
{
    std::string path = dir + "/in.ldif";
    // Each call overwrites the same in.ldif, so the expected messages can all name that one file.
    put_file(path, modern);
    FILE *in = fopen(path.c_str(), "r");
    // ASSERT_NE works only in functions that return void, hence the EXPECT with a return by hand.
    EXPECT_NE(in, nullptr);
    if (in == nullptr)
        return "";
    // With LDIF_MODERN_OWN_INPUT the fclose of the stream closes in as well; a second fclose of in
    // would be an error.
    FILE *stream = ldif_modern_open(in, path.c_str(), flags | LDIF_MODERN_OWN_INPUT);
    std::string out = read_stream(stream);
    fclose(stream);
    return out;
}

typedef struct PlainCase {
    const char *name;
    const char *modern;
    const char *plain;
} PlainCase;

// DIR stands for the input's directory, which holds t.txt ("hello world"),
// nl.txt ("hello\n"), bin.dat (00 01 ff), "a b.txt" ("spaced"), empty.txt,
// and in/t.txt, a link to t.txt inside the directory.
const PlainCase PLAIN_CASES[] = {
    {"version alone in its record", "version: 1\n\ndn: o=x\ncn: a\n", "\ndn: o=x\ncn: a\n"},
    {"version first in the first record", "version: 1\ndn: o=x\n", "dn: o=x\n"},
    {"version after comments and a blank line", "# h: 1\n#h2\n\nversion: 1\n# e\ndn: o=x\n",
     "\ndn: o=x\n"},
    {"version in other letters, with spaces, in CRLF", "Version:   1  \r\ndn: o=x\r\n",
     "dn: o=x\r\n"},
    {"folded version line", "version:\n  1\ndn: o=x\n", "dn: o=x\n"},
    {"comment with continuations inside a record",
     "dn: o=x\n# modified: 2024\n  by: me\n\tand more\ncn: a\n", "dn: o=x\ncn: a\n"},
    {"comments between records and at the end", "dn: o=x\n\n# c\n\ndn: cn=a,o=x\n# end",
     "dn: o=x\n\n\ndn: cn=a,o=x\n"},
    {"a comment does not end a folded line early", "cn: a\n b\n# c\n d\nsn: s\n",
     "cn: a\n b\nsn: s\n"},
    {"plain lines byte for byte", "dn: o=x\r\ndescription: ab\r\n cd\r\n\r\n\r\ncn:  x \n",
     "dn: o=x\r\ndescription: ab\r\n cd\r\n\r\n\r\ncn:  x \n"},
    {"changetype add", "dn: o=x\nchangetype: add\ncn: a\n", "dn: o=x\ncn: a\n"},
    {"changetype add after a comment, other letters", "dn: o=x\n# c\nChangeType:  Add \ncn: a\n",
     "dn: o=x\ncn: a\n"},
    {"changetype add of a folded dn", "dn: cn=a,\n o=x\nchangetype: add\ncn: a\n",
     "dn: cn=a,\n o=x\ncn: a\n"},
    {"changetype further down is an attribute", "dn: o=x\ncn: a\nchangetype: modify\n",
     "dn: o=x\ncn: a\nchangetype: modify\n"},
    {"version further down is an attribute", "dn: o=x\n\nversion: 2\n", "dn: o=x\n\nversion: 2\n"},
    {"# inside a value", "dn: o=x\ndescription: # not a comment\n",
     "dn: o=x\ndescription: # not a comment\n"},
    {"text file value", "dn: o=x\ndescription:< file://DIR/t.txt\n",
     "dn: o=x\ndescription: hello world\n"},
    {"file value with a line end: base64", "dn: o=x\ndescription:<file://DIR/nl.txt\r\n",
     "dn: o=x\ndescription:: aGVsbG8K\n"},
    {"binary file value", "dn: o=x\nphoto;binary:< file://DIR/bin.dat\ncn: a\n",
     "dn: o=x\nphoto;binary:: AAH/\ncn: a\n"},
    {"localhost and an escaped space", "dn: o=x\ncn:< file://LOCALHOST/DIR/a%20b.txt\n",
     "dn: o=x\ncn: spaced\n"},
    {"folded URL", "dn: o=x\ncn:< file://DIR/\n t.txt\n", "dn: o=x\ncn: hello world\n"},
    {"< on the continuation of a colon", "dn: o=x\ncn:\n < file://DIR/t.txt\ncn:\n a\n",
     "dn: o=x\ncn: hello world\ncn:\n a\n"},
    {"link inside the directory", "dn: o=x\ncn:< file://DIR/in/t.txt\n",
     "dn: o=x\ncn: hello world\n"},
    {"empty file", "dn: o=x\ncn:< file://DIR/empty.txt\n", "dn: o=x\ncn: \n"},
    {"all at once",
     "# export\nversion: 1\n\n# 1\ndn: o=x\nchangetype: add\n# c\nphoto:< file://DIR/bin.dat\n\n",
     "\ndn: o=x\nphoto:: AAH/\n\n"},
};

// The framework makes a new fixture object for each test, so each test has its own directory and
// may add or change files in it without disturbing another.
class ModernTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_dir();
        put_file(dir + "/t.txt", "hello world");
        put_file(dir + "/nl.txt", "hello\n");
        // The length is given because a string built from the bare literal would end at its first
        // byte, a zero. The three bytes 00 01 ff split into the 6-bit values 0, 0, 7 and 63, which
        // is the "AAH/" of the expected lines, with no padding.
        put_file(dir + "/bin.dat", std::string("\x00\x01\xff", 3));
        put_file(dir + "/a b.txt", "spaced");
        put_file(dir + "/empty.txt", "");
        mkdir((dir + "/in").c_str(), 0755);
        // A relative link target is resolved from the directory of the link, here dir/in, so
        // "../t.txt" leads back to dir/t.txt and stays below the input's directory.
        ASSERT_EQ(symlink("../t.txt", (dir + "/in/t.txt").c_str()), 0);
    }
    // remove_all deletes a symbolic link itself and not what it points to, so the link to
    // /etc/hostname that one test makes does no harm here.
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
};

TEST_F(ModernTest, GivesThePlainLdifEachRuleStandsFor)
{
    for (const PlainCase &c : PLAIN_CASES)
        EXPECT_EQ(filtered(dir, with_dir(c.modern, dir)), with_dir(c.plain, dir)) << c.name;
}

TEST_F(ModernTest, FileValuesReadBackAsTheirBytes)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string binary(300, '\0');
    for (char &c : binary)
        c = (char)(random() & 0xff);
    std::string text(300, 'x');
    // A '<' at the start of the value must not be taken for the mark of a URL when the plain line
    // is read back, and the space at the end must survive, since parse_line drops spaces only
    // before the value.
    text[0] = '<';
    text[150] = ' ';
    text.back() = ' ';
    int n = 0;
    for (const std::string &bytes : {binary, text}) {
        // Each value gets a file name of its own: a name used again with other bytes could be
        // refused as a file that changed during the load.
        std::string name = "/v" + std::to_string(n++);
        put_file(dir + name, bytes);
        std::string plain = filtered(dir, "dn: o=x\ncn:< file://" + dir + name + "\n");
        // The reader works inside this buffer and hands out pointers into it, so plain must stay
        // alive and unchanged until the last check. The first call below steps over the dn line,
        // the second gives the line under test.
        char *cursor = plain.data();
        ASSERT_NE(next_ldif_line(&cursor), nullptr);
        char *line = next_ldif_line(&cursor);
        ASSERT_NE(line, nullptr);
        char *type, *value;
        int length;
        ASSERT_EQ(parse_line(line, &type, &value, &length), 0);
        EXPECT_STREQ(type, "cn");
        // The comparison goes by length, as the binary value may hold zero bytes.
        EXPECT_EQ(std::string(value, (size_t)length), bytes);
    }
}

typedef struct Refusal {
    const char *name;
    const char *modern;
    const char *message;   // regular expression of the reason line
} Refusal;

const Refusal REFUSALS[] = {
    {"version 2", "# c\n\nversion: 2\ndn: o=x\n", "in.ldif:3: LDIF version \"2\" is not supported"},
    {"modify", "dn: o=x\ncn: a\n\ndn: o=y\nchangetype: modify\nreplace: cn\ncn: b\n-\n",
     "in.ldif:4: a change record \\(changetype: modify\\): a bulk load cannot apply changes"},
    {"delete", "dn: o=x\n# c\nchangetype: delete\n", "in.ldif:1: a change record \\(changetype: delete"},
    {"modrdn", "dn: o=x\nchangetype: modrdn\nnewrdn: o=y\n", "in.ldif:1: .*changetype: modrdn"},
    {"moddn", "dn: o=x\nchangetype: moddn\n", "in.ldif:1: .*changetype: moddn"},
    {"controls", "dn: o=x\ncontrol: 1.2.840.113556.1.4.805 true\nchangetype: add\n",
     "in.ldif:1: a change record with controls"},
    {"http URL", "dn: o=x\ncn:< http://example.org/a\n",
     "in.ldif:2: the value of \"cn\" cannot be read from \"http://example.org/a\": only file://"},
    {"other host", "dn: o=x\ncn:< file://example.org/DIR/t.txt\n", "in.ldif:2: .*another host"},
    {"outside", "dn: o=x\ncn:< file:///etc/hostname\n", "in.ldif:2: .*not below the input file's"},
    {"dot dot", "dn: o=x\ncn:< file://DIR/in/../../x/t.txt\n", "in.ldif:2: .*leads out of"},
    {"link out", "dn: o=x\ncn:< file://DIR/out\n", "in.ldif:2: .*leads out of"},
    {"missing", "dn: o=x\n\ndn: cn=a,o=x\ncn:< file://DIR/none\n",
     "in.ldif:4: .*\"file://DIR/none\": No such file or directory"},
    {"FIFO", "dn: o=x\ncn:< file://DIR/fifo\n", "in.ldif:2: .*not a regular file"},
    {"directory", "dn: o=x\ncn:< file://DIR/in\n", "in.ldif:2: .*not a regular file"},
    {"the directory itself", "dn: o=x\ncn:< file://DIR/\n", "in.ldif:2: .*directory itself"},
    {"bad escape", "dn: o=x\ncn:< file://DIR/a%2\n", "in.ldif:2: .*two hexadecimal digits"},
    {"escaped zero byte", "dn: o=x\ncn:< file://DIR/a%00b\n", "in.ldif:2: .*%00"},
};

TEST_F(ModernTest, RefusesWhatPlainLdifCannotSayWithFileAndLine)
{
    ASSERT_EQ(symlink("/etc/hostname", (dir + "/out").c_str()), 0);
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of giving the expected message.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    for (const Refusal &r : REFUSALS) {
        SCOPED_TRACE(r.name);
        std::string modern = with_dir(r.modern, dir);
        // A refusal ends the process, so each case runs in a child whose exit code and standard
        // error are checked. The pattern need only match part of the output, which lets the table
        // give just the start of a message.
        EXPECT_EXIT(filtered(dir, modern), ::testing::ExitedWithCode(1),
                    "dbforge: " + dir + "/" + with_dir(r.message, dir));
    }
}

TEST_F(ModernTest, StandardInputHasNoDirectoryForFileValues)
{
    put_file(dir + "/in.ldif", with_dir("dn: o=x\ncn:< file://DIR/t.txt\n", dir));
    FILE *in = fopen((dir + "/in.ldif").c_str(), "r");
    ASSERT_NE(in, nullptr);
    // The stream is opened inside the checked statement and so exists only in the child; the
    // parent has only in to close. The value named here is readable when the input has a real
    // path, so the "-" alone causes the refusal.
    EXPECT_EXIT(read_stream(ldif_modern_open(in, "-", 0)), ::testing::ExitedWithCode(1),
                "dbforge: -:2: .*standard input has no directory");
    fclose(in);
}

TEST_F(ModernTest, AFileValueThatChangesDuringTheLoadIsRefused)
{
    put_file(dir + "/v.txt", "one");
    std::string modern = "dn: o=x\ncn:< file://" + dir + "/v.txt\n";
    // This first read has to happen in the test process itself: what is remembered about the file
    // outlives the closed stream and is inherited by the child below. "one" and "three" differ in
    // length as well as in content.
    EXPECT_EQ(filtered(dir, modern), "dn: o=x\ncn: one\n");
    put_file(dir + "/v.txt", "three");
    EXPECT_EXIT(filtered(dir, modern), ::testing::ExitedWithCode(1),
                "in.ldif:2: .*the file changed during the load");
}

TEST_F(ModernTest, MapsPlainLinesBackToTheFile)
{
    put_file(dir + "/long.dat", std::string(200, '\x02'));   // base64 on 5 lines
    std::string path = dir + "/in.ldif";
    put_file(path, "# c\nversion: 1\n\n# e\ndn: o=x\nchangetype: add\ncn: a\n b\nphoto:< file://" +
                       dir + "/long.dat\nsn: s\n");
    FILE *in = fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    FILE *stream = ldif_modern_open(in, path.c_str(), LDIF_MODERN_LINE_MAP | LDIF_MODERN_OWN_INPUT);
    std::string plain = read_stream(stream);
    // plain: blank(3) dn(5) cn(7) " b"(8) photo x4(9) sn(10)
    ASSERT_EQ(std::count(plain.begin(), plain.end(), '\n'), 9) << plain;
    const int want[] = {3, 5, 7, 8, 9, 9, 9, 9, 10};
    for (int out = 1; out <= 9; out++)
        EXPECT_EQ(ldif_modern_source_line(stream, out), want[out - 1]) << out;
    // Standard input is not such a stream here, so the number comes back unchanged.
    EXPECT_EQ(ldif_modern_source_line(stdin, 4), 4);
    fclose(stream);
}

TEST_F(ModernTest, RewindsAndKeepsTheDescriptorOfTheFile)
{
    std::string path = dir + "/in.ldif";
    put_file(path, "version: 1\n\n# c\ndn: o=x\n");
    FILE *in = fopen(path.c_str(), "r");
    ASSERT_NE(in, nullptr);
    FILE *stream = ldif_modern_open(in, path.c_str(), 0);
    EXPECT_EQ(fileno(stream), fileno(in));
    EXPECT_EQ(read_stream(stream), "\ndn: o=x\n");
    // The rewind has to reset the filter's state along with the file position: a filter that still
    // believed itself past the first record would pass "version: 1" on as an attribute.
    rewind(stream);
    EXPECT_EQ(read_stream(stream), "\ndn: o=x\n");
    fclose(stream);
    // the file stays open when the stream does not own it
    EXPECT_NE(fcntl(fileno(in), F_GETFD), -1);
    fclose(in);
}

}  // namespace
