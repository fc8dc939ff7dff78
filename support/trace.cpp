// Trace log. Each message is formatted under trace_lock into a bounded
// buffer and appended to trace_file_name, which is opened and closed around
// every message. errno is saved and restored around every call, so a caller
// may trace between a failing call and its own report of the failure.
#include "support/trace.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define TRACE_HEADER "InitDebug\r\n"
#define TRACE_DEFAULT_NAME "Trace.trc"

char trace_file_name[TRACE_FILE_NAME_SIZE] = TRACE_DEFAULT_NAME;
char trace_module_name[TRACE_MODULE_NAME_SIZE];
int trace_enabled;
TraceWindow trace_window;
Mutex trace_lock;
int debug_level;

// No debugger is attached to a console run on this platform: the channel
// takes the text and drops it.
static void debugger_output(const char *text) { (void)text; }

// Host-window alert of trace_error; there is no window system here.
static void alert_window(TraceWindow window, const char *text) {
    (void)text;
    raise_window(window);
}

void raise_window(TraceWindow window) { (void)window; }

void trace_set_module_name(const char *name) {
    snprintf(trace_module_name, sizeof trace_module_name, "%s", name ? name : "");
}

void trace_init(const char *name) {
    int saved_errno = errno;
    mutex_recreate(&trace_lock);
    // Longer names are cut to the buffer.
    if (name != nullptr)
        snprintf(trace_file_name, sizeof trace_file_name, "%s", name);
    else
        snprintf(trace_file_name, sizeof trace_file_name, "%s.trc", trace_module_name);
    mutex_lock(&trace_lock);
    FILE *file = fopen(trace_file_name, "w");
    if (file != nullptr) {
        if (trace_enabled)
            fwrite(TRACE_HEADER, 1, strlen(TRACE_HEADER), file);
        fclose(file);
    }
    mutex_unlock(&trace_lock);
    errno = saved_errno;
}

// Common body of the message calls; `newline` adds "\n" after the text.
static void trace_emit(int newline, int alert, const char *format, va_list args) {
    int saved_errno = errno;
    mutex_lock(&trace_lock);
    char text[TRACE_MESSAGE_SIZE];
    int length = vsnprintf(text, sizeof text, format, args);
    // vsnprintf cuts the text at the buffer; keep the length in step.
    if (length < 0) {
        length = 0;
        text[0] = '\0';
    } else if (length >= (int)sizeof text) {
        length = (int)sizeof text - 1;
    }
    debugger_output(text);
    if (newline)
        debugger_output("\n");
    if (alert && trace_window != nullptr)
        alert_window(trace_window, text);
    FILE *file = fopen(trace_file_name, "a");
    if (file != nullptr) {
        fwrite(text, 1, (size_t)length, file);
        if (newline)
            fputc('\n', file);
        fclose(file);
    }
    mutex_unlock(&trace_lock);
    errno = saved_errno;
}

void trace_message(const char *format, ...) {
    if (trace_enabled == 0)
        return;
    va_list args;
    va_start(args, format);
    trace_emit(1, 0, format, args);
    va_end(args);
}

void trace_write(const char *format, ...) {
    va_list args;
    va_start(args, format);
    trace_emit(0, 0, format, args);
    va_end(args);
}

void trace_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    trace_emit(0, 1, format, args);
    va_end(args);
}
