#include "support/fatal.h"

#include <gtest/gtest.h>

// The reason of a message written in pieces is the whole message, on one
// line; a note that ends a line is replaced by the next one.
TEST(FatalExit, NotedPiecesMakeOneReasonLine)
{
    EXPECT_EXIT(
        {
            fatal_note("old reason\n");
            fatal_note(" f: line 2: regular expression \"(\" bad");
            fatal_note("because of\nunbalanced ()\n");
            fatal_exit_noted("none");
        },
        ::testing::ExitedWithCode(1),
        "^dbforge: f: line 2: regular expression \"\\(\" badbecause of unbalanced \\(\\)\n$");
    EXPECT_EXIT(fatal_exit_noted("bad access directive"), ::testing::ExitedWithCode(1),
                "^dbforge: bad access directive\n$");
}
