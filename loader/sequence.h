// The load sequence: what main does between its input check and its closing
// lines (locks, configuration, database selection, the passes, the close).
#pragma once

// Runs the whole load; fatal conditions end the process with status 1.
void load_sequence(void);
