// Structural check through the library's native interface: DB->verify with
// its messages captured rather than written to standard error.
#include "tools/filecheck/structure_check.h"

#include <cstdio>
#include <cstring>
#include <db.h>
#include <sys/stat.h>

#include "tools/filecheck/read_guard.h"

enum {
    CHECK_CACHE_BYTES = 64 << 20,
};
// Files up to this size are mapped whole.
#define CHECK_MAP_BYTES ((size_t)1 << 40)

// What the check keeps of the library's messages.
typedef struct Capture {
    char *reason;
    size_t size;
    int messages;                // messages received; the first one is kept
} Capture;

static void keep_first_message(const DB_ENV *env, const char *, const char *message)
{
    Capture *c = (Capture *)env->app_private;
    if (c->messages++ == 0)
        snprintf(c->reason, c->size, "%s", message);
}

int structure_check(const char *path, char *reason, size_t size)
{
    if (size > 0)
        reason[0] = '\0';
    // The library would wait on a FIFO for a writer that never comes.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        snprintf(reason, size, "not a regular file");
        return -1;
    }
    Capture capture = {reason, size, 0};
    // A private environment in memory: its cache holds the check's own
    // records of the pages, and the file is mapped rather than copied page
    // by page into the cache (it is only read). Both halve the check's time
    // on big files; nothing is written beside the file.
    DB_ENV *env = nullptr;
    int rc = db_env_create(&env, 0);
    if (rc == 0) {
        env->app_private = &capture;
        env->set_errcall(env, keep_first_message);
        env->set_errfile(env, nullptr);
        env->set_cachesize(env, 0, CHECK_CACHE_BYTES, 1);
        env->set_mp_mmapsize(env, CHECK_MAP_BYTES);
        rc = env->open(env, nullptr, DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE, 0);
    }
    DB *db = nullptr;
    if (rc == 0)
        rc = db_create(&db, env, 0);
    if (rc != 0) {
        snprintf(reason, size, "%s", db_strerror(rc));
        if (env != nullptr)
            env->close(env, 0);
        return -1;
    }
    read_guard_file(path);
    // The handle is gone after verify, whatever it returns.
    rc = db->verify(db, path, nullptr, nullptr, 0);
    env->close(env, 0);
    if (rc == 0)
        return 0;
    if (capture.messages == 0)
        snprintf(reason, size, "%s", db_strerror(rc));
    return -1;
}
