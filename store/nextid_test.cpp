// NEXTID counter and the id encodings of the keyed files.
#include "store/nextid.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/dbcache.h"
#include "store/ldbm_test_util.h"

namespace {

// Every test starts with an empty directory and `next_free_id` at NOID, so the first call on the
// counter has to look for the file.
struct NextIdTest : ::testing::Test {
    std::string dir;
    Backend *be = nullptr;
    std::string nextid;
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        be = test_backend(dir);
        nextid = dir + "/NEXTID";
    }
    void TearDown() override
    {
        // Closing needs the record and its directory, so both are released only afterwards.
        ldbm_backend_close(be);
        free(be);
        remove_tree(dir);
    }
};

TEST_F(NextIdTest, MissingFileStartsAtOne)
{
    EXPECT_EQ(next_id(be), 1u);
    EXPECT_EQ(read_file(nextid), "2\n");
    EXPECT_EQ(next_id(be), 2u);
    EXPECT_EQ(read_file(nextid), "3\n");
}

TEST_F(NextIdTest, ReturnTakesBackOnlyTheLastId)
{
    EXPECT_EQ(next_id(be), 1u);
    EXPECT_EQ(next_id(be), 2u);
    // The counter stands at 3, so only id 2 can be taken back; returning 1 leaves the file as it
    // was.
    next_id_return(be, 1);
    EXPECT_EQ(read_file(nextid), "3\n");
    next_id_return(be, 2);
    EXPECT_EQ(read_file(nextid), "2\n");
    EXPECT_EQ(next_id(be), 2u);
}

TEST_F(NextIdTest, FileContentsAsRead)
{
    struct Case {
        const char *text;
        ID want;
    } cases[] = {
        {"42\n", 42}, {"  7\r\n", 7}, {"", 1}, {"junk\n", 0}, {"12345678901234567899999\n", 1234567890123456789 & 0xffffffffu},
    };
    for (const Case &c : cases) {
        write_file(nextid, c.text);
        // Resetting to NOID forces a new read; otherwise every later case would still see 42.
        test_info(be)->next_free_id = NOID;
        EXPECT_EQ(next_id_peek(be), c.want) << c.text;
    }
}

TEST_F(NextIdTest, PeekNeverWrites)
{
    EXPECT_EQ(next_id_peek(be), 1u);
    EXPECT_EQ(next_id_peek(be), 1u);
    struct stat st;
    // The starting value 1 exists only in memory after the two peeks.
    EXPECT_NE(stat(nextid.c_str(), &st), 0);
    write_file(nextid, "9\n");
    test_info(be)->next_free_id = NOID;
    EXPECT_EQ(next_id_peek(be), 9u);
    // Once read, the file is not read again.
    write_file(nextid, "50\n");
    EXPECT_EQ(next_id_peek(be), 9u);
    EXPECT_EQ(read_file(nextid), "50\n");
    // The cached 9 wins over the 50 on disk, which is then overwritten.
    EXPECT_EQ(next_id(be), 9u);
    EXPECT_EQ(read_file(nextid), "10\n");
}

TEST(StoreFormats, IdKeysAndChildrenKeys)
{
    unsigned char b[4];
    ldbm_id_encode(1, b);
    EXPECT_EQ(std::string((char *)b, 4), std::string("\x01\0\0\0", 4));
    // 258 is 1*256 + 2, so the low byte 2 comes first.
    ldbm_id_encode(258, b);
    EXPECT_EQ(std::string((char *)b, 4), std::string("\x02\x01\0\0", 4));
    EXPECT_EQ(ldbm_id_decode(b), 258u);
    char key[CHILDREN_KEY_MAX];
    // The size 3 counts "=", "5" and the NUL.
    EXPECT_EQ(id2children_key(key, 5), 3);
    EXPECT_EQ(std::string(key, 3), std::string("=5", 3));
    EXPECT_EQ(id2children_key(key, 0), 3);
    EXPECT_STREQ(key, "=0");
}

}  // namespace
