// LDIF reader and writer: records from standard input (blank lines, long
// lines, CRLF), logical lines, type/value split with base64, line writing
// with base64 choice and folding, and hostile input.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "support/files_test_util.h"
#include "support/trace.h"
#include "text/ldif.h"

namespace {

// Points standard input at a file holding input.
void set_stdin(const std::string &input)
{
    std::string path = make_temp_dir() + "/input.ldif";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    // freopen closes the file standard input had before and starts the new one at its beginning,
    // with the end and error flags cleared. Standard input belongs to the whole process, so a test
    // sets it anew for each input.
    ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
}

// A copy of what the reader holds after one record, taken because the reader's buffer is cleared
// before the next read.
typedef struct Record {
    std::string text;
    int line_number;
    int end_of_input;
} Record;

std::vector<Record> read_all(const std::string &input, const char *prefix = nullptr)
{
    set_stdin(input);
    LdifReader reader;
    ldif_reader_init(&reader);
    reader.prefix = prefix;
    std::vector<Record> out;
    // The order is read, copy, clear: the returned text belongs to the reader and is used up
    // before ldif_reader_clear. The copy goes by reader.length, so a zero byte does not cut it
    // short.
    while (char *r = read_ldif_record(&reader)) {
        out.push_back({std::string(r, reader.length), reader.line_number, reader.end_of_input});
        ldif_reader_clear(&reader);
        // The inputs hold a handful of records, so this bound only stops a reader that keeps
        // giving records without getting further.
        if (out.size() > 1000)
            break;
    }
    ldif_reader_free(&reader);
    return out;
}

TEST(ReadLdifRecord, RecordsAndLineNumbers)
{
    // lines holds the number of the last physical line of each record, its closing blank line
    // included: "dn: o=x", "cn: a" and a blank line give 3. In "three blank lines" the first blank
    // line closes the record at 2, and the other two are records of their own at 3 and 4.
    typedef struct Case {
        const char *name;
        std::string input;
        std::vector<std::string> records;
        std::vector<int> lines;
    } Case;
    // The lengths 510 and 511 put line ends around the 512th byte. In the last case 510 letters
    // and the CR make 511 bytes, so the LF is the 512th, and the pair must still become one
    // newline when it is split.
    std::string long_line(511, 'x');
    std::vector<Case> cases = {
        {"two records", "dn: o=x\ncn: a\n\ndn: o=y\n", {"dn: o=x\ncn: a\n\n", "dn: o=y\n"}, {3, 4}},
        {"no final newline", "dn: o=x\ncn: a", {"dn: o=x\ncn: a"}, {2}},
        {"three blank lines", "dn: o=x\n\n\n\ndn: o=y\n\n", {"dn: o=x\n\n", "\n", "\n", "dn: o=y\n\n"}, {2, 3, 4, 6}},
        {"blank lines first", "\n\ndn: o=x\n", {"\n", "\n", "dn: o=x\n"}, {1, 2, 3}},
        {"empty input", "", {}, {}},
        {"511-byte line", "a: " + long_line + "\n\nb: c\n",
         {"a: " + long_line + "\n\n", "b: c\n"}, {2, 3}},
        {"exactly 511 then newline", long_line + "\nb: c\n\n", {long_line + "\nb: c\n\n"}, {3}},
        {"continuation", "cn: a\n b c\n\n", {"cn: a\n b c\n\n"}, {3}},
        {"CRLF", "dn: o=x\r\ncn: a\r\n\r\ndn: o=y\r\n", {"dn: o=x\ncn: a\n\n", "dn: o=y\n"}, {3, 4}},
        {"CR not before LF stays", "cn: a\rb\r\n\r", {"cn: a\rb\n\r"}, {2}},
        {"CRLF across a piece boundary", std::string(510, 'y') + "\r\n\r\nz: 1\n",
         {std::string(510, 'y') + "\n\n", "z: 1\n"}, {2, 3}},
    };
    for (const Case &c : cases) {
        std::vector<Record> got = read_all(c.input);
        // The count is asserted first because the loop indexes the expected vectors with positions
        // of got.
        ASSERT_EQ(got.size(), c.records.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].text, c.records[i]) << c.name << " record " << i;
            EXPECT_EQ(got[i].line_number, c.lines[i]) << c.name << " record " << i;
        }
    }
}

