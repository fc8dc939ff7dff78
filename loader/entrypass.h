// The entry pass: gives every LDIF record its id, in input order from 1,
// stores its text under that id in id2entry.dbb and writes NEXTID.
#pragma once

/* API */
// Runs the pass over the vector of run_phase; returns the next free id.
int entrypass(int argc, char **argv);
// Writes "next\n" to "dir/NEXTID": 0, or -1 with errno telling why (the
// file cannot be created, written or closed).
int write_next_id(const char *dir, long next);
