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

enum {
    FLAGS_MASK = 0x7fffffff,
    WALK_BYTES_PER_RECORD = 4,   // two 2-byte slots on a leaf page
};

int ldbm_sync_each_store = 1;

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

DbHandle ldbm_file_open(const char *path, int flags, int mode, int cachesize)
{
    if (flags & O_CREAT)
        remove_library_temp_file(path);
    BTREEINFO info;
    memset(&info, 0, sizeof info);
    info.cachesize = (u_int32_t)cachesize;
    return dbopen(path, flags, mode, DB_BTREE, &info);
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

int ldbm_store(DbHandle db, Datum key, Datum data, int flags)
{
    int rc = db->put(db, &key, &data, (u_int)(flags & FLAGS_MASK));
    // A change that did not reach the disk has not been made.
    if (ldbm_sync_each_store && db->sync(db, 0) != 0)
        return -1;
    return rc;
}

int ldbm_delete(DbHandle db, Datum key)
{
    int rc = db->del(db, &key, 0);
    if (ldbm_sync_each_store && db->sync(db, 0) != 0)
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
    Datum key, data;
    u_int flag = R_FIRST;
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
