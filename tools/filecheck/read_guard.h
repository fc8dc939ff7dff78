// A fault while the library reads a damaged file (a bus error on a page of
// a mapped file past its end, a wild pointer taken from a page, an abort on
// the library's own heap check) ends the program with a message naming the
// file and status 1 instead of a core dump. A fault on a page of a mapped
// file names that file; any other names the file the program last said it
// was reading.
#pragma once

/* API */
// Installs the handlers for the faults a damaged file can cause, on a stack
// of their own. program (kept, not copied) begins the message.
void read_guard_install(const char *program);
// Names the file being read from now on (copied; cut at PATH_MAX bytes).
void read_guard_file(const char *path);
