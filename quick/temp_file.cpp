// Temporary files: unnamed (O_TMPFILE) where the file system has them, else
// named and unlinked at once; whole reads and writes at an offset.
#include "quick/temp_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static const char TEMP_NAME[] = "/.dbforge-quick-XXXXXX";

int quick_write_at(int fd, const void *bytes, size_t n, uint64_t offset)
{
    const char *p = (const char *)bytes;
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, (off_t)offset);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
        offset += (uint64_t)w;
    }
    return 0;
}

int quick_read_at(int fd, void *bytes, size_t n, uint64_t offset)
{
    char *p = (char *)bytes;
    while (n > 0) {
        ssize_t r = pread(fd, p, n, (off_t)offset);
        if (r <= 0) {
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0)
                errno = EIO;
            return -1;
        }
        p += r;
        n -= (size_t)r;
        offset += (uint64_t)r;
    }
    return 0;
}

int quick_temp_file(const char *directory)
{
    int fd = open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = std::string(directory) + TEMP_NAME;
    std::vector<char> name(path.begin(), path.end());
    name.push_back(0);
    fd = mkstemp(name.data());
    if (fd >= 0)
        unlink(name.data());
    return fd;
}

