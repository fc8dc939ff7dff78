// Shared set-up of the fuzz targets: the trace log goes to /dev/null, and a
// failed property check aborts so that libFuzzer records the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/debug.h"
#include "support/trace.h"

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// Traces are formatted (their arguments are read) but written nowhere.
static inline void fuzz_quiet_trace(void)
{
    snprintf(trace_file_name, sizeof trace_file_name, "%s", "/dev/null");
    trace_enabled = 0;
    debug_level = 0;
}

// The first byte of an input chooses whether the traces of the code under
// test are formatted too (every trace bit; one input in eight, since each
// trace opens the log), and is consumed.
static inline void fuzz_take_debug_byte(const unsigned char **data, size_t *size)
{
    debug_level = 0;
    if (*size == 0)
        return;
    if ((**data & 7) == 7)
        debug_level = DEBUG_ANY;
    (*data)++;
    (*size)--;
}
