// The load of today's LDIF (-r): the whole input is read through its filter
// once before the load, so that a file the load would refuse (another
// version, a change record, a value it may not read) is refused before any
// database file is written.
#pragma once

/* API */
// With -r, after the driver's input check: reads standard input to its end
// through the filter, which ends the run (message, exit 1) on what it
// refuses. An input that can be read only once is refused (exit 1), since
// the load would have to read it again. Nothing without -r.
void modern_input_check(const char *path);
