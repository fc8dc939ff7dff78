// Standard descriptors kept open: see std_descriptors.h.
#include "support/std_descriptors.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

enum { STD_DESCRIPTORS = 3 };

void std_descriptors_open(void)
{
    for (int fd = 0; fd < STD_DESCRIPTORS; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // the lowest free number is fd itself: the ones below are open now
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd < 0)
            _exit(1);
        if (null_fd != fd) {
            if (dup2(null_fd, fd) < 0)
                _exit(1);
            close(null_fd);
        }
    }
}
