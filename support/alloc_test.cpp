// Checked allocation and counted values.
#include "support/alloc.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/files_test_util.h"
#include "support/trace.h"

// An impossible request must reach our failure path, not the sanitizer's.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Too large for malloc to serve, yet an ordinary size_t that the trace can print. Times 4 it
// overflows, which calloc has to notice by itself.
const size_t IMPOSSIBLE = SIZE_MAX / 2;

TEST(CheckedAlloc, ReallocOfNullAllocatesAndZeroSizesGiveBlocks) {
    char *p = (char *)checked_realloc(nullptr, 4);
    memcpy(p, "abc", 4);
    // Growing from 4 to 1000 bytes must carry over "abc" and its zero byte, even if the block
    // moves.
    p = (char *)checked_realloc(p, 1000);
    EXPECT_STREQ(p, "abc");
    p = (char *)checked_realloc(p, 0);  // stays a valid block
    EXPECT_NE(p, nullptr);
    free(p);
    void *empty = checked_malloc(0);
    EXPECT_NE(empty, nullptr);
    free(empty);
    int *z = (int *)checked_calloc(8, sizeof(int));
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(z[i], 0);
    free(z);
}

TEST(CheckedAlloc, ExhaustionEndsTheProgramWithItsMessage) {
    std::string dir = make_temp_dir();
    std::string path = dir + "/t.trc";
    // The field which picks the call: 0 malloc, 1 realloc, 2 calloc. The text in expected is the
    // whole trace file after that case, empty when debug has none of the traced bits set.
    struct Case {
        int debug;
        int which;
        std::string expected;
    } cases[] = {
        {0, 0, ""},
        {1, 0, "malloc of " + std::to_string(IMPOSSIBLE) + " bytes failed\n"},
        {0x8000, 1, "realloc of " + std::to_string(IMPOSSIBLE) + " bytes failed\n"},
        {0x10000, 1, ""},  // only the low 16 bits count
        {2048, 2, "calloc of " + std::to_string(IMPOSSIBLE) + " elems of 4 bytes failed\n"},
    };
    for (const Case &c : cases) {
        trace_init(path.c_str());
        // The statement runs in a child process, so its debug_level and its exit do not reach this
        // loop. Should an allocator return after all, exit(0) gives the wrong status and the case
        // fails. The empty pattern accepts whatever is on standard error.
        EXPECT_EXIT(
            {
                debug_level = c.debug;
                if (c.which == 0)
                    checked_malloc(IMPOSSIBLE);
                else if (c.which == 1)
                    checked_realloc(checked_malloc(8), IMPOSSIBLE);
                else
                    checked_calloc(IMPOSSIBLE, 4);
                exit(0);
            },
            ::testing::ExitedWithCode(1), "");
        // The child wrote the trace; the parent reads it back once the child has ended.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.expected) << c.debug;
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
}

TEST(BerValue, DupCopiesBytesAndAddsZero) {
    // The zero byte in the middle shows that the copy goes by length and does not stop as a C
    // string would.
    char bytes[] = {'a', '\0', 'b'};
    BerValue binary = {3, bytes};
    BerValue *copy = ber_bvdup(&binary);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->value_length, 3u);
    EXPECT_NE(copy->value_bytes, bytes);
    // Four bytes: the three of the value and the added terminator.
    EXPECT_EQ(memcmp(copy->value_bytes, "a\0b\0", 4), 0);

    // A null pointer is allowed with length 0: the copy still gets a one-byte block holding the
    // terminator.
    BerValue empty = {0, nullptr};
    BerValue *none = ber_bvdup(&empty);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->value_length, 0u);
    EXPECT_EQ(none->value_bytes[0], '\0');

    // The array takes over both copies, so ber_bvecfree releases them and they are not freed
    // singly.
    BerValue **values = (BerValue **)checked_malloc(3 * sizeof(BerValue *));
    values[0] = copy;
    values[1] = none;
    values[2] = nullptr;
    ber_bvecfree(values);  // the sanitizer build checks nothing leaks

    // With no values before the terminator, only the array itself is freed.
    BerValue **only_end = (BerValue **)checked_malloc(sizeof(BerValue *));
    only_end[0] = nullptr;
    ber_bvecfree(only_end);
    ber_bvfree(nullptr);
}

}  // namespace
