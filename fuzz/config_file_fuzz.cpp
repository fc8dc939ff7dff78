// Whole configuration files on any bytes: config_read_file with every
// directive handler behind it. The reader ends the program on a bad line, so
// each input is read in a child process; a child that dies of a signal, or
// exits with anything but 0 or 1 (the sanitizers and libFuzzer's own crash
// report use other statuses), is a crash of the parent. The child's coverage
// counters are copied back before it ends into libFuzzer's extra counters,
// so the search is still guided by the code the child ran.
// The child runs in a directory holding the test configuration's include
// files, with standard input from /dev/null.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/backend.h"
#include "config/config.h"
#include "fuzz/fuzz_common.h"
#include "store/ldbm_config.h"

extern "C" {
extern uint8_t __start___sancov_cntrs[] __attribute__((weak));
extern uint8_t __stop___sancov_cntrs[] __attribute__((weak));
}

enum { EXTRA_COUNTERS = 1 << 16 };

// Counters that libFuzzer reads as features after each input, besides the
// parent's own.
__attribute__((section("__libfuzzer_extra_counters"))) static uint8_t child_counters[EXTRA_COUNTERS];

static char directory[] = "/tmp/config_file_fuzz.XXXXXX";
static uint8_t *shared_counters;
static size_t counter_bytes;

static void copy_file(const std::string &from, const std::string &to)
{
    FILE *in = fopen(from.c_str(), "rb");
    FILE *out = fopen(to.c_str(), "wb");
    if (in != nullptr && out != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            fwrite(buf, 1, n, out);
    }
    if (in != nullptr)
        fclose(in);
    if (out != nullptr)
        fclose(out);
}

static const char *const include_files[] = {"access.conf", "attributes.conf",
                                            "objectclasses.conf"};

// At the end of a run (children leave through _exit and never get here).
static void remove_directory(void)
{
    for (const char *name : include_files)
        unlink((std::string(directory) + "/" + name).c_str());
    unlink((std::string(directory) + "/rosterd.conf").c_str());
    unlink((std::string(directory) + "/dbforge.trc").c_str());
    rmdir(directory);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (mkdtemp(directory) == nullptr)
        abort();
    atexit(remove_directory);
    ldbm_type_register();
    // This file is fuzz/config_file_fuzz.cpp of the source tree.
    std::string source = __FILE__;
    source = source.substr(0, source.rfind('/'));
    source = source.substr(0, source.rfind('/'));
    for (const char *name : include_files)
        copy_file(source + "/tests/config_fixture/" + name, std::string(directory) + "/" + name);
    if (+__start___sancov_cntrs != nullptr && +__stop___sancov_cntrs > +__start___sancov_cntrs)
        counter_bytes = (size_t)(__stop___sancov_cntrs - __start___sancov_cntrs);
    if (counter_bytes > 0) {
        shared_counters = (uint8_t *)mmap(nullptr, counter_bytes, PROT_READ | PROT_WRITE,
                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared_counters == MAP_FAILED)
            abort();
    }
    return 0;
}

// Runs first at the child's exit (handlers run in reverse order), before
// libFuzzer's own, which would report any exit as a crash.
static void child_exit(int status, void *)
{
    if (counter_bytes > 0)
        memcpy(shared_counters, __start___sancov_cntrs, counter_bytes);
    _exit(status);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    std::string path = std::string(directory) + "/rosterd.conf";
    FILE *out = fopen(path.c_str(), "wb");
    FUZZ_CHECK(out != nullptr);
    fwrite(data, 1, size, out);
    fclose(out);

    if (counter_bytes > 0)
        memset(shared_counters, 0, counter_bytes);
    pid_t child = fork();
    FUZZ_CHECK(child >= 0);
    if (child == 0) {
        on_exit(child_exit, nullptr);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (chdir(directory) != 0)
            _exit(2);
        debug_level = size > 0 && (data[0] & 7) == 7 ? DEBUG_ANY : 0;
        Backend *current = nullptr;
        config_read_file("rosterd.conf", &current);
        exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        FUZZ_CHECK(errno == EINTR);
    for (size_t i = 0; i < counter_bytes && i < EXTRA_COUNTERS; i++)
        child_counters[i] = shared_counters[i];
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "config reader child died of signal %d\n", WTERMSIG(status));
        abort();
    }
    if (WEXITSTATUS(status) > 1) {
        fprintf(stderr, "config reader child exited with status %d\n", WEXITSTATUS(status));
        abort();
    }
    return 0;
}
