// The DN pass: a first sweep writes dn2id.dbb and warns about duplicate DNs
// and parents not met earlier; a second sweep writes id2children.dbb.
#pragma once

/* API */
// Runs the pass over the vector of run_phase.
void dnpass(int argc, char **argv);
// The value of the record's first line whose type is exactly "dn", or null.
// Bad lines before it are skipped and traced with the sweep's own text
// (first_sweep: with the record's last physical line).
char *record_dn(char *text, int last_line, int first_sweep);
