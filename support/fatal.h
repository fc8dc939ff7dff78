// Fatal exits. Every fatal condition ends with one line "dbforge: <reason>"
// on standard error, after whatever messages the condition writes itself,
// so that a failed run says why even when the trace file cannot be made.
#pragma once

enum { FATAL_REASON_SIZE = 5000 };  // as a trace message: cut to 4,999 bytes

// Name in front of the reason line; a companion program may set its own.
extern const char *fatal_program;

/* API */
// Writes "<fatal_program>: <text>" on standard error and exits with status
// 1. The text is put on one line: leading blanks and final newlines are
// dropped, inner newlines become spaces.
[[noreturn]] void fatal_exit(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Keeps the text as the reason of the next fatal_exit_noted; texts noted one
// after another before a newline ends one make a single reason.
void fatal_note(const char *format, ...) __attribute__((format(printf, 1, 2)));
// trace_error of the text, kept with fatal_note: a message that a fatal exit
// follows later, after other messages.
void trace_reason(const char *format, ...) __attribute__((format(printf, 1, 2)));
// fatal_exit with the reason kept by fatal_note, or `otherwise` when none.
[[noreturn]] void fatal_exit_noted(const char *otherwise);
// trace_error of the message, then fatal_exit with its text: the fatal
// configuration error.
[[noreturn]] void trace_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
