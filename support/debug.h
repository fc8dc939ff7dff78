// The bits of debug_level (set by -d, declared in support/trace.h) that
// decide which trace lines are written. A trace line tests one bit, or
// DEBUG_ANY when any trace class at all should bring it out.
#pragma once

enum {
    DEBUG_BACKEND = 1,      // database set-up and close, the entry cache's DN clashes
    DEBUG_DETAIL = 4,       // entry and exit traces, file opens, DN and entry conversions
    DEBUG_FILTER = 32,      // the filter parser
    DEBUG_CONFIG = 64,      // the configuration files and lines read
    DEBUG_PARSE = 2048,     // bad lines of the input, missing parents
    DEBUG_ANY = 0xffff,     // any of the low 16 bits
};
