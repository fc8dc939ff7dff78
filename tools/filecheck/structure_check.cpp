// Structural check through the library's native interface: DB->verify with
// its messages captured rather than written to standard error.
#include "tools/filecheck/structure_check.h"

#include <cstdio>
#include <cstring>
#include <db.h>
#include <sys/stat.h>
#include <sys/stat.h>

#include "tools/filecheck/read_guard.h"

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
    DB *db = nullptr;
    int rc = db_create(&db, nullptr, 0);
    if (rc != 0) {
        snprintf(reason, size, "%s", db_strerror(rc));
        return -1;
    }
    db->dbenv->app_private = &capture;
    db->set_errcall(db, keep_first_message);
    db->set_errfile(db, nullptr);
    read_guard_file(path);
    // The handle is gone after verify, whatever it returns.
    rc = db->verify(db, path, nullptr, nullptr, 0);
    if (rc == 0)
        return 0;
    if (capture.messages == 0)
        snprintf(reason, size, "%s", db_strerror(rc));
    return -1;
}
