// The cutter must give the records read_ldif_record gives on the same
// bytes: at lines around the 511-byte piece, at carriage returns, at the
// end of a block and over random texts made of those.
#include "quick/cutter.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "text/ldif.h"

namespace {

typedef struct Cut {
    std::string text;
    int zero_line;
} Cut;

FILE *input_of(const std::string &bytes)
{
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    return f;
}

std::vector<Cut> by_reader(const std::string &bytes)
{
    FILE *f = input_of(bytes);
    LdifReader reader;
    ldif_reader_init(&reader);
    reader.input = f;
    std::vector<Cut> cuts;
    while (read_ldif_record(&reader) != nullptr) {
        cuts.push_back({std::string(reader.record, reader.length), reader.zero_byte_line});
        ldif_reader_clear(&reader);
    }
    ldif_reader_free(&reader);
    fclose(f);
    return cuts;
}

std::vector<Cut> by_cutter(const std::string &bytes)
{
    FILE *f = input_of(bytes);
    QuickCutter c;
    quick_cutter_init(&c, f);
    std::vector<Cut> cuts;
    std::vector<char> text;
    while (quick_cut_record(&c, &text)) {
        cuts.push_back({std::string(text.begin(), text.end()), c.zero_byte_line});
        text.clear();
    }
    EXPECT_EQ(quick_cut_record(&c, &text), 0);
    EXPECT_TRUE(text.empty());
    fclose(f);
    return cuts;
}

void expect_same_records(const std::string &bytes, const std::string &what)
{
    std::vector<Cut> want = by_reader(bytes), got = by_cutter(bytes);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(got[i].text, want[i].text) << what << ", record " << i;
        ASSERT_EQ(got[i].zero_line, want[i].zero_line) << what << ", record " << i;
    }
}

std::string line(size_t length, char fill = 'x')
{
    return std::string("cn: ") + std::string(length - 4, fill);
}

TEST(QuickCutter, CutsWhereTheReaderEndsARecord) {
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty input", ""},
        {"no final newline", "dn: a\ncn: b"},
        {"three blank lines between", "dn: a\n\n\n\ndn: b\n"},
        {"blank lines first", "\n\ndn: a\n"},
        {"line of 510 then blank", line(510) + "\n\ndn: b\n"},
        {"line of 511 then blank", line(511) + "\n\ndn: b\n"},
        {"line of 512 then blank", line(512) + "\n\ndn: b\n"},
        {"line of 511 then more lines", line(511) + "\ncn: c\n\ndn: b\n"},
        {"line of 1022 and 1023", line(1022) + "\n" + line(1023) + "\n\n"},
        {"CR LF records", "dn: a\r\ncn: b\r\n\r\ndn: c\r\n"},
        {"blank line of a lone CR", "dn: a\n\r\ndn: c\n"},
        {"two CRs before LF", "dn: a\r\r\n\r\r\ndn: c\n"},
        {"CR inside a line", "dn: a\rb\ncn: \r\n\n"},
        {"CR at the very end", "dn: a\r"},
        {"CR LF after a 510-byte line", line(510) + "\r\n\r\ndn: b\n"},
        {"CR LF after a 511-byte line", line(511) + "\r\n\r\ndn: b\n"},
        {"long folded line", "dn: a\ndescription: " + std::string(700, 'd') + "\n " +
                                 std::string(600, 'e') + "\n\ndn: b\n"},
        {"zero bytes", std::string("dn: a\ncn: b\0c\n\ndn: d\n\0\0\n\ndn: e\n", 32)},
    };
    for (const Case &c : cases)
        expect_same_records(c.bytes, c.what);
}

TEST(QuickCutter, CutsAcrossTheEndOfABlock) {
    // The block's last bytes: a line feed whose blank line is in the next
    // block, a CR whose LF is, and a record ending on the block's last byte.
    const char *tails[] = {"\n", "\r", "\n\r", "\n\n", "\r\n"};
    const char *heads[] = {"\n", "\r\n", "\ndn: b\n", "cn: c\n\n", "\r\r\n"};
    for (const char *tail : tails) {
        for (const char *head : heads) {
            std::string bytes = "dn: a\n";
            size_t room = QUICK_CUT_BLOCK - bytes.size() - strlen(tail);
            // Lines of 511 bytes and a shorter last one fill the block.
            while (room > 0) {
                size_t n = room > 600 ? 511 : room;
                bytes += std::string(n - 1, 'y') + "\n";
                room -= n;
            }
            bytes[bytes.size() - 1] = 'y';
            bytes += tail;
            bytes += head;
            bytes += "dn: z\n";
            expect_same_records(bytes, std::string("tail ") + tail + " head " + head);
        }
    }
}

TEST(QuickCutter, CutsRecordsEndingNearTheEndOfABlock) {
    // A record whose lines end at multiples of 511 bytes, whose blank line
    // falls at each place around the end of the first block; blank lines
    // of a line feed, of CR LF, and a CR that starts a line but no blank one.
    const char *blanks[] = {"\n", "\r\n", "\rx\n\n"};
    for (const char *blank : blanks) {
        for (size_t back = 0; back <= 40; back++) {
            std::string bytes = "dn: a\n";
            size_t last = QUICK_CUT_BLOCK - back;
            while (bytes.size() + 2 * 511 < last)
                bytes += std::string(510, 'y') + "\n";
            // The record's last line ends `back` bytes before the block's end.
            bytes += "\ndn: r\n" + std::string(511 - 7, 'z') + "\n";
            bytes += std::string(last - bytes.size() - 1, 'w') + "\n";
            bytes += blank;
            bytes += "dn: next\n" + std::string(510, 'v') + "\n\ndn: z\n";
            expect_same_records(bytes, std::string("blank ") + blank + " at " +
                                           std::to_string(back) + " before the end");
        }
    }
}

TEST(QuickCutter, MatchesTheReaderOverRandomTexts) {
    std::mt19937 rng(20);
    const char bytes[] = {'a', 'a', 'a', ' ', '\n', '\n', '\r', '\0'};
    for (int round = 0; round < 300; round++) {
        std::string text;
        size_t n = rng() % 4000;
        while (text.size() < n) {
            // Runs of plain bytes near the piece size, then a few of the others.
            if (rng() % 4 == 0)
                text += std::string(505 + rng() % 10, 'b');
            text += bytes[rng() % sizeof bytes];
        }
        expect_same_records(text, "round " + std::to_string(round));
    }
}

}  // namespace
