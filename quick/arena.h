// Byte store of quick mode for key and DN texts: copies go into big chunks
// that never move, so a copy stays where it is until the arena is freed.
#pragma once

#include <cstddef>
#include <vector>

enum {
    QUICK_CHUNK_BYTES = 1 << 20,                 // arena chunk
};

// Owned by one thread at a time (the one that holds its table or DN set).
typedef struct QuickArena {
    std::vector<char *> chunks;
    size_t used;          // bytes used in the last chunk
    size_t size;          // capacity of the last chunk
    size_t bytes;         // all chunk bytes, for the memory count
} QuickArena;

/* API */
// Empty arena.
void quick_arena_init(QuickArena *a);
// Copies n bytes and a NUL into the arena; returns the copy.
char *quick_arena_copy(QuickArena *a, const char *bytes, size_t n);
// Frees every chunk; the arena is empty again.
void quick_arena_free(QuickArena *a);
