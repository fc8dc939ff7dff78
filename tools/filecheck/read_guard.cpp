// Fault handlers of the reading programs. The handler only calls open(2),
// read(2), write(2) and _exit(2): the state of the library and of the heap
// is unknown once a fault has happened.
#include "tools/filecheck/read_guard.h"

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

enum { GUARD_STACK_BYTES = 64 * 1024 };

static const char *guard_program = "";
// The file each thread reads: a fault is handled on the thread that met it.
static thread_local char guard_path[PATH_MAX];
static thread_local volatile sig_atomic_t guard_path_length;   // 0 while the path is being changed
static char guard_stack[GUARD_STACK_BYTES];

static const struct {
    int signal;
    const char *what;
} GUARDED[] = {
    {SIGBUS, "bus error"},
    {SIGSEGV, "invalid memory access"},
    {SIGFPE, "arithmetic fault"},
    {SIGABRT, "abort"},
};

static void put(const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= (size_t)n;
    }
}

static void put_text(const char *text)
{
    size_t n = 0;
    while (text[n] != '\0')
        n++;
    put(text, n);
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One line of /proc/self/maps: "START-END PERMS OFFSET DEV INODE   PATH".
// The path when the line maps a file over address, else null.
static const char *mapped_file(const char *line, uintptr_t address)
{
    uintptr_t bounds[2] = {0, 0};
    const char *p = line;
    for (int b = 0; b < 2; b++, p++)
        for (int d; (d = hex_digit(*p)) >= 0; p++)
            bounds[b] = bounds[b] * 16 + (uintptr_t)d;
    if (address < bounds[0] || address >= bounds[1])
        return nullptr;
    while (*p != '\0' && *p != '/')
        p++;
    return *p == '/' ? p : nullptr;
}

// The file mapped over address, written into name; 0 when none is. Reads
// the maps with read(2) alone, line by line, in a buffer of its own.
static size_t file_at(uintptr_t address, char *name, size_t size)
{
    static char line[PATH_MAX + 256];
    int fd = open("/proc/self/maps", O_RDONLY);
    if (fd < 0)
        return 0;
    size_t used = 0;
    size_t found = 0;
    char c;
    while (found == 0 && read(fd, &c, 1) == 1) {
        if (c != '\n') {
            if (used + 1 < sizeof line)
                line[used++] = c;
            continue;
        }
        line[used] = '\0';
        used = 0;
        const char *path = mapped_file(line, address);
        while (path != nullptr && path[found] != '\0' && found < size) {
            name[found] = path[found];
            found++;
        }
    }
    close(fd);
    return found;
}

static void on_fault(int signal, siginfo_t *info, void *)
{
    const char *what = "fault";
    for (const auto &g : GUARDED)
        if (g.signal == signal)
            what = g.what;
    // A page of a mapped file names itself; other faults take the file the
    // program said it was reading.
    static char mapped[PATH_MAX];
    size_t length = 0;
    const char *name = mapped;
    if (signal == SIGBUS || signal == SIGSEGV)
        length = file_at((uintptr_t)info->si_addr, mapped, sizeof mapped);
    if (length == 0) {
        name = guard_path;
        length = (size_t)guard_path_length;
    }
    put_text(guard_program);
    put_text(": ");
    put_text(what);
    if (length > 0) {
        put_text(" while reading \"");
        put(name, length);
        put_text("\": the file is damaged");
    }
    put_text("\n");
    _exit(1);
}

void read_guard_install(const char *program)
{
    guard_program = program;
    stack_t stack;
    memset(&stack, 0, sizeof stack);
    stack.ss_sp = guard_stack;
    stack.ss_size = sizeof guard_stack;
    sigaltstack(&stack, nullptr);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigfillset(&action.sa_mask);
    for (const auto &g : GUARDED)
        sigaction(g.signal, &action, nullptr);
}

void read_guard_file(const char *path)
{
    guard_path_length = 0;
    size_t n = strnlen(path, sizeof guard_path);
    memcpy(guard_path, path, n);
    guard_path_length = (sig_atomic_t)n;
}
