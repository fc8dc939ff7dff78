// String arrays. Memory comes from the checked allocators, so running out of
// memory ends the program instead of leaving a half-built list.
#include "support/strarray.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "support/alloc.h"

static size_t strarray_count(StrArray array) {
    size_t n = 0;
    if (array != nullptr)
        while (array[n] != nullptr)
            n++;
    return n;
}

static char *text_copy(const char *text) {
    size_t length = strlen(text);
    char *copy = (char *)checked_malloc(length + 1);
    memcpy(copy, text, length + 1);
    return copy;
}

void strarray_add(StrArray *array, char *text) {
    size_t n = strarray_count(*array);
    *array = (StrArray)checked_realloc(*array, (n + 2) * sizeof(char *));
    (*array)[n] = text;
    (*array)[n + 1] = nullptr;
}

void strarray_merge(StrArray *array, StrArray source) {
    size_t n = strarray_count(*array);
    size_t m = strarray_count(source);
    *array = (StrArray)checked_realloc(*array, (n + m + 1) * sizeof(char *));
    for (size_t i = 0; i < m; i++)
        (*array)[n + i] = source[i];
    (*array)[n + m] = nullptr;
}

void strarray_free(StrArray array) {
    if (array == nullptr)
        return;
    for (size_t i = 0; array[i] != nullptr; i++)
        free(array[i]);
    free(array);
}

int strarray_contains(StrArray array, const char *text) {
    for (size_t i = 0; array[i] != nullptr; i++)
        if (strcasecmp(array[i], text) == 0)
            return 1;
    return 0;
}

StrArray strarray_dup(StrArray array) {
    size_t n = strarray_count(array);
    StrArray copy = (StrArray)checked_malloc((n + 1) * sizeof(char *));
    for (size_t i = 0; i < n; i++)
        copy[i] = text_copy(array[i]);
    copy[n] = nullptr;
    return copy;
}

// strtok_r keeps the position in a local, so a split never disturbs a
// caller that is itself walking a text with strtok.
StrArray strarray_split(char *text, const char *separators) {
    size_t bound = 1;
    for (const char *p = text; *p != '\0'; p++)
        if (strchr(separators, *p) != nullptr)
            bound++;
    StrArray pieces = (StrArray)checked_malloc((bound + 1) * sizeof(char *));
    size_t n = 0;
    char *position = nullptr;
    for (char *piece = strtok_r(text, separators, &position); piece != nullptr;
         piece = strtok_r(nullptr, separators, &position))
        pieces[n++] = text_copy(piece);
    pieces[n] = nullptr;
    return pieces;
}