TEST(ReadLdifRecord, EndOfInputFlagAndPrefix)
{
    // The prefix stands before each record, also before one that is just a blank line: "7\n" and
    // "\n" give "7\n\n". The last record has no blank line behind it, so the reader meets the end
    // of the input while still reading it and sets the flag with that record.
    std::vector<Record> got = read_all("\ndn: o=x\n\ndn: o=y\n", "7\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].text, "7\n\n");
    EXPECT_EQ(got[1].text, "7\ndn: o=x\n\n");
    EXPECT_EQ(got[1].end_of_input, 0);
    EXPECT_EQ(got[2].text, "7\ndn: o=y\n");
    EXPECT_EQ(got[2].end_of_input, 1);

    set_stdin("\ndn: o=x\n");
    LdifReader reader;
    ldif_reader_init(&reader);
    reader.prefix = "1\n";
    ASSERT_NE(read_ldif_record(&reader), nullptr);
    // The buffer holds "1\n\n" here; the prefix does not count, so the record is blank.
    EXPECT_TRUE(ldif_record_is_blank(&reader));
    ldif_reader_clear(&reader);
    ASSERT_NE(read_ldif_record(&reader), nullptr);
    EXPECT_FALSE(ldif_record_is_blank(&reader));
    ldif_reader_clear(&reader);
    // only the prefix buffered: no record
    EXPECT_EQ(read_ldif_record(&reader), nullptr);
    ldif_reader_free(&reader);
}

TEST(ReadLdifRecord, ZeroByteInInputKeepsLength)
{
    // The length 17 is 9 bytes up to and including the blank line and 8 for "dn: o=y\n". Without
    // it the string would end at the zero byte, after "cn: a".
    std::string input("cn: a\0b\n\ndn: o=y\n", 17);
    std::vector<Record> got = read_all(input);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, std::string("cn: a\0b\n\n", 9));
    EXPECT_EQ(got[1].text, "dn: o=y\n");

    // The physical line of the first zero byte, also past a piece boundary;
    // cleared with the record.
    set_stdin("dn: o=x\n\ndn: o=y\ncn: " + std::string(600, 'a') + std::string(1, '\0') +
              "\n" + std::string(1, '\0') + "\n\ndn: o=z\n");
    LdifReader reader;
    ldif_reader_init(&reader);
    ASSERT_NE(read_ldif_record(&reader), nullptr);
    EXPECT_EQ(reader.zero_byte_line, 0);
    ldif_reader_clear(&reader);
    ASSERT_NE(read_ldif_record(&reader), nullptr);
    EXPECT_EQ(reader.zero_byte_line, 4);
    ldif_reader_clear(&reader);
    ASSERT_NE(read_ldif_record(&reader), nullptr);
    EXPECT_EQ(reader.zero_byte_line, 0);
    EXPECT_EQ(reader.read_error, 0);
    ldif_reader_free(&reader);
}

// A read that fails is told apart from the end of the input.
TEST(ReadLdifRecord, ReadErrorIsKept)
{
    std::string dir = make_temp_dir();
    // Opening a directory for reading succeeds, and only the read itself fails, with EISDIR. That
    // gives a read error without special devices or rights.
    ASSERT_NE(freopen(dir.c_str(), "r", stdin), nullptr);
    LdifReader reader;
    ldif_reader_init(&reader);
    EXPECT_EQ(read_ldif_record(&reader), nullptr);
    // end_of_input is set after an error too and the record is null in both cases, so only
    // read_error tells a caller that the input was cut short.
    EXPECT_EQ(reader.end_of_input, 1);
    EXPECT_EQ(reader.read_error, EISDIR);
    ldif_reader_restart(&reader);
    EXPECT_EQ(reader.read_error, 0);
    ldif_reader_free(&reader);
}

std::vector<std::string> lines_of(std::string text)
{
    // next_ldif_line changes the text in place and needs a zero byte at its end, so it gets a
    // writable copy. Each line is copied out before the next call moves the cursor on.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    std::vector<std::string> out;
    char *cursor = buf.data();
    while (char *line = next_ldif_line(&cursor))
        out.push_back(line);
    return out;
}

