// Temporary files of quick mode, beside the database: the spilled runs of
// the tables and the spool of the entry texts. They have no name, so nothing
// can be left behind, even by a kill.
#pragma once

#include <cstddef>
#include <cstdint>

/* API */
// A temporary file in directory that has no name: its descriptor, or -1.
int quick_temp_file(const char *directory);
// Writes / reads exactly n bytes at offset of a temporary file: 0, or -1
// (errno set; a read past the end is -1 too).
int quick_write_at(int fd, const void *bytes, size_t n, uint64_t offset);
int quick_read_at(int fd, void *bytes, size_t n, uint64_t offset);
