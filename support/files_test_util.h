// Files of the tests: fresh temporary directories, their removal, and whole
// files read and written. For tests only; a test that cannot have its
// directory stops at once, since nothing it would check means anything.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <string>
#include <unistd.h>

// Every store is synced as it is made: an in-memory file system, where the
// system offers one, keeps the larger loads fast.
static const char TEST_MEMORY_TMP[] = "/dev/shm";

// A new empty directory of its own (remove it with remove_tree).
inline std::string make_temp_dir(void)
{
    const char *base = access(TEST_MEMORY_TMP, W_OK) == 0 ? TEST_MEMORY_TMP
                       : getenv("TMPDIR") != nullptr      ? getenv("TMPDIR")
                                                          : "/tmp";
    std::string path = std::string(base) + "/dbforge-test-XXXXXX";
    if (mkdtemp(path.data()) == nullptr) {
        fprintf(stderr, "mkdtemp in %s: %s\n", base, strerror(errno));
        abort();
    }
    return path;
}

inline int remove_tree_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return remove(path);
}

// Removes a directory tree without following its links; "" does nothing.
inline void remove_tree(const std::string &path)
{
    if (!path.empty())
        nftw(path.c_str(), remove_tree_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    std::string bytes;
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    return bytes;
}

// Writes bytes to a file (created or truncated); false on failure.
inline bool write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}
