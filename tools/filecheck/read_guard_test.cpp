/*
 * Checks the fault handlers with death tests: each guarded statement runs in a child process, so
 * the handlers and the exit stay out of the test runner, which compares the child's status and
 * standard error. One test raises signals and expects the path given to read_guard_file; the other
 * causes a real bus error and expects the mapped file's path instead.
 */
#include "tools/filecheck/read_guard.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "support/files_test_util.h"

// A fault in the library becomes a message naming the file and status 1.
TEST(ReadGuardDeathTest, FaultNamesTheFileAndEndsWithStatusOne)
{
    static const struct {
        int signal;
        const char *message;
    } cases[] = {
        {SIGBUS, "tool: bus error while reading \"db/dn2id.dbb\": the file is damaged\n"},
        {SIGSEGV, "tool: invalid memory access while reading \"db/dn2id.dbb\""},
        {SIGABRT, "tool: abort while reading \"db/dn2id.dbb\""},
    };
    // exit(0) is reached only if the handler returns, and then fails the status check.
    for (const auto &c : cases)
        EXPECT_EXIT(
            {
                read_guard_install("tool");
                read_guard_file("db/dn2id.dbb");
                raise(c.signal);
                exit(0);
            },
            ::testing::ExitedWithCode(1), c.message)
            << c.signal;
}

// A bus error on a page of a mapped file past its end names that file,
// whatever file was named last.
TEST(ReadGuardDeathTest, BusErrorOnMappedFileNamesThatFile)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/short.dbb";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // The file fills exactly one page but two are mapped, so the first byte of the second lies
    // past its end.
    long page = sysconf(_SC_PAGESIZE);
    ASSERT_EQ(ftruncate(fd, page), 0);
    EXPECT_EXIT(
        {
            read_guard_install("tool");
            read_guard_file("db/other.dbb");
            void *map = mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, fd, 0);
            if (map == MAP_FAILED)
                exit(2);
            volatile const char *beyond = (const char *)map + page;
            exit(*beyond == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(1), "tool: bus error while reading \"" + path + "\"");
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}
