// write-limit: the least time the database library needs to write the files of a finished load.
// Usage: write-limit [-c cachesize] DBDIR SCRATCHDIR
//
// Reads every .dbb file of DBDIR into memory (record by record, through the library's 1.85
// interface), then measures only the writing: it creates a fresh btree file of the same name in
// SCRATCHDIR for each, stores its records in key order, syncs every file once and closes them.
// It prints one line: files, records, bytes, and the wall and CPU seconds of the writing.

#include <db_185.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "support/std_descriptors.h"

static const int FILE_MODE = 0600;
static const size_t CHUNK_BYTES = 64u << 20;     // records are copied into chunks of this size
static const int DEFAULT_CACHE_BYTES = 100000;  // the library cache size a database gets by default
static const char DB_SUFFIX[] = ".dbb";

typedef struct {
    const unsigned char *key;
    const unsigned char *data;
    uint32_t key_size;
    uint32_t data_size;
} Record;

typedef struct {
    std::string name;
    std::vector<Record> records;
} FileImage;

// Stable storage for the copied bytes: chunks are never moved once allocated.
typedef struct {
    std::vector<unsigned char *> chunks;
    size_t used;  // bytes used in the last chunk
    size_t size;  // capacity of the last chunk
} Arena;

static unsigned char *arena_copy(Arena *a, const void *bytes, size_t n)
{
    if (a->chunks.empty() || a->size - a->used < n) {
        size_t size = n > CHUNK_BYTES ? n : CHUNK_BYTES;
        unsigned char *chunk = (unsigned char *)malloc(size);
        if (!chunk) {
            fprintf(stderr, "write-limit: out of memory\n");
            exit(1);
        }
        a->chunks.push_back(chunk);
        a->used = 0;
        a->size = size;
    }
    unsigned char *p = a->chunks.back() + a->used;
    if (n)
        memcpy(p, bytes, n);
    a->used += n;
    return p;
}

static bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// The library's default btree order: bytes compared unsigned, a prefix before the longer key.
static bool record_less(const Record &a, const Record &b)
{
    uint32_t n = a.key_size < b.key_size ? a.key_size : b.key_size;
    int c = n ? memcmp(a.key, b.key, n) : 0;
    return c != 0 ? c < 0 : a.key_size < b.key_size;
}

static BTREEINFO btree_info(int cache_bytes)
{
    BTREEINFO info;
    memset(&info, 0, sizeof info);
    info.cachesize = (unsigned)cache_bytes;
    return info;
}

static void read_file(const std::string &path, int cache_bytes, Arena *arena, FileImage *image)
{
    BTREEINFO info = btree_info(cache_bytes);
    DB *db = dbopen(path.c_str(), O_RDONLY, 0, DB_BTREE, &info);
    if (!db) {
        fprintf(stderr, "write-limit: %s: %s\n", path.c_str(), strerror(errno));
        exit(1);
    }
    DBT key, data;
    int rc;
    for (rc = db->seq(db, &key, &data, R_FIRST); rc == 0; rc = db->seq(db, &key, &data, R_NEXT)) {
        Record r;
        r.key = arena_copy(arena, key.data, key.size);
        r.key_size = (uint32_t)key.size;
        r.data = arena_copy(arena, data.data, data.size);
        r.data_size = (uint32_t)data.size;
        image->records.push_back(r);
    }
    if (rc < 0) {
        fprintf(stderr, "write-limit: %s: read error: %s\n", path.c_str(), strerror(errno));
        exit(1);
    }
    db->close(db);
}

static double now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double cpu_seconds()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static void usage(const char *prog)
{
    fprintf(stderr, "usage: %s [-c cachesize] DBDIR SCRATCHDIR\n", prog);
    exit(1);
}

int main(int argc, char **argv)
{
    std_descriptors_open();
    int cache_bytes = DEFAULT_CACHE_BYTES;
    int opt;
    while ((opt = getopt(argc, argv, "c:")) != -1) {
        if (opt != 'c')
            usage(argv[0]);
        char *end;
        long v = strtol(optarg, &end, 10);
        if (*end || v < 0 || v > 0x7fffffff)
            usage(argv[0]);
        cache_bytes = (int)v;
    }
    if (argc - optind != 2)
        usage(argv[0]);
    std::string db_dir = argv[optind], scratch = argv[optind + 1];

    DIR *dir = opendir(db_dir.c_str());
    if (!dir) {
        fprintf(stderr, "write-limit: %s: %s\n", db_dir.c_str(), strerror(errno));
        return 1;
    }
    std::vector<std::string> names;
    for (struct dirent *e; (e = readdir(dir));)
        if (ends_with(e->d_name, DB_SUFFIX))
            names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    if (names.empty()) {
        fprintf(stderr, "write-limit: no %s file in %s\n", DB_SUFFIX, db_dir.c_str());
        return 1;
    }

    Arena arena = {{}, 0, 0};
    std::vector<FileImage> images(names.size());
    size_t records = 0, bytes = 0;
    for (size_t i = 0; i < names.size(); i++) {
        images[i].name = names[i];
        read_file(db_dir + "/" + names[i], cache_bytes, &arena, &images[i]);
        std::sort(images[i].records.begin(), images[i].records.end(), record_less);
        records += images[i].records.size();
        for (const Record &r : images[i].records)
            bytes += r.key_size + r.data_size;
    }

    if (mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "write-limit: %s: %s\n", scratch.c_str(), strerror(errno));
        return 1;
    }
    // A file left by an earlier run would be truncated anyway; removing it first keeps the
    // measured work to creating fresh files.
    for (const std::string &n : names)
        unlink((scratch + "/" + n).c_str());

    double wall0 = now_seconds(), cpu0 = cpu_seconds();
    std::vector<DB *> handles(names.size());
    for (size_t i = 0; i < images.size(); i++) {
        std::string path = scratch + "/" + images[i].name;
        BTREEINFO info = btree_info(cache_bytes);
        DB *db = dbopen(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, FILE_MODE, DB_BTREE, &info);
        if (!db) {
            fprintf(stderr, "write-limit: %s: %s\n", path.c_str(), strerror(errno));
            return 1;
        }
        for (const Record &r : images[i].records) {
            DBT key, data;
            key.data = (void *)r.key;
            key.size = r.key_size;
            data.data = (void *)r.data;
            data.size = r.data_size;
            if (db->put(db, &key, &data, 0) != 0) {
                fprintf(stderr, "write-limit: %s: put failed: %s\n", path.c_str(),
                        strerror(errno));
                return 1;
            }
        }
        handles[i] = db;
    }
    for (DB *db : handles)
        if (db->sync(db, 0) != 0) {
            fprintf(stderr, "write-limit: sync failed: %s\n", strerror(errno));
            return 1;
        }
    for (DB *db : handles)
        db->close(db);
    double wall = now_seconds() - wall0, cpu = cpu_seconds() - cpu0;

    printf("write-limit: files=%zu records=%zu bytes=%zu wall=%.6f cpu=%.6f\n", names.size(),
           records, bytes, wall, cpu);
    for (unsigned char *c : arena.chunks)
        free(c);
    return 0;
}
