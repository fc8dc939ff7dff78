// The driver's checks of the LDIF input: not the trace file, a regular file
// unless the load reads it once, and the same unchanged file at every open.
#include "loader/input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loader/driver.h"
#include "loader/phase.h"
#include "support/fatal.h"
#include "support/input_stream.h"
#include "support/trace.h"

// The file as the first open found it; every pass must read these bytes.
static struct {
    int known;
    dev_t device;
    ino_t inode;
    off_t size;
    struct timespec modified;
} first_open;

static int opened_once;

const char *input_name(const char *path)
{
    return strcmp(path, INPUT_STDIN) == 0 ? "standard input" : path;
}

void input_refuse_trace_file(const char *path)
{
    struct stat input, trace;
    if (path == nullptr || strcmp(path, INPUT_STDIN) == 0 || stat(path, &input) != 0 ||
        stat(TRACE_FILE, &trace) != 0)
        return;
    if (input.st_dev != trace.st_dev || input.st_ino != trace.st_ino)
        return;
    fflush(stdout);
    fatal_exit("%s: the input is the trace file " TRACE_FILE ", which every run truncates "
               "before it reads the input; copy it to another name first",
               path);
}

// An input that can be read only once, refused by a load that reads it again.
[[noreturn]] static void refuse_read_once(const char *path, const char *why)
{
    fflush(stdout);
    fatal_exit("%s: not a regular file: %s", path, why);
}

static int is_read_once(const struct stat *st)
{
    return !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode);
}

// Standard input is read where it is, once: only a quick load at debug
// level 0 reads its input no more than that.
static void take_stdin(void)
{
    if (!quick_mode || debug_level != 0) {
        fflush(stdout);
        fatal_exit("-i -: standard input can be read only once, and %s reads the input again; "
                   "use -q (at debug level 0), or give a file",
                   quick_mode ? "a quick load with -d" : "a load without -q");
    }
    if (input_stream_unpack_stdin() != 0) {
        int e = errno;
        fprintf(stderr, "%s: %s\n", input_name(INPUT_STDIN), strerror(e));
        fatal_exit("standard input cannot be read: %s", strerror(e));
    }
    opened_once = 1;
}

void input_check(const char *path)
{
    if (strcmp(path, INPUT_STDIN) == 0) {
        take_stdin();
        return;
    }
    // Looked at before it is opened: opening a FIFO waits for its writer.
    struct stat st;
    int read_once = stat(path, &st) == 0 && is_read_once(&st);
    if (read_once && !quick_mode)
        refuse_read_once(path, "a load without -q reads the input once per pass, which only "
                               "a regular file allows; -q reads it once");
    if (read_once && debug_level != 0)
        refuse_read_once(path, "with -d every pass of a quick load reads the input again, "
                               "which only a regular file allows; use a regular file or "
                               "debug level 0");
    reopen_input_or_exit(path);
    // The path may have been replaced between the look and the open.
    if (fstat(input_stream_fd(stdin), &st) == 0 && !is_read_once(&st))
        return;
    if (!read_once)
        refuse_read_once(path, "it was replaced by one as it was opened");
    opened_once = 1;
}

int input_opened_once(void)
{
    return opened_once;
}

void input_check_unchanged(const char *path, const struct stat *st)
{
    if (!first_open.known) {
        first_open.known = 1;
        first_open.device = st->st_dev;
        first_open.inode = st->st_ino;
        first_open.size = st->st_size;
        first_open.modified = st->st_mtim;
        return;
    }
    if (st->st_dev == first_open.device && st->st_ino == first_open.inode &&
        st->st_size == first_open.size && st->st_mtim.tv_sec == first_open.modified.tv_sec &&
        st->st_mtim.tv_nsec == first_open.modified.tv_nsec)
        return;
    fflush(stdout);
    fatal_exit("%s: the input changed during the load (another file, size or modification "
               "time than the first pass read); the database is incomplete",
               path);
}
