// Phonetic codes and the word scanner: the codes are shared with the server,
// so every published example must come out exactly.
#include "store/phonetic.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

static std::string code_of(const std::string &word)
{
    char *k = phonetic_key(word.c_str());
    EXPECT_NE(k, nullptr);
    std::string s = k ? k : "";
    free(k);
    return s;
}

// "offset/code" of every word of a text.
static std::vector<std::string> words_of(const char *text)
{
    std::vector<std::string> out;
    for (const char *w = word_first(text); w != nullptr; w = word_next(w)) {
        char *k = phonetic_key(w);
        out.push_back(std::to_string(w - text) + "/" + k);
        free(k);
    }
    return out;
}

TEST(PhoneticKey, CodeTable)
{
    const struct { const char *word, *code; } cases[] = {
        {"SMITH", "SM0"},   {"SMYTHE", "SM0"},  {"ROBERT", "RRT"},
        {"BOB", "B"},       {"BOX", "KS"},      {"EXTRA", "EKSR"},
        {"KNIGHT", "NKT"},  {"WRIGHT", "RKT"},  {"WHITE", "WT"},
        {"PHILIP", "FLP"},  {"THOMAS", "0MS"},  {"THUMB", "0M"},
        {"XAVIER", "SFR"},  {"AERO", "ER"},     {"GNOME", "NM"},
        {"SCHMIDT", "SKMT"}, {"CHRIS", "KRS"},  {"CHARLES", "XRLS"},
        {"SCIENCE", "SNS"}, {"CIAO", "X"},      {"JUDGE", "JJ"},
        {"SIGN", "SKN"},    {"SIGNED", "SNT"},  {"GEORGE", "GRG"},
        {"GIGI", "KG"},     {"HUGH", "HK"},     {"AHAB", "AHB"},
        {"WATCH", "WX"},    {"NATION", "NXN"},  {"SHAW", "X"},
        {"ACCENT", "AKSN"}, {"WYATT", "YT"},    {"YVES", "FS"},
        {"MARTIN", "MRTN"}, {"CATHERINE", "K0RN"}, {"BARBARA", "RR"},
        // Beyond the table: the special cases the coding rules call out.
        {"WH", ""},         {"Smith", "SM0"},   {"TT", "T"},
        {"\x01\x02", ""},   {"JEAN", "JN"},     {"PAUL", "PL"},
        {"SARTRE", "SRTR"},
        // Rules the table above leaves out, one word each.
        {"HAGJ", "HJ"},     {"HAGJA", "HKJ"},   // G before J: silent unless a vowel follows the J
        {"EDG", "ETK"},     {"EDGAR", "ETKR"},  // G after D: last, before a back vowel
        {"DOG", "TK"},      {"SARAH", "SR"},    // final G; H after a vowel, none following
        {"JACK", "JK"},     {"QUIZ", "KS"},     // K after C; Q; Z
        {"VISION", "FXN"},  {"ASIA", "AX"},     // S before IO / IA
        {"MARTIAL", "MRXL"}, {"ZOE", "S"},      // T before IA; Z at the start
        {"PNEUMA", "NM"},
        // Only the X coded as K gives the following position its S; the X
        // that position holds gives no second S.
        {"EXXON", "EKSN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(code_of(c.word), c.code) << c.word;
    // Only the first 31 letters count.
    EXPECT_EQ(code_of(std::string(30, 'A') + "B"), "AB");
    EXPECT_EQ(code_of(std::string(31, 'A') + "B"), "A");
    EXPECT_EQ(code_of(""), "");
}

TEST(PhoneticKey, WordCutByHighByte)
{
    const char text[] = "JOS\xC9PH";
    const char *w = word_first(text);
    ASSERT_EQ(w, text);
    EXPECT_EQ(code_of(w), code_of("JOS"));
    const char *next = word_next(w);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next, text + 4);
    EXPECT_EQ(code_of(next), code_of("PH"));
    EXPECT_EQ(word_next(next), nullptr);
}

TEST(WordScanner, Examples)
{
    EXPECT_EQ(words_of("JEAN-PAUL SARTRE"),
              (std::vector<std::string>{"0/JN", "5/PL", "10/SRTR"}));
    EXPECT_EQ(words_of("O'BRIEN"), (std::vector<std::string>{"0/O", "2/RN"}));
    EXPECT_EQ(words_of("R2D2"), (std::vector<std::string>{"0/R", "2/T"}));
    // Control characters start and belong to words but are not coded.
    EXPECT_EQ(words_of("  \t\x01X\x7f "), (std::vector<std::string>{"3/S"}));
    EXPECT_EQ(word_first(nullptr), nullptr);
    EXPECT_EQ(word_first(" 12 ,;\xC3\xA9 "), nullptr);
    EXPECT_EQ(word_first(""), nullptr);
}

TEST(PhoneticKey, MemoGivesTheCodeOfEveryWord)
{
    // Words that come back, words that end alike in different places (a
    // comma, a digit, the end), words longer than the memory keeps, words
    // whose places in it collide: the memory must give what the coding gives.
    const char alphabet[] = "AEIOUSTHCKGNabx\x01";
    std::vector<std::string> texts = {"SMITH", "SMITH,JR", "SMITH2", "SMITHE",
                                      std::string(23, 'B') + "A", std::string(24, 'B') + "A",
                                      std::string(40, 'X')};
    unsigned seed = 11;
    for (int i = 0; i < 20000; i++) {
        std::string t;
        seed = seed * 1103515245u + 12345u;
        for (unsigned n = 1 + (seed >> 16) % 12; n > 0; n--) {
            seed = seed * 1103515245u + 12345u;
            t.push_back(alphabet[(seed >> 16) % (sizeof alphabet - 1)]);
        }
        t += (seed & 1) ? "," : "";
        texts.push_back(t);
    }
    for (int round = 0; round < 2; round++)
        for (const std::string &t : texts) {
            char plain[PHONETIC_MAX_CODE + 1], memo[PHONETIC_MAX_CODE + 1];
            phonetic_code(t.c_str(), plain);
            phonetic_code_memo(t.c_str(), memo);
            ASSERT_STREQ(memo, plain) << t;
        }
}