TEST(NextLdifLine, LogicalLines)
{
    // A fold keeps its length: the newline and the one space or tab after it each become a marker,
    // which parse_line drops later. Further spaces belong to the value, so "\n  c" gives two
    // markers and " c". A blank line ends the walk, and what follows it is not given.
    const std::string m(1, LDIF_MARKER);
    EXPECT_EQ(lines_of("dn: o=x\ncn: a\n"), (std::vector<std::string>{"dn: o=x", "cn: a"}));
    EXPECT_EQ(lines_of("cn: a\n b c\nsn: s"), (std::vector<std::string>{"cn: a" + m + m + "b c", "sn: s"}));
    EXPECT_EQ(lines_of("cn: a\n\tb\n  c\n"), (std::vector<std::string>{"cn: a" + m + m + "b" + m + m + " c"}));
    EXPECT_EQ(lines_of("cn: a\n\nsn: s\n"), (std::vector<std::string>{"cn: a"}));
    EXPECT_EQ(lines_of("\ncn: a\n"), (std::vector<std::string>{}));
    EXPECT_EQ(lines_of(""), (std::vector<std::string>{}));
    EXPECT_EQ(lines_of("cn: a\n "), (std::vector<std::string>{"cn: a" + m + m}));
    char *null_cursor = nullptr;
    EXPECT_EQ(next_ldif_line(&null_cursor), nullptr);
}

typedef struct Parsed {
    int result;
    std::string type;
    std::string value;
} Parsed;

Parsed parse(const std::string &line)
{
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    char *type = nullptr, *value = nullptr;
    int length = -1;
    int r = parse_line(buf.data(), &type, &value, &length);
    // After a failure the output arguments are not looked at, so bad lines compare as empty type
    // and value.
    if (r != 0)
        return {r, "", ""};
    // Besides the length, parse_line promises a zero byte behind the value, also for decoded
    // base64.
    EXPECT_EQ(value[length], '\0');
    return {r, type, std::string(value, length)};
}

TEST(ParseLine, TypesValuesAndBadLines)
{
    typedef struct Case {
        std::string line;
        int result;
        std::string type;
        std::string value;
    } Case;
    // Markers go before anything is judged: "QU", two markers and "JD" decode as "QUJD" to "ABC",
    // and a value of nothing but markers counts as empty and is refused. Spaces around the type
    // and before the value are dropped, those after it stay. Base64 has to come in whole groups of
    // four, so "QUJ" fails, as does a space inside it.
    const std::string m(1, LDIF_MARKER);
    std::vector<Case> cases = {
        {"cn: a", 0, "cn", "a"},
        {"cn: a" + m + m + "b c", 0, "cn", "ab c"},
        {"  cn  :  x  ", 0, "cn", "x  "},
        {"cn:x", 0, "cn", "x"},
        {"cn: a:b", 0, "cn", "a:b"},
        {"#comment: x", 0, "#comment", "x"},
        {"cn:: QUJD", 0, "cn", "ABC"},
        {"cn:: QUI=", 0, "cn", "AB"},
        {"cn:: QQ==", 0, "cn", "A"},
        {"cn::AP+AQQ==", 0, "cn", std::string("\0\xff\x80\x41", 4)},
        {"cn:: w6kA", 0, "cn", std::string("\xc3\xa9\0", 3)},
        {"cn:: QU" + m + m + "JD", 0, "cn", "ABC"},
        {"cn:: QUJ", -1, "", ""},
        {"cn:: QU J=", -1, "", ""},
        {"cn:: ====", -1, "", ""},
        {"cn:: =QUJ", -1, "", ""},
        {"cn:: QU\xc3\xa9", -1, "", ""},
        {"cn:: Q", -1, "", ""},
        {"cn:", -1, "", ""},
        {"cn:   ", -1, "", ""},
        {"cn::", -1, "", ""},
        {"cn::  ", -1, "", ""},
        {"cn:" + m + m, -1, "", ""},
        {"cn: " + m + m + m + m, -1, "", ""},
        {"cn::" + m + m, -1, "", ""},
        {"no colon", -1, "", ""},
        {"", -1, "", ""},
        {": value", -1, "", ""},
        {"   : value", -1, "", ""},
        {m + m + ": value", -1, "", ""},
        {"c" + m + m + "n: x", 0, "cn", "x"},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.line);
        EXPECT_EQ(p.result, c.result) << c.line;
        EXPECT_EQ(p.type, c.type) << c.line;
        EXPECT_EQ(p.value, c.value) << c.line;
    }
}

