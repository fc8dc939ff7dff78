// The LDIF input as the load opens it. A load without -q opens the input
// once per pass and reads it from its start every time, so the input must be
// a regular file that stays as the first open found it; a quick load at
// debug level 0 reads it once and may take a pipe or a FIFO, opened once,
// or standard input itself (-i -). A compressed file is read as the text it
// holds, decoded again at every read of it; its identity is the compressed
// file's.
#pragma once

#include <sys/stat.h>

#define INPUT_STDIN "-"      // the input path that names standard input

/* API */
// Before the trace file is opened (which truncates it): exits 1 with a
// message when the input path names the trace file of the current directory
// (null: no input, nothing to check).
void input_refuse_trace_file(const char *path);
// The input as messages name it: "standard input" for INPUT_STDIN.
const char *input_name(const char *path);
// The driver's input check: re-opens the input onto standard input and exits
// 1 when it cannot (the path and the system's reason), and, before opening
// it, when it is not a regular file and this load would read it more than
// once. A file read once is kept open: later re-opens leave it as it is.
// INPUT_STDIN takes standard input as it is, in a load that reads it once
// (-q at debug level 0), and exits 1 with a message in any other.
void input_check(const char *path);
// 1 when standard input is the input opened once for the whole load.
int input_opened_once(void);
// After each open of the input onto standard input, with its status: the
// first open records the file; any later one that finds another file, or
// another size or modification time, ends the run (message, exit 1).
void input_check_unchanged(const char *path, const struct stat *st);
