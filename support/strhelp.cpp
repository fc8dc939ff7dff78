// Heap string helpers and pointer lists. mem_alloc and mem_realloc are the
// plain allocators; the routines built on them end the program with status 1
// when a block cannot be had, rather than writing through a null pointer.
#include "support/strhelp.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/trace.h"
#include "support/alloc.h"

// Builds heap strings and null-terminated pointer arrays on two thin allocators, whose results
// pass through one check that ends the program on failure. Operations that grow a block may move
// it, so callers must keep the returned pointer and drop the old one. List walks stop at the first
// null and treat hole slots as free places, which makes a null item unusable: it would cut the
// list short. Appending through ptrlist_push skips the walk and relies on counts held by the
// caller.
void *mem_alloc(size_t size) { return malloc(size); }

// When growing fails, null comes back and the old block is still allocated.
void *mem_realloc(void *p, size_t size) {
    if (p == nullptr) {
        trace_message("Realloc d'un pointeur null");
        return malloc(size);
    }
    return realloc(p, size);
}

// Hands the block back unchanged, so an allocation can be wrapped in place.
static void *need(void *block) {
    if (block == nullptr)
        alloc_out_of_memory_exit();
    return block;
}

char *string_append(char *s, const char *t) {
    if (t == nullptr)
        return s;
    // Copying here also keeps a null block away from mem_realloc, which would trace it.
    if (s == nullptr)
        return string_copy(t);
    size_t length = strlen(s);
    size_t added = strlen(t);
    // t must not point into s, since the block may move before t is read. For ab plus cd this asks
    // for 2 + 2 + 1 = 5 bytes.
    s = (char *)need(mem_realloc(s, length + added + 1));
    memcpy(s + length, t, added + 1);
    return s;
}

char *string_copy(const char *s) {
    if (s == nullptr)
        return nullptr;
    size_t length = strlen(s);
    char *copy = (char *)need(mem_alloc(length + 1));
    memcpy(copy, s, length + 1);
    return copy;
}

char *string_copy_n(const char *p, size_t n) {
    if (p == nullptr)
        return nullptr;
    char *copy = (char *)need(mem_alloc(n + 1));
    size_t i = 0;
    // The count is tested before the byte is read, so p needs no terminator when it holds n
    // characters.
    for (; i < n && p[i] != '\0'; i++)
        copy[i] = p[i];
    // Clears everything from the stop to the end: for ab with n = 5, i is 2 and four bytes are
    // zeroed.
    memset(copy + i, 0, n + 1 - i);
    return copy;
}

// Folds A to Z alone, whatever the locale; bytes above 127 stay as they are.
static int ascii_fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

char *string_find_nocase(const char *s, const char *t) {
    size_t length = strlen(s);
    size_t wanted = strlen(t);
    if (wanted > length)
        return nullptr;
    // An empty t matches at once at i = 0. For ABC in xabcx the starts run from 0 to 2, and 1
    // matches.
    for (size_t i = 0; i + wanted <= length; i++) {
        size_t k = 0;
        while (k < wanted && ascii_fold((unsigned char)s[i + k]) == ascii_fold((unsigned char)t[k]))
            k++;
        if (k == wanted)
            return (char *)s + i;
    }
    return nullptr;
}

char *string_append_format(char *s, const char *format, ...) {
    char text[STRING_FORMAT_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    // Formatting ends before s is resized, so the arguments may point into s itself.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return string_append(s, text);
}

PtrList ptrlist_new(void) {
    PtrList list = (PtrList)need(mem_alloc(sizeof(void *)));
    list[0] = nullptr;
    return list;
}

PtrList ptrlist_free(PtrList list, PtrRelease release) {
    if (list == nullptr)
        return nullptr;
    for (size_t i = 0; list[i] != nullptr; i++)
        if (list[i] != PTRLIST_HOLE && release != nullptr)
            release(list[i]);
    free(list);
    return nullptr;
}

int ptrlist_free_item(void *item) {
    free(item);
    return 0;
}

PtrList ptrlist_append(PtrList list, void *item) {
    if (list == nullptr)
        list = ptrlist_new();
    size_t i = 0;
    // Filling the first hole means list order can differ from the order of adds.
    for (; list[i] != nullptr; i++)
        if (list[i] == PTRLIST_HOLE) {
            list[i] = item;
            return list;
        }
    list = (PtrList)need(mem_realloc(list, (i + 2) * sizeof(void *)));
    list[i] = item;
    list[i + 1] = nullptr;
    return list;
}

PtrList ptrlist_push(PtrList list, size_t *length, size_t *capacity, void *item) {
    if (list == nullptr) {
        list = ptrlist_new();
        *length = 0;
        *capacity = 0;
    }
    // Room for the item and the null that ends the list.
    if (*length + 2 > *capacity) {
        // A capacity of 0 becomes 16 slots, then doubles. Sixteen slots hold 15 items and the
        // null, so the sixteenth push grows to 32.
        size_t slots = *capacity < 16 ? 16 : *capacity * 2;
        list = (PtrList)need(mem_realloc(list, slots * sizeof(void *)));
        *capacity = slots;
    }
    list[*length] = item;
    list[*length + 1] = nullptr;
    (*length)++;
    return list;
}

PtrList ptrlist_reserve(PtrList list, int *index) {
    if (list == nullptr)
        list = ptrlist_new();
    size_t i = 0;
    for (; list[i] != nullptr; i++)
        if (list[i] == PTRLIST_HOLE) {
            *index = (int)i;
            return list;
        }
    // An empty list gets 6 slots: holes at 0 to 4, null at 5, and index 0. The slot stays a hole
    // until the caller stores into it, so a second reserve before that returns the same index.
    list = (PtrList)need(mem_realloc(list, (i + PTRLIST_RESERVE_HOLES + 1) * sizeof(void *)));
    for (size_t k = 0; k < PTRLIST_RESERVE_HOLES; k++)
        list[i + k] = PTRLIST_HOLE;
    list[i + PTRLIST_RESERVE_HOLES] = nullptr;
    *index = (int)i;
    return list;
}

PtrList ptrlist_add(PtrList list, void *item, int *index) {
    list = ptrlist_reserve(list, index);
    list[*index] = item;
    return list;
}

int ptrlist_find_index(PtrList list, const void *key, PtrMatch match, int *index) {
    if (list == nullptr)
        return 0;
    size_t i = 0;
    for (; list[i] != nullptr; i++)
        if (list[i] != PTRLIST_HOLE && match(key, list[i]) == 0) {
            if (index != nullptr)
                *index = (int)i;
            return 1;
        }
    // The end index counts holes as well as items. A null list returned earlier and left *index
    // alone.
    if (index != nullptr)
        *index = (int)i;
    return 0;
}

int ptrlist_find(PtrList list, const void *key, PtrMatch match) {
    return ptrlist_find_index(list, key, match, nullptr);
}

int ptrlist_match_string(const void *key, const void *item) {
    return strcmp((const char *)key, (const char *)item);
}
