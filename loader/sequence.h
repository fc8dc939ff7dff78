// The load sequence: what main does between its input check and its closing
// lines (locks, configuration, database selection, the passes, the close).
#pragma once

struct Backend;

/* API */
// Runs the whole load; fatal conditions end the process with status 1.
void load_sequence(void);
// Closes the database through its op_close; a failed sync or close ends the
// run with a message on standard error and status 1.
void close_database(struct Backend *be);
