// The three quoting forms on the bytes where they differ.
#include "support/quote.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

typedef struct QuoteCase {
    std::string bytes;
    std::string inspect;
    std::string dump;
    std::string output;
} QuoteCase;

TEST(Quote, EachFormShowsTheBytesItsReadersExpect)
{
    const QuoteCase cases[] = {
        {"", "\"\"", "\"\"", ""},
        {"cn=A \"x\"", "\"cn=A \\\"x\\\"\"", "\"cn=A \\\"x\\\"\"", "cn=A \"x\""},
        {"a\\b", "\"a\\\\b\"", "\"a\\\\b\"", "a\\\\b"},
        {"l1\nl2\tx", "\"l1\\x0al2\\x09x\"", "\"l1\\nl2\\tx\"", "l1\nl2\tx"},
        {"\b\r\x01\x7f\xc3\xa9", "\"\\x08\\x0d\\x01\\x7f\\xc3\\xa9\"",
         "\"\\x08\\x0d\\x01\\x7f\\xc3\\xa9\"", "\\b\\r\\x01\\x7f\\xc3\\xa9"},
        // A key's terminator: inspect leaves it out, the dump shows it.
        {"=PERSON\0"s, "\"=PERSON\"", "\"=PERSON\\0\"", "=PERSON\\x00"},
        // A zero before a digit would read as part of a longer escape.
        {"2\0" "3\0x"s, "\"2\\x003\\x00x\"", "\"2\\x003\\0x\"", "2\\x003\\x00x"},
        {"\0\0"s, "\"\\x00\"", "\"\\0\\0\"", "\\x00\\x00"},
    };
    for (const QuoteCase &c : cases) {
        EXPECT_EQ(quote_bytes(c.bytes.data(), c.bytes.size(), &QUOTE_INSPECT), c.inspect);
        EXPECT_EQ(quote_bytes(c.bytes.data(), c.bytes.size(), &QUOTE_DUMP), c.dump);
        EXPECT_EQ(quote_bytes(c.bytes.data(), c.bytes.size(), &QUOTE_OUTPUT), c.output);
    }
}
