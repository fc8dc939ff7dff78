// Failed page writes of the database library. When the library cannot
// write a page back (a full disk, a file size limit, an I/O error), it keeps
// the page and tries others; once every page of its cache is such a page,
// it waits for one forever. The guard sees each write and, when the library
// waits after a failed one, ends the program instead of letting it spin.
#pragma once

/* API */
// Puts the guard between the library and the system's writes (once per
// process; later calls do nothing). Called before the first file is opened.
void ldbm_write_guard_install(void);
// Number of page writes that failed so far.
long ldbm_write_failures(void);
