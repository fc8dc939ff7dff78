// Phonetic keys: splits a value into words and maps one word to its
// sound-alike code of at most four characters, as stored after the "~"
// prefix of approximate index keys. The codes are part of the file format.
#pragma once

enum {
    PHONETIC_MAX_LETTERS = 31,  // letters of a word that take part in its code
    PHONETIC_MAX_CODE = 4,      // characters of a code
};

/* API */
// First byte of the first word of a NUL-terminated text; null when none (or text is null).
const char *word_first(const char *text);
// Skips the word starting at `word` and gives the start of the next one, or null.
const char *word_next(const char *word);
// New NUL-terminated code of the word starting at `word` ("" for a word without
// letters); the caller frees it. Null only when the copy cannot be allocated.
char *phonetic_key(const char *word);
// The same code written into `code`, without an allocation.
void phonetic_code(const char *word, char code[PHONETIC_MAX_CODE + 1]);
// phonetic_code through a small memory of the words this thread met last.
void phonetic_code_memo(const char *word, char code[PHONETIC_MAX_CODE + 1]);
