// Closed standard descriptors are filled with /dev/null, so that the next
// file opened never takes number 0, 1 or 2.
#include "support/std_descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// In a child: closes the descriptors of `closed` (bit n for descriptor n),
// fills them, opens a file; its status tells what went wrong, 0 nothing.
int child_status(int closed)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd = 0; fd < 3; fd++)
            if (closed & (1 << fd))
                close(fd);
        std_descriptors_open();
        struct stat null_st, st;
        if (stat("/dev/null", &null_st) != 0)
            _exit(2);
        for (int fd = 0; fd < 3; fd++) {
            if (fstat(fd, &st) != 0)
                _exit(3);
            // an open descriptor is left as it was
            if ((closed & (1 << fd)) && st.st_rdev != null_st.st_rdev)
                _exit(4);
        }
        int next = open("/dev/null", O_RDONLY);
        _exit(next >= 3 ? 0 : 5);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(StdDescriptors, EveryClosedOneIsFilled)
{
    for (int closed = 0; closed < 8; closed++)
        EXPECT_EQ(child_status(closed), 0) << "closed mask " << closed;
}

}  // namespace
