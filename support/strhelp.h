// Heap string helpers and PtrList, a growable null-terminated array of
// pointers whose free slots (holes) are reused by later adds.
#pragma once

#include <stddef.h>
#include <stdint.h>

// A list is replaced by the array the growing operations return.
typedef void **PtrList;

// Slot value of a free place in a PtrList.
#define PTRLIST_HOLE ((void *)(intptr_t)-1)

enum {
    PTRLIST_RESERVE_HOLES = 5,          // holes made when a reserve finds none
    STRING_FORMAT_BUFFER_SIZE = 4000,   // bound of string_append_format text
};

// Match function: 0 when item matches key (like strcmp).
typedef int (*PtrMatch)(const void *key, const void *item);
// Release function for ptrlist_free.
typedef int (*PtrRelease)(void *item);

/* API */
// t appended to heap string s (null s: a copy of t; null t: s unchanged).
char *string_append(char *s, const char *t);
// A heap copy of s; null for null.
char *string_copy(const char *s);
// A heap block of n + 1 bytes with up to n characters of p, zero-filled.
char *string_copy_n(const char *p, size_t n);
// First place in s where t occurs ignoring ASCII case; null when none.
char *string_find_nocase(const char *s, const char *t);
// string_append of the formatted text (cut to 3,999 bytes).
char *string_append_format(char *s, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Plain allocation; null when memory is exhausted.
void *mem_alloc(size_t size);
// Plain reallocation; a null block is traced and served as an allocation.
void *mem_realloc(void *p, size_t size);

// A new empty list (one null slot).
PtrList ptrlist_new(void);
// Releases every item (holes skipped), frees the array; returns null.
PtrList ptrlist_free(PtrList list, PtrRelease release);
// free()s the item; returns 0.
int ptrlist_free_item(void *item);
// Puts item into the first hole, else grows by one slot; returns the list.
PtrList ptrlist_append(PtrList list, void *item);
// Appends item after the *length items of a list without holes, growing the
// array geometrically (*capacity slots, kept by the caller; 0 for a list from
// ptrlist_new); linear over many appends. Returns the list.
PtrList ptrlist_push(PtrList list, size_t *length, size_t *capacity, void *item);
// Index of the first hole in *index (grows by five holes when none).
PtrList ptrlist_reserve(PtrList list, int *index);
// ptrlist_reserve, then item stored at *index.
PtrList ptrlist_add(PtrList list, void *item, int *index);
// 1 and *index at the first item matching key; else 0 and *index at the end.
int ptrlist_find_index(PtrList list, const void *key, PtrMatch match, int *index);
// 1 when an item matches key, else 0.
int ptrlist_find(PtrList list, const void *key, PtrMatch match);
// Byte-wise string comparison as a PtrMatch.
int ptrlist_match_string(const void *key, const void *item);
