// The DN pass: a first sweep writes dn2id.dbb and warns about duplicate DNs
// and parents not met earlier; a second sweep writes id2children.dbb.
#pragma once

/* API */
// Runs the pass over the vector of run_phase.
void dnpass(int argc, char **argv);
