// Directory lock: see dirlock.h. The descriptors stay open until the
// process ends; a lock belongs to its open descriptor, so a second open of
// the same directory by this process would conflict with the first: the
// locks held are remembered by device and inode.
#include "support/dirlock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

typedef struct HeldLock {
    dev_t device;
    ino_t inode;
    int fd;
    int kind;
} HeldLock;

static std::vector<HeldLock> held_locks;

static int flock_kind(int kind)
{
    return (kind == DIRECTORY_LOCK_EXCLUSIVE ? LOCK_EX : LOCK_SH) | LOCK_NB;
}

int directory_lock(const char *directory, int kind)
{
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    for (HeldLock &h : held_locks) {
        if (h.device != st.st_dev || h.inode != st.st_ino)
            continue;
        close(fd);
        if (h.kind >= kind)
            return 0;
        if (flock(h.fd, flock_kind(kind)) != 0)
            return -1;
        h.kind = kind;
        return 0;
    }
    if (flock(fd, flock_kind(kind)) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    held_locks.push_back({st.st_dev, st.st_ino, fd, kind});
    return 0;
}

void directory_lock_or_exit(const char *program, const char *directory, int kind)
{
    if (directory_lock(directory, kind) >= 0)
        return;
    fflush(stdout);
    if (errno == EWOULDBLOCK)
        fprintf(stderr, "%s: another program is using the database directory \"%s\"\n",
                program, directory);
    else
        fprintf(stderr, "%s: cannot lock the database directory \"%s\": %s\n", program,
                directory, strerror(errno));
    exit(1);
}
