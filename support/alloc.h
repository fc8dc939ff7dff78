// Checked allocation (never returns null: running out of memory ends the
// program with status 1) and counted values with their copy and release.
#pragma once

#include <stddef.h>

// A counted byte string; copies from ber_bvdup carry a zero byte after the
// value_length bytes, so text values also read as C strings.
typedef struct BerValue {
    unsigned int value_length;
    char *value_bytes;
} BerValue;

/* API */
// malloc that never returns null; exits 1 (traced with any debug bit set).
void *checked_malloc(size_t size);
// realloc that never returns null; a null block is checked_malloc.
void *checked_realloc(void *block, size_t size);
// calloc that never returns null.
void *checked_calloc(size_t count, size_t size);
// Called first by every main: from then on a failed allocation of the
// standard library (operator new, or a std::bad_alloc nobody catches, in
// any thread) writes "<program>: out of memory" on standard error and exits
// with status 1, exit handlers included. Only the first thread to fail
// exits; any other that fails meanwhile waits for the end of the process.
void alloc_failure_exit_install(void);
// Memory has just run out: "<program>: out of memory" on standard error and
// exit status 1, allocating nothing.
[[noreturn]] void alloc_out_of_memory_exit(void);
// A fresh copy of v with a terminating zero byte; null when memory runs out.
BerValue *ber_bvdup(const BerValue *v);
// Frees the bytes (if any) and the record; null does nothing.
void ber_bvfree(BerValue *v);
// Frees every value up to the terminating null, then the array.
void ber_bvecfree(BerValue **values);
