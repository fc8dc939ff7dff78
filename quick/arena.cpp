// Arena chunks of QUICK_CHUNK_BYTES (or one of its own for a bigger copy),
// taken with the checked allocator.
#include "quick/arena.h"

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"

void quick_arena_init(QuickArena *a)
{
    a->chunks.clear();
    a->used = 0;
    a->size = 0;
    a->bytes = 0;
}

char *quick_arena_copy(QuickArena *a, const char *bytes, size_t n)
{
    if (a->chunks.empty() || a->size - a->used < n + 1) {
        size_t size = n + 1 > (size_t)QUICK_CHUNK_BYTES ? n + 1 : (size_t)QUICK_CHUNK_BYTES;
        a->chunks.push_back((char *)checked_malloc(size));
        a->used = 0;
        a->size = size;
        a->bytes += size;
    }
    char *p = a->chunks.back() + a->used;
    memcpy(p, bytes, n);
    p[n] = 0;
    a->used += n + 1;
    return p;
}

void quick_arena_free(QuickArena *a)
{
    for (char *c : a->chunks)
        free(c);
    quick_arena_init(a);
}
