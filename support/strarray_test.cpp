// String arrays.
#include "support/strarray.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Checks the list operations by turning each null-terminated array into a vector that can be
// compared whole. The conversion reads a null array as empty, so tests that need a real allocation
// assert that separately. Texts passed to strarray_add are heap copies because strarray_free later
// frees them along with the array.
std::vector<std::string> as_vector(StrArray a) {
    std::vector<std::string> v;
    for (size_t i = 0; a != nullptr && a[i] != nullptr; i++)
        v.push_back(a[i]);
    return v;
}

TEST(StrArray, SplitKeepsNonEmptyPiecesAsCopies) {
    struct Case {
        const char *text;
        const char *separators;
        std::vector<std::string> pieces;
    } cases[] = {
        {"cn,,sn,", ",", {"cn", "sn"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a", ",", {"a"}},
        {" cn , sn\tmail ", ", \t", {"cn", "sn", "mail"}},
    };
    for (const Case &c : cases) {
        // Splitting writes into its input, so each case works on its own writable copy of the
        // literal.
        std::string text = c.text;
        StrArray a = strarray_split(text.data(), c.separators);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(as_vector(a), c.pieces) << c.text;
        for (size_t i = 0; a[i] != nullptr; i++)  // copies, not pointers into text
            EXPECT_FALSE(a[i] >= text.data() && a[i] < text.data() + text.size() + 1);
        strarray_free(a);
    }
}

TEST(StrArray, SplitDoesNotDisturbAnOuterStrtok) {
    char outer[] = "one two";
    // strtok keeps its place in hidden shared state. If the split used it too, the outer walk
    // would lose its place and not return two.
    char *first = strtok(outer, " ");
    char inner[] = "x,y";
    StrArray a = strarray_split(inner, ",");
    EXPECT_STREQ(first, "one");
    EXPECT_STREQ(strtok(nullptr, " "), "two");
    strarray_free(a);
}

TEST(StrArray, AddMergeDupContains) {
    StrArray a = nullptr;
    strarray_add(&a, strdup("cn"));
    EXPECT_EQ(as_vector(a), (std::vector<std::string>{"cn"}));
    strarray_add(&a, strdup("sn"));
    EXPECT_EQ(as_vector(a), (std::vector<std::string>{"cn", "sn"}));
    EXPECT_EQ(strarray_contains(a, "CN"), 1);
    // Whole entries are compared, so a prefix of cn is no match.
    EXPECT_EQ(strarray_contains(a, "c"), 0);

    // Merging shares the texts: only the source array itself is freed.
    char list[] = "mail,uid";
    StrArray source = strarray_split(list, ",");
    strarray_merge(&a, source);
    free(source);
    EXPECT_EQ(as_vector(a), (std::vector<std::string>{"cn", "sn", "mail", "uid"}));

    StrArray copy = strarray_dup(a);
    EXPECT_EQ(as_vector(copy), as_vector(a));
    EXPECT_NE(copy[0], a[0]);
    strarray_free(copy);
    strarray_free(a);

    // One zeroed slot is an empty list that is not null. Merging it into a null list still
    // allocates a slot for the terminator.
    StrArray empty_source = (StrArray)calloc(1, sizeof(char *));
    StrArray merged = nullptr;
    strarray_merge(&merged, empty_source);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged[0], nullptr);
    free(empty_source);
    strarray_free(merged);
    strarray_free(nullptr);
}

}  // namespace
