// Trace log: the program's diagnostic file. Every message is appended to the
// file named at trace_init (opened and closed around each message, so the
// file is complete whenever the program stops); errno is never changed.
#pragma once

#include "support/lock.h"

enum {
    TRACE_FILE_NAME_SIZE = 1024,
    TRACE_MODULE_NAME_SIZE = 256,
    TRACE_MESSAGE_SIZE = 5000,  // formatted text is cut to 4,999 bytes
};

// Opaque window handle of a host program; the loader never sets one.
typedef void *TraceWindow;

extern char trace_file_name[TRACE_FILE_NAME_SIZE];
extern char trace_module_name[TRACE_MODULE_NAME_SIZE];
extern int trace_enabled;  // 0: trace_message is silent, no header
extern TraceWindow trace_window;
extern Mutex trace_lock;

// Bit mask of trace classes, set by -d; callers test their bits.
extern int debug_level;

/* API */
// Creates trace_lock, names the file (null: "<trace_module_name>.trc"),
// truncates it and writes the header when trace_enabled is set.
void trace_init(const char *name);
// Appends the formatted text and "\n"; nothing when trace_enabled is 0.
void trace_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Appends the formatted text as it stands, whatever trace_enabled says.
void trace_write(const char *format, ...) __attribute__((format(printf, 1, 2)));
// As trace_write; would also alert trace_window when one is set.
void trace_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Brings a host window to the front; a no-op on this platform.
void raise_window(TraceWindow window);
// Sets trace_module_name (cut to its buffer); null gives the empty name.
void trace_set_module_name(const char *name);
