// Directory lock: a program that writes a database directory holds an
// exclusive lock on the directory itself, one that only reads it a shared
// one, so that two loads, or a load and a reader, never meet in one
// directory. The lock is a flock on the directory (no file is added to it)
// and is held until the process ends.
#pragma once

enum {
    DIRECTORY_LOCK_SHARED = 0,      // readers: any number at once
    DIRECTORY_LOCK_EXCLUSIVE = 1,   // writers: alone
};

/* API */
// Takes the lock of `kind` on `directory` without waiting: 0 taken (or
// already held by this process), 1 the directory cannot be opened (there is
// nothing to lock; the caller goes on and meets the missing directory as it
// would without the lock), -1 another process holds a conflicting lock
// (errno EWOULDBLOCK) or flock failed (errno tells why).
int directory_lock(const char *directory, int kind);
// directory_lock; when it gives -1, writes "<program>: another program is
// using the database directory \"<directory>\"" (or the system's reason
// when flock itself failed) on standard error and exits 1.
void directory_lock_or_exit(const char *program, const char *directory, int kind);
