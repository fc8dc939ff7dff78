// Directory lock against a lock held on another descriptor, as another
// program holds it: writers alone, readers together.
#include "support/dirlock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include "support/files_test_util.h"

namespace {

// A lock held on its own open of the directory conflicts with ours, as
// another process's would.
int hold(const std::string &dir, int how)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, how | LOCK_NB), 0);
    return fd;
}

TEST(DirectoryLock, ConflictsAreRefusedAtOnce)
{
    struct Case {
        int held;      // the other holder's flock kind
        int kind;      // ours
        int result;
    } cases[] = {
        {LOCK_EX, DIRECTORY_LOCK_EXCLUSIVE, -1},
        {LOCK_EX, DIRECTORY_LOCK_SHARED, -1},
        {LOCK_SH, DIRECTORY_LOCK_EXCLUSIVE, -1},
        {LOCK_SH, DIRECTORY_LOCK_SHARED, 0},
    };
    for (const Case &c : cases) {
        std::string dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        int fd = hold(dir, c.held);
        errno = 0;
        EXPECT_EQ(directory_lock(dir.c_str(), c.kind), c.result) << c.held << " " << c.kind;
        if (c.result < 0) {
            EXPECT_EQ(errno, EWOULDBLOCK);
        }
        close(fd);
        rmdir(dir.c_str());
    }
}

TEST(DirectoryLock, HeldUntilExitAndTakenOnceByThisProcess)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(directory_lock(dir.c_str(), DIRECTORY_LOCK_SHARED), 0);
    // the process asking again, even for more, is not its own obstacle
    EXPECT_EQ(directory_lock(dir.c_str(), DIRECTORY_LOCK_SHARED), 0);
    EXPECT_EQ(directory_lock(dir.c_str(), DIRECTORY_LOCK_EXCLUSIVE), 0);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0);
    close(fd);
    rmdir(dir.c_str());
}

TEST(DirectoryLock, MissingDirectoryIsLeftToTheCaller)
{
    EXPECT_EQ(directory_lock("/nonexistent/dbforge/db", DIRECTORY_LOCK_EXCLUSIVE), 1);
}

TEST(DirectoryLock, BusyDirectoryEndsTheProgramWithItsMessage)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    int fd = hold(dir, LOCK_EX);
    EXPECT_EXIT(directory_lock_or_exit("prog", dir.c_str(), DIRECTORY_LOCK_SHARED),
                ::testing::ExitedWithCode(1),
                "prog: another program is using the database directory \"" + dir + "\"");
    close(fd);
    rmdir(dir.c_str());
}

}  // namespace
