// Index key generation: the keys that one attribute value gives under an
// index mask and a syntax, in the order they are stored. Pure: no database,
// so a bulk loader or a search tool can reuse it for a single value.
#include "store/index.h"

#include <cstdlib>
#include <cstring>

#include "config/syntax.h"
#include "store/ldbm_config.h"
#include "store/phonetic.h"
#include "support/alloc.h"

enum {
    PIECE_SIZE = 3,             // characters of a substring piece
};

static const char PRESENCE_KEY[] = "*";
static const char PIECE_START = '^';
static const char PIECE_END = '$';

// Substring pieces of a normalized text of length n: ^ab, yz$, then every
// 3-character run from the first position to the last.
static void substring_keys(const char *text, size_t n, IndexKeySink sink, void *arg)
{
    char piece[PIECE_SIZE + 1];
    piece[PIECE_SIZE] = 0;
    if (n > 1) {
        piece[0] = PIECE_START;
        piece[1] = text[0];
        piece[2] = text[1];
        sink(arg, INDEX_SUB, piece);
        piece[0] = text[n - 2];
        piece[1] = text[n - 1];
        piece[2] = PIECE_END;
        sink(arg, INDEX_SUB, piece);
    }
    for (size_t i = 0; i + PIECE_SIZE <= n; i++) {
        memcpy(piece, text + i, PIECE_SIZE);
        sink(arg, INDEX_SUB, piece);
    }
}

void index_value_keys(const char *bytes, size_t length, int mask, int syntax,
                      IndexKeySink sink, void *arg)
{
    if (mask & INDEX_PRESENCE)
        sink(arg, INDEX_PRESENCE, PRESENCE_KEY);
    if (syntax & SYNTAX_BIN)
        return;
    if (!(mask & (INDEX_EQUALITY | INDEX_APPROX | INDEX_SUB)))
        return;

    // Normalization works on text: a zero byte inside the value ends it, and
    // every length below is that of the normalized text, never the value's.
    char stack[INDEX_BUFFER_SIZE];
    char *text = (length + 2 <= sizeof stack) ? stack : (char *)checked_malloc(length + 1);
    if (length > 0)
        memcpy(text, bytes, length);
    text[length] = 0;
    normalize_value(text, syntax);

    if (mask & INDEX_EQUALITY)
        sink(arg, INDEX_EQUALITY, text);
    if (mask & INDEX_APPROX) {
        for (const char *w = word_first(text); w != nullptr; w = word_next(w)) {
            char code[PHONETIC_MAX_CODE + 1];
            phonetic_code_memo(w, code);
            sink(arg, INDEX_APPROX, code);
        }
    }
    if (mask & INDEX_SUB)
        substring_keys(text, strlen(text), sink, arg);

    if (text != stack)
        free(text);
}

char *index_make_key(int index_type, const char *text, char *buf, size_t *length)
{
    char prefix = index_type_prefix(index_type);
    size_t n = strlen(text);
    size_t key_length = prefix ? n + 1 : n;
    char *key = (n + 2 < INDEX_BUFFER_SIZE) ? buf : (char *)checked_malloc(n + 2);
    char *p = key;
    if (prefix)
        *p++ = prefix;
    memcpy(p, text, n + 1);
    *length = key_length;
    return key;
}

void index_free_key(char *key, char *buf)
{
    if (key != buf)
        free(key);
}