TEST(ForEachLdifLine, VisitsGoodLinesAndTracesBadOnesWithTheLineReadThen)
{
    std::string trace = make_temp_dir() + "/t.trc";
    trace_init(trace.c_str());
    struct Case {
        int debug;
        bool line_known;
        std::vector<std::string> traced;   // bad-line traces, in order
    } cases[] = {
        {2048, true, {"bad line 2 in entry ending at line 9 ignored\n",
                      "bad line 4 in entry ending at line 0 ignored\n"}},
        {2048, false, {"bad line 2 ignored\n", "bad line 4 ignored\n"}},
        {1, true, {}},
    };
    for (const Case &c : cases) {
        debug_level = c.debug;
        // The trace is started again for each case, since the checks below expect only this case's
        // messages in the file.
        trace_init(trace.c_str());
        std::string text = "dn: o=x\nno colon\ncn: a\n b\nworse\nsn: s\n";
        int last = 9;
        std::vector<std::string> seen;
        int rc = for_each_ldif_line(&text[0], c.line_known ? &last : nullptr,
                                    [&](char *type, char *value, int length) {
                                        seen.push_back(std::string(type) + "=" +
                                                       std::string(value, length));
                                        // a visit may restart the reader
                                        if (strcmp(type, "cn") == 0)
                                            last = 0;
                                        return 0;
                                    });
        // debug_level is global, so it goes back to 0 before the checks and later tests do not
        // trace.
        debug_level = 0;
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"dn=o=x", "cn=ab", "sn=s"}));
        std::string log = read_file(trace);
        std::vector<std::string> traced;
        for (size_t at = log.find("bad line"); at != std::string::npos;
             at = log.find("bad line", at + 1))
            traced.push_back(log.substr(at, log.find('\n', at) + 1 - at));
        EXPECT_EQ(traced, c.traced) << c.debug << " " << c.line_known;
    }
}

TEST(ForEachLdifLine, AVisitEndsTheWalkWithItsResult)
{
    std::string text = "a: 1\nb: 2\nc: 3\n";
    std::string seen;
    // Zero goes on to the next line, anything else stops: b returns 7, which becomes the result of
    // the walk, and c is never visited.
    int rc = for_each_ldif_line(&text[0], nullptr, [&](char *type, char *, int) {
        seen += type;
        return strcmp(type, "b") == 0 ? 7 : 0;
    });
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(seen, "ab");
}

TEST(LdifRecordDn, FirstLineTypedExactlyDn)
{
    // The second case steps over a line that does not parse and over "DN", as the type is compared
    // with its case, and takes the first of two dn lines. In the third, " dn: o=x" continues the
    // cn value and is no line of its own.
    struct Case {
        const char *text;
        const char *dn;   // null: none
    } cases[] = {
        {"dn: o=x\ncn: a\n", "o=x"},
        {"bad\nDN: o=y\ndn: o=x\ndn: o=z\n", "o=x"},
        {"cn: a\n dn: o=x\n", nullptr},
        {"cn: a\n", nullptr},
        {"", nullptr},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        char *dn = ldif_record_dn(&text[0], LDIF_LINE_UNKNOWN);
        // A string must not be built from a null pointer, so "-" stands for no dn on both sides.
        EXPECT_EQ(std::string(dn != nullptr ? dn : "-"), std::string(c.dn != nullptr ? c.dn : "-"))
            << c.text;
    }
}

std::string put(const char *type, const std::string &value)
{
    size_t size = ldif_line_size(type, value.data(), (int)value.size());
    // exactly the reserved size on the heap, so any overrun is caught
    char *buf = (char *)malloc(size);
    char *cursor = buf;
    // put_ldif_line moves cursor behind what it wrote and the result is taken by that distance, so
    // no zero byte at the end is relied on.
    put_ldif_line(&cursor, type, value.data(), (int)value.size());
    EXPECT_LE((size_t)(cursor - buf), size);
    std::string out(buf, cursor - buf);
    free(buf);
    return out;
}

