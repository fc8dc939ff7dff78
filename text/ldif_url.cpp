// File values of today's LDIF. The URL's path must name a file below the
// input file's directory, either as it is written or once the links of its
// directory part are resolved; it is then opened relative to that directory
// with openat2 and RESOLVE_BENEATH, so that whatever the path holds ("..",
// links, a rename meanwhile) the kernel never leaves the directory.
#include "text/ldif_url.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <map>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum {
    OPEN_TRIES = 8,           // openat2 says EAGAIN when a rename races it
    READ_STEP = 1 << 16,
};

static const char FILE_SCHEME[] = "file://";

// What a file value's file was when first read; a later read of the same
// path must find the same, or the passes would store different values.
// Only the thread that reads the input reads file values.
typedef struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
} FileIdentity;

static std::map<std::string, FileIdentity> seen_files;

void ldif_url_base_init(LdifUrlBase *base)
{
    base->dir_fd = -1;
    base->real.clear();
}

void ldif_url_base_close(LdifUrlBase *base)
{
    if (base->dir_fd >= 0)
        close(base->dir_fd);
    ldif_url_base_init(base);
}

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The absolute path of a file:// URL with its %-escapes decoded.
static int url_path(const std::string &url, std::string *path, std::string *why)
{
    size_t scheme = sizeof FILE_SCHEME - 1;
    if (url.size() < scheme || strncasecmp(url.c_str(), FILE_SCHEME, scheme) != 0) {
        *why = "only file:// URLs are read";
        return -1;
    }
    size_t slash = url.find('/', scheme);
    std::string host = url.substr(scheme, slash == std::string::npos ? slash : slash - scheme);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) {
        *why = "the file is on another host (\"" + host + "\")";
        return -1;
    }
    if (slash == std::string::npos) {
        *why = "the URL names no file";
        return -1;
    }
    path->clear();
    for (size_t i = slash; i < url.size(); i++) {
        char c = url[i];
        if (c == '%') {
            int high = i + 2 < url.size() ? hex_value(url[i + 1]) : -1;
            int low = i + 2 < url.size() ? hex_value(url[i + 2]) : -1;
            if (high < 0 || low < 0) {
                *why = "a % in the path is not followed by two hexadecimal digits";
                return -1;
            }
            c = (char)(high * 16 + low);
            i += 2;
            if (c == '\0') {
                *why = "the path holds %00";
                return -1;
            }
        }
        path->push_back(c);
    }
    return 0;
}

static int open_base(LdifUrlBase *base, const char *input, std::string *why)
{
    if (base->dir_fd >= 0)
        return 0;
    if (input == nullptr || strcmp(input, "-") == 0) {
        *why = "standard input has no directory to read files from";
        return -1;
    }
    std::string dir = input;
    size_t cut = dir.rfind('/');
    dir = cut == std::string::npos ? "." : cut == 0 ? "/" : dir.substr(0, cut);
    int fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    char *real = fd >= 0 ? realpath(dir.c_str(), nullptr) : nullptr;
    if (real == nullptr) {
        *why = "the input file's directory \"" + dir + "\": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    base->dir_fd = fd;
    base->real = real;
    free(real);
    return 0;
}

// *rest = path below dir (dir absolute, with no final slash but "/").
static bool below(const std::string &dir, const std::string &path, std::string *rest)
{
    if (dir == "/") {
        *rest = path;
        return true;
    }
    if (path.compare(0, dir.size(), dir) != 0 ||
        (path.size() > dir.size() && path[dir.size()] != '/'))
        return false;
    *rest = path.substr(dir.size());
    return true;
}

// The URL's path relative to the base directory.
static int relative_path(const LdifUrlBase *base, const std::string &path, std::string *rel,
                         std::string *why)
{
    if (!below(base->real, path, rel)) {
        // the directory part may reach the base through links
        size_t cut = path.rfind('/');
        std::string parent = cut == 0 ? "/" : path.substr(0, cut);
        char *real = realpath(parent.c_str(), nullptr);
        std::string rest;
        bool inside = real != nullptr && below(base->real, real, &rest);
        free(real);
        if (!inside) {
            *why = "the file is not below the input file's directory \"" + base->real + "\"";
            return -1;
        }
        *rel = rest + path.substr(cut);
    }
    size_t start = rel->find_first_not_of('/');
    *rel = start == std::string::npos ? "" : rel->substr(start);
    if (rel->empty()) {
        *why = "the URL names the input file's directory itself";
        return -1;
    }
    return 0;
}

static int open_beneath(int dir_fd, const std::string &rel, std::string *why)
{
    struct open_how how;
    memset(&how, 0, sizeof how);
    // O_NONBLOCK: a FIFO opens at once, and is then refused as not a file.
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int i = 0; i < OPEN_TRIES; i++) {
        long fd = syscall(SYS_openat2, dir_fd, rel.c_str(), &how, sizeof how);
        if (fd >= 0)
            return (int)fd;
        if (errno != EAGAIN && errno != EINTR)
            break;
    }
    if (errno == EXDEV)
        *why = "the path leads out of the input file's directory (through \"..\" or a link)";
    else if (errno == ENOSYS)
        *why = "this system cannot open a file confined to a directory (no openat2)";
    else
        *why = strerror(errno);
    return -1;
}

static int same_as_before(const std::string &key, const struct stat &st, std::string *why)
{
    FileIdentity now = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    auto seen = seen_files.emplace(key, now);
    const FileIdentity &was = seen.first->second;
    if (seen.second || (was.device == now.device && was.inode == now.inode &&
                        was.size == now.size && was.modified.tv_sec == now.modified.tv_sec &&
                        was.modified.tv_nsec == now.modified.tv_nsec))
        return 0;
    *why = "the file changed during the load (another file, size or modification time "
           "than the first reading found)";
    return -1;
}

static int read_bytes(int fd, off_t size, std::string *bytes, std::string *why)
{
    bytes->clear();
    char buffer[READ_STEP];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            return -1;
        }
        if (n == 0)
            break;
        bytes->append(buffer, (size_t)n);
        if (bytes->size() > (size_t)size) {
            *why = "the file grew while it was read";
            return -1;
        }
    }
    if (bytes->size() != (size_t)size) {
        *why = "the file shrank while it was read";
        return -1;
    }
    return 0;
}

int ldif_url_read(LdifUrlBase *base, const char *input, const std::string &url,
                  std::string *bytes, std::string *why)
{
    std::string path, rel;
    if (url_path(url, &path, why) != 0 || open_base(base, input, why) != 0 ||
        relative_path(base, path, &rel, why) != 0)
        return -1;
    int fd = open_beneath(base->dir_fd, rel, why);
    if (fd < 0)
        return -1;
    struct stat st;
    int result = -1;
    if (fstat(fd, &st) != 0)
        *why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        *why = "not a regular file";
    else if (st.st_size > LDIF_URL_VALUE_MAX)
        *why = "the file is larger than a value may be (" + std::to_string(LDIF_URL_VALUE_MAX) +
               " bytes)";
    else if (same_as_before(base->real + "/" + rel, st, why) == 0)
        result = read_bytes(fd, st.st_size, bytes, why);
    close(fd);
    return result;
}
