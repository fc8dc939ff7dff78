// The index pass: builds the index file of one attribute type by handing
// every value of that type, with its entry id, to the index code.
#pragma once

/* API */
// Runs the pass over the vector of run_phase; the attribute type is the
// last word and is never read as an option.
void indexpass(int argc, char **argv);
