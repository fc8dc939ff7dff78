// The library's own structural check of a btree file, for the programs
// that only read database files: every page is read and its header, links,
// order and counts are checked against the meta page. Damage that a cursor
// walk would take for an empty file, or loop over forever, is found here.
// This header includes neither of the library's two headers, which clash.
#pragma once

#include <cstddef>

/* API */
// Checks the btree file at path, which is never written. 0 when it is
// sound; -1 when it is damaged or cannot be read, with the library's first
// message (or the reason it could not run) in reason, cut to size.
int structure_check(const char *path, char *reason, size_t size);
