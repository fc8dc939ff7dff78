// Database files: btree open/close/sync and synced single-key operations
// over the library's 1.85 interface.
#include "store/dbfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/write_guard.h"
#include "support/fatal.h"

enum {
    FLAGS_MASK = 0x7fffffff,
    PERMISSION_BITS = 0777,      // of the mode a file is created with: no set-id, no sticky bit
    TEXT_FILE_MODE = 0666,       // as fopen creates a file, before the umask
    WALK_BYTES_PER_RECORD = 4,   // two 2-byte slots on a leaf page
};

static const char REFUSED_LINK[] = "is a symbolic link";
static const char REFUSED_SPECIAL[] = "is not a regular file";

// The library creates a file under this prefix beside it and renames it
// once made; a load killed in between leaves the temporary file, which the
// library then takes for another process's creation and waits for forever.
static const char LIBRARY_TEMP_PREFIX[] = "__db.";

// A load owns its database directory: a leftover temporary file of the
// library for `path` is removed before the file is created.
static void remove_library_temp_file(const char *path)
{
    const char *slash = strrchr(path, '/');
    size_t dir_length = slash != nullptr ? (size_t)(slash - path) + 1 : 0;
    size_t size = strlen(path) + sizeof LIBRARY_TEMP_PREFIX;
    char *temp = (char *)malloc(size);
    if (temp == nullptr)
        return;
    snprintf(temp, size, "%.*s%s%s", (int)dir_length, path, LIBRARY_TEMP_PREFIX,
             path + dir_length);
    unlink(temp);
    free(temp);
}

const char *ldbm_file_refusal(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return nullptr;
    if (S_ISLNK(st.st_mode))
        return REFUSED_LINK;
    return S_ISREG(st.st_mode) ? nullptr : REFUSED_SPECIAL;
}

[[noreturn]] static void refuse(const char *path, const char *reason)
{
    fflush(stdout);
    fatal_exit("database file \"%s\" %s: refused", path, reason);
}

void ldbm_file_check_or_exit(const char *path)
{
    const char *reason = ldbm_file_refusal(path);
    if (reason != nullptr)
        refuse(path, reason);
}

FILE *ldbm_text_file_rewrite(const char *path)
{
    struct stat st;
    // A directory fails the open, and its caller reports it as it always has.
    if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return nullptr;
    }
    ldbm_file_check_or_exit(path);
    // Not blocking: a FIFO put there since the check fails instead of waiting.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, TEXT_FILE_MODE);
    if (fd < 0) {
        if (errno == ELOOP)
            refuse(path, REFUSED_LINK);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        refuse(path, REFUSED_SPECIAL);
    }
    int fl = fcntl(fd, F_GETFL);
    FILE *f = nullptr;
    if (fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0 && ftruncate(fd, 0) == 0)
        f = fdopen(fd, "w");
    if (f == nullptr) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return f;
}

DbHandle ldbm_file_open(const char *path, int flags, int mode, int cachesize)
{
    if (flags & O_CREAT)
        remove_library_temp_file(path);
    ldbm_write_guard_install();
    // A reader would wait on a FIFO under the name for a writer that never
    // comes (a writer's open refuses such a name before it gets here).
    struct stat st;
    if (!(flags & (O_WRONLY | O_RDWR | O_CREAT)) && stat(path, &st) == 0 &&
        !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    BTREEINFO info;
    memset(&info, 0, sizeof info);
    info.cachesize = (u_int32_t)cachesize;
    return dbopen(path, flags, mode & PERMISSION_BITS, DB_BTREE, &info);
}

int ldbm_file_close(DbHandle db)
{
    return db->close(db);
}

int ldbm_file_sync(DbHandle db)
{
    return db->sync(db, 0);
}

Datum ldbm_datum_empty(void)
{
    Datum d;
    d.data = nullptr;
    d.size = 0;
    return d;
}

Datum ldbm_datum_of(const void *bytes, unsigned int size)
{
    Datum d;
    d.data = const_cast<void *>(bytes);
    d.size = size;
    return d;
}

Datum ldbm_datum_copy(DbHandle, Datum d)
{
    if (d.size == 0)
        return ldbm_datum_empty();
    Datum copy;
    // Plain allocator: a failed copy reads as "not found" to every caller.
    copy.data = malloc(d.size);
    copy.size = d.size;
    if (copy.data != nullptr)
        memcpy(copy.data, d.data, d.size);
    return copy;
}

void ldbm_datum_release(DbHandle, Datum d)
{
    free(d.data);
}

Datum ldbm_lookup(DbHandle db, Datum key)
{
    Datum out = ldbm_datum_empty();
    if (db->get(db, &key, &out, 0) != 0)
        return ldbm_datum_empty();
    return ldbm_datum_copy(db, out);
}

int ldbm_put(DbHandle db, Datum key, Datum data, int flags)
{
    return db->put(db, &key, &data, (u_int)(flags & FLAGS_MASK));
}

int ldbm_store(DbHandle db, Datum key, Datum data, int flags)
{
    int rc = ldbm_put(db, key, data, flags);
    // A change that did not reach the disk has not been made.
    if (db->sync(db, 0) != 0)
        return -1;
    return rc;
}

int ldbm_delete(DbHandle db, Datum key)
{
    int rc = db->del(db, &key, 0);
    if (db->sync(db, 0) != 0)
        return -1;
    return rc;
}

// More records than a btree file of its size can hold: each record takes
// at least its two 2-byte slots (key and data) on a leaf page. A walk that
// gets past it is going round leaf pages linked in a circle. -1 (no limit)
// when the handle has no file to measure, or may write: its cache may then
// hold pages the file does not have yet.
static long long records_beyond(DbHandle db)
{
    struct stat st;
    int fd = db->fd(db);
    if (fd < 0 || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY || fstat(fd, &st) != 0)
        return -1;
    return (long long)st.st_size / WALK_BYTES_PER_RECORD + 1;
}

int ldbm_file_walk(DbHandle db, LdbmWalkVisit visit, void *arg)
{
    return ldbm_file_walk_from(db, ldbm_datum_empty(), visit, arg);
}

int ldbm_file_walk_from(DbHandle db, Datum from, LdbmWalkVisit visit, void *arg)
{
    Datum key = from, data;
    u_int flag = from.size == 0 ? R_FIRST : R_CURSOR;
    long long limit = records_beyond(db);
    for (long long seen = 0;; seen++) {
        if (seen == limit)
            return -1;
        int rc = db->seq(db, &key, &data, flag);
        if (rc != 0)
            return rc == 1 ? 0 : -1;
        rc = visit(key, data, arg);
        if (rc != 0)
            return rc;
        flag = R_NEXT;
    }
}
