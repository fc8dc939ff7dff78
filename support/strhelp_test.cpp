// String helpers and pointer lists.
#include "support/strhelp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/files_test_util.h"
#include "support/trace.h"

namespace {

// Runs the string helpers and the pointer lists through growth, null input and holes, checking
// slots directly where layout matters. List items are heap copies, so the release function passed
// to ptrlist_free can free them. Two pieces of global state are involved: the trace settings,
// switched on for one test and off again at its end, and a release counter that is reset before
// each free it measures.
TEST(StringHelpers, AppendCopyAndFormat) {
    char *s = string_append(nullptr, "ab");
    EXPECT_STREQ(s, "ab");
    s = string_append(s, nullptr);
    EXPECT_STREQ(s, "ab");
    s = string_append(s, "cd");
    EXPECT_STREQ(s, "abcd");
    s = string_append_format(s, "-%d-%s", 42, "x");
    EXPECT_STREQ(s, "abcd-42-x");
    std::string big(STRING_FORMAT_BUFFER_SIZE + 10, 'y');
    s = string_append_format(s, "%s", big.c_str());  // cut, never overrun
    // The 9 characters of abcd-42-x stay, and the formatted part adds 3,999, one less than the
    // buffer because of its terminator.
    EXPECT_EQ(strlen(s), 9u + STRING_FORMAT_BUFFER_SIZE - 1);
    free(s);

    EXPECT_EQ(string_copy(nullptr), nullptr);
    char *c = string_copy("hello");
    EXPECT_STREQ(c, "hello");
    free(c);

    EXPECT_EQ(string_copy_n(nullptr, 3), nullptr);
    char *n = string_copy_n("ab", 5);  // zero bytes after the early end
    // Compares all n + 1 = 6 bytes, so the zero fill is checked beyond the first terminator.
    EXPECT_EQ(memcmp(n, "ab\0\0\0\0", 6), 0);
    free(n);
    n = string_copy_n("abcdef", 3);
    EXPECT_STREQ(n, "abc");
    free(n);
}

TEST(StringHelpers, FindIgnoringCase) {
    struct Case {
        const char *s, *t;
        int position;  // -1: not found
    } cases[] = {
        {"xabcx", "ABC", 1}, {"abc", "abcd", -1}, {"abc", "", 0}, {"", "", 0},
        {"aXbC", "xBc", 1},  {"abc", "abd", -1},  {"ab@", "AB`", -1},
    };
    // The last row guards the folding: @ and ` differ by 32, just as A and a do, but are not
    // letters and must not match.
    for (const Case &c : cases) {
        const char *found = string_find_nocase(c.s, c.t);
        EXPECT_EQ(found == nullptr ? -1 : (int)(found - c.s), c.position) << c.s << " " << c.t;
    }
}

TEST(StringHelpers, ReallocOfNullIsTracedAndServed) {
    std::string dir = make_temp_dir();
    std::string path = dir + "/t.trc";
    // Must be set before trace_init, which writes the header line only while tracing is on.
    trace_enabled = 1;
    trace_init(path.c_str());
    char *p = (char *)mem_realloc(nullptr, 16);
    ASSERT_NE(p, nullptr);
    memset(p, 'z', 16);
    free(p);
    // The log is closed after each message, so its text can be read back at once. Binary mode
    // keeps the header's \r\n visible.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "InitDebug\r\nRealloc d'un pointeur null\n");
    trace_enabled = 0;
    unlink(path.c_str());
    rmdir(dir.c_str());
}

int released;
// Frees the item as well as counting it, so measured lists do not leak.
int count_release(void *item) {
    released++;
    free(item);
    return 0;
}

TEST(PtrList, HolesAreReusedAndSkipped) {
    PtrList list = ptrlist_append(nullptr, strdup("a"));
    int index = -1;
    list = ptrlist_reserve(list, &index);  // a, 5 holes, null
    EXPECT_EQ(index, 1);
    for (int i = 1; i <= PTRLIST_RESERVE_HOLES; i++)
        EXPECT_EQ(list[i], PTRLIST_HOLE);
    EXPECT_EQ(list[PTRLIST_RESERVE_HOLES + 1], nullptr);

    // Reserving index 1 did not claim it: the slot still held a hole, so the append takes it.
    list = ptrlist_append(list, strdup("b"));  // into slot 1, no growth
    EXPECT_STREQ((char *)list[1], "b");
    list = ptrlist_add(list, strdup("c"), &index);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(ptrlist_find_index(list, "c", ptrlist_match_string, &index), 1);
    EXPECT_EQ(index, 2);
    EXPECT_EQ(ptrlist_find_index(list, "zz", ptrlist_match_string, &index), 0);
    EXPECT_EQ(index, PTRLIST_RESERVE_HOLES + 1);  // the terminator
    EXPECT_EQ(ptrlist_find(list, "a", ptrlist_match_string), 1);

    // Holes filled, the list grows by one slot at the terminator.
    for (int i = 3; i <= PTRLIST_RESERVE_HOLES; i++)
        list = ptrlist_append(list, strdup("h"));
    // Slots 0 to 5 are full by now, so this item lands on the old terminator at 6 and the null
    // moves to 7.
    list = ptrlist_append(list, strdup("end"));
    EXPECT_STREQ((char *)list[PTRLIST_RESERVE_HOLES + 1], "end");
    EXPECT_EQ(list[PTRLIST_RESERVE_HOLES + 2], nullptr);

    released = 0;
    EXPECT_EQ(ptrlist_free(list, count_release), nullptr);
    // Seven items: a, b, c, three h and end.
    EXPECT_EQ(released, PTRLIST_RESERVE_HOLES + 2);
}

TEST(PtrList, OnlyHolesAndNullLists) {
    PtrList list = ptrlist_new();
    int index = -1;
    list = ptrlist_reserve(list, &index);
    EXPECT_EQ(index, 0);
    // 77 is a value the search would not produce here, so it shows whether index was written: a
    // list of holes sets it to 5, a null list leaves it.
    index = 77;
    EXPECT_EQ(ptrlist_find_index(list, "a", ptrlist_match_string, &index), 0);
    EXPECT_EQ(index, PTRLIST_RESERVE_HOLES);
    released = 0;
    ptrlist_free(list, count_release);  // holes are not released
    EXPECT_EQ(released, 0);

    index = 77;
    EXPECT_EQ(ptrlist_find_index(nullptr, "a", ptrlist_match_string, &index), 0);
    EXPECT_EQ(index, 77);
    EXPECT_EQ(ptrlist_free(nullptr, count_release), nullptr);
    list = ptrlist_append(ptrlist_new(), strdup("x"));
    ptrlist_free(list, ptrlist_free_item);
}

}  // namespace

TEST(PtrList, PushKeepsOrderAndTheTerminator) {
    // Zero capacity goes with a fresh list, so the first push makes the array larger instead of
    // trusting its single slot.
    size_t length = 0, capacity = 0;
    PtrList list = ptrlist_new();
    char names[1000][8];
    for (int i = 0; i < 1000; i++) {
        snprintf(names[i], sizeof names[i], "n%d", i);
        list = ptrlist_push(list, &length, &capacity, strdup(names[i]));
        // Checked after each push, so the doublings from 16 up to 1024 slots are covered too.
        ASSERT_EQ(list[length], nullptr);
    }
    EXPECT_EQ(length, 1000u);
    for (int i = 0; i < 1000; i++)
        ASSERT_STREQ((char *)list[i], names[i]);
    EXPECT_EQ(ptrlist_find(list, "n999", ptrlist_match_string), 1);
    ptrlist_free(list, ptrlist_free_item);
}
