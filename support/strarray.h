// String arrays: heap arrays of heap strings ended by a null pointer; a null
// StrArray is an empty list.
#pragma once

typedef char **StrArray;

/* API */
// Appends text, which now belongs to the array.
void strarray_add(StrArray *array, char *text);
// Appends the source's pointers (shared); the caller frees only source itself.
void strarray_merge(StrArray *array, StrArray source);
// Frees every text, then the array; null does nothing.
void strarray_free(StrArray array);
// 1 when an entry equals text ignoring ASCII case, else 0.
int strarray_contains(StrArray array, const char *text);
// A new array of copies of every text.
StrArray strarray_dup(StrArray array);
// Copies of the non-empty pieces of text (changed in place, uses strtok).
StrArray strarray_split(char *text, const char *separators);
