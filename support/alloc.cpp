// Checked allocators and counted values. Out of memory in a checked
// allocator ends the program with status 1, traced when debugging is on, and
// says so on standard error as every way of running out of memory does.
#include "support/alloc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "support/debug.h"
#include "support/trace.h"

// A zero size still gives a block: realloc(p, 0) would free p and return null.
static size_t at_least_one(size_t size) { return size == 0 ? 1 : size; }

void *checked_malloc(size_t size) {
    void *block = malloc(at_least_one(size));
    if (block == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("malloc of %zu bytes failed\n", size);
        alloc_out_of_memory_exit();
    }
    return block;
}

void *checked_realloc(void *block, size_t size) {
    if (block == nullptr)
        return checked_malloc(size);
    void *moved = realloc(block, at_least_one(size));
    if (moved == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("realloc of %zu bytes failed\n", size);
        alloc_out_of_memory_exit();
    }
    return moved;
}

void *checked_calloc(size_t count, size_t size) {
    void *block = calloc(count == 0 ? 1 : count, at_least_one(size));
    if (block == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("calloc of %zu elems of %zu bytes failed\n", count, size);
        alloc_out_of_memory_exit();
    }
    return block;
}

static std::atomic<int> out_of_memory_exiting;
static std::terminate_handler default_terminate;

// Allocates nothing: memory has just run out.
void alloc_out_of_memory_exit(void)
{
    if (out_of_memory_exiting.exchange(1) != 0) {
        // Two exits at once could end the process before the first one's
        // exit handlers are done.
        for (;;)
            pause();
    }
    fflush(stdout);
    const char *name = program_invocation_short_name;
    static const char TEXT[] = ": out of memory\n";
    if (write(STDERR_FILENO, name, strlen(name)) < 0 ||
        write(STDERR_FILENO, TEXT, sizeof TEXT - 1) < 0) {
        // nothing more can be said
    }
    exit(1);
}

// A std::bad_alloc thrown without the new handler (an array size beyond
// reach) and caught nowhere ends as the handler's do; anything else keeps
// the standard ending.
[[noreturn]] static void terminate_on_bad_alloc(void)
{
    std::exception_ptr e = std::current_exception();
    if (e != nullptr) {
        try {
            std::rethrow_exception(e);
        } catch (const std::bad_alloc &) {
            alloc_out_of_memory_exit();
        } catch (...) {
        }
    }
    if (default_terminate != nullptr)
        default_terminate();
    abort();
}

void alloc_failure_exit_install(void)
{
    std::set_new_handler(alloc_out_of_memory_exit);
    std::terminate_handler previous = std::set_terminate(terminate_on_bad_alloc);
    if (previous != terminate_on_bad_alloc)
        default_terminate = previous;
}

BerValue *ber_bvdup(const BerValue *v) {
    BerValue *copy = (BerValue *)malloc(sizeof *copy);
    if (copy == nullptr)
        return nullptr;
    copy->value_bytes = (char *)malloc((size_t)v->value_length + 1);
    if (copy->value_bytes == nullptr) {
        free(copy);
        return nullptr;
    }
    if (v->value_length > 0)
        memcpy(copy->value_bytes, v->value_bytes, v->value_length);
    copy->value_bytes[v->value_length] = '\0';
    copy->value_length = v->value_length;
    return copy;
}

void ber_bvfree(BerValue *v) {
    if (v == nullptr)
        return;
    free(v->value_bytes);
    free(v);
}

void ber_bvecfree(BerValue **values) {
    if (values == nullptr)
        return;
    for (BerValue **v = values; *v != nullptr; v++)
        ber_bvfree(*v);
    free(values);
}