TEST(PutLdifLine, PlainOrBase64)
{
    typedef struct Case {
        std::string value;
        std::string line;
    } Case;
    // Base64 is chosen for a first byte that is a space, tab or colon, and for a control byte, 7f
    // or a byte from 80 up anywhere. A leading space would be lost on reading and a newline would
    // end the line. A leading '<' and spaces at the end stay plain. " ab" is 20 61 62, which
    // encodes to "IGFi".
    std::vector<Case> cases = {
        {" ab", "cn:: IGFi\n"},
        {"ab", "cn: ab\n"},
        {"", "cn: \n"},
        {"ab  ", "cn: ab  \n"},
        {"<x", "cn: <x\n"},
        {":x", "cn:: Ong=\n"},
        {"\tx", "cn:: CXg=\n"},
        {"a\nb", "cn:: YQpi\n"},
        {"a\x7f", "cn:: YX8=\n"},
        {std::string("\0\xff\x80\x41", 4), "cn:: AP+AQQ==\n"},
        {"\xc3\xa9", "cn:: w6k=\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(put("cn", c.value), c.line) << c.value;
}

TEST(PutLdifLine, FoldsAfterColumn76)
{
    std::string value;
    // Changing letters show a byte lost or doubled at the fold, which the run of one letter
    // further down could show only by its length.
    for (int i = 0; i < 100; i++)
        value += (char)('a' + i % 26);
    std::string line = put("cn", value);
    EXPECT_EQ(line, "cn: " + value.substr(0, 74) + "\n " + value.substr(74) + "\n");

    std::string long_value(300, 'q');
    line = put("cn", long_value);
    size_t start = 0;
    std::vector<size_t> lengths;
    for (size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1)
        lengths.push_back(nl - start);
    // "cn: " and 74 letters make 78; each following line is a space and up to 76 letters. The 300
    // letters split into 74, 76, 76 and 74.
    EXPECT_EQ(lengths, (std::vector<size_t>{78, 77, 77, 75}));

    // base64: first line at most 77 characters, then a space and 76
    std::string binary(200, '\x80');
    line = put("cn", binary);
    start = 0;
    lengths.clear();
    for (size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1)
        lengths.push_back(nl - start);
    // 200 bytes encode to 268 characters. "cn:: " takes 5 columns and leaves 72 on the first line,
    // then come 76, 76 and 44, each behind a space.
    EXPECT_EQ(lengths, (std::vector<size_t>{77, 77, 77, 45}));
}

// What put_ldif_line writes, read back as a record, gives the value again,
// for every value length and fold position that matters; the size reserved
// is never exceeded (the buffer is exact, so the sanitizer sees overruns).
TEST(PutLdifLine, RoundTripAndSizeOverLengthsAndTypes)
{
    std::mt19937 rng(2024);
    // The type lengths run from 1 to 85, so the fold column is also reached inside the type,
    // before any of the value is written.
    for (int tlen = 1; tlen <= 90; tlen += 7) {
        std::string type(tlen, 't');
        for (int vlen = 0; vlen <= 400; vlen++) {
            for (int kind = 0; kind < 3; kind++) {
                std::string value(vlen, 'v');
                for (char &ch : value) {
                    if (kind == 1)
                        ch = (char)(rng() % 256);
                    else if (kind == 2)
                        ch = (char)('!' + rng() % 90);
                }
                if (kind == 2 && vlen > 0 && rng() % 4 == 0)
                    value[vlen - 1] = (char)0xe9;   // base64 chosen at the last byte
                std::string line = put(type.c_str(), value);
                ASSERT_EQ(line, put(type.c_str(), value));
                EXPECT_EQ(ldif_line_size(type.c_str(), value.data(), vlen) >= line.size(), true);
                // An empty value is written as "t: ", which parse_line refuses as a line without a
                // value, so it cannot make the round trip; its size and output are checked above.
                if (vlen == 0)
                    continue;
                std::vector<std::string> lines = lines_of(line);
                // However many folds were written, they must join to one logical line; a newline
                // among the random bytes must therefore have gone into base64.
                ASSERT_EQ(lines.size(), 1u) << tlen << " " << vlen;
                Parsed p = parse(lines[0]);
                ASSERT_EQ(p.result, 0);
                EXPECT_EQ(p.type, type);
                EXPECT_EQ(p.value, value) << tlen << " " << vlen << " " << kind;
            }
        }
    }
}

// Random bytes through the whole reading chain: no crash, no read past the
// text, a clear result for every line.
TEST(LdifHostile, RandomRecordsNeverCrash)
{
    std::mt19937 rng(7);
    // The literal is split after \xff because a hex escape takes in all hex digits that follow,
    // and the 0 would become part of it.
    const char alphabet[] = "dn:cn=ab \n\t\r:=+/\x01\x80\xff""0QUJD";
    for (int round = 0; round < 3000; round++) {
        std::string text;
        int n = rng() % 300;
        // Two of three bytes come from the alphabet, so that many lines have a colon, folds or
        // base64 in them. The others are 1 to 255, never zero, which would end the text early, and
        // sizeof less one leaves out the literal's own zero.
        for (int i = 0; i < n; i++)
            text += rng() % 3 ? alphabet[rng() % (sizeof alphabet - 1)] : (char)(1 + rng() % 255);
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        char *cursor = buf.data();
        while (char *line = next_ldif_line(&cursor)) {
            char *type, *value;
            int length;
            if (parse_line(line, &type, &value, &length) == 0) {
                ASSERT_GE(length, 0);
                // The right side is the zero byte appended above, the last place where a value may
                // end. A refused line is a valid outcome, and its output arguments are not read.
                ASSERT_LE(value + length, buf.data() + buf.size() - 1);
                ASSERT_EQ(value[length], '\0');
            }
        }
    }
}

}  // namespace
