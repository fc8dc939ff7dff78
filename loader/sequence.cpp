#include "loader/sequence.h"

// Filled in by the load sequence; until then a run goes straight to its end.
void load_sequence(void) {}
