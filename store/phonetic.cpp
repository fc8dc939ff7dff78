// Phonetic keys: the word scanner and the sound-alike code of one word.
// The coding rules are part of the stored approximate index; the directory
// server computes the same codes, so every rule here, odd ones included,
// must stay as it is.
#include "store/phonetic.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

enum {
    LOOKAHEAD = 4,              // NULs behind the letters for the rules that peek ahead
    LETTER_BUF = 1 + PHONETIC_MAX_LETTERS + LOOKAHEAD,
};

// Letter class bits.
enum {
    VOWEL = 1,                  // A E I O U
    NOCHANGE = 2,               // coded as itself: F J L M N R
    AFFECTH = 4,                // an H after it is silent: C G P S T
    MAKESOFT = 8,               // front vowels: E I Y
};

static const unsigned char letter_class[26] = {
    VOWEL,                      // A
    0,                          // B
    AFFECTH,                    // C
    0,                          // D
    VOWEL | MAKESOFT,           // E
    NOCHANGE,                   // F
    AFFECTH,                    // G
    0,                          // H
    VOWEL | MAKESOFT,           // I
    NOCHANGE,                   // J
    0,                          // K
    NOCHANGE,                   // L
    NOCHANGE,                   // M
    NOCHANGE,                   // N
    VOWEL,                      // O
    AFFECTH,                    // P
    0,                          // Q
    NOCHANGE,                   // R
    AFFECTH,                    // S
    AFFECTH,                    // T
    VOWEL,                      // U
    0,                          // V
    0,                          // W
    0,                          // X
    MAKESOFT,                   // Y
    0,                          // Z
};

// Class bits of a collected letter; NUL (and anything else) has none.
static int letter_has(char c, int bits)
{
    if (c < 'A' || c > 'Z')
        return 0;
    return letter_class[c - 'A'] & bits;
}

static int is_vowel(char c) { return letter_has(c, VOWEL); }
static int is_front_vowel(char c) { return letter_has(c, MAKESOFT); }

// True for the bytes that end a word: white space, punctuation, digits, NUL,
// and every byte of 0x80 and above. Decided without the locale.
static int ends_word(unsigned char c)
{
    if (c == 0 || c >= 0x80)
        return 1;
    if ((c >= 0x09 && c <= 0x0D) || c == ' ')
        return 1;
    if (c >= '0' && c <= '9')
        return 1;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return 0;
    return c >= 0x21 && c <= 0x7E;   // the rest of the printables: punctuation
}

const char *word_first(const char *text)
{
    if (text == nullptr)
        return nullptr;
    for (const unsigned char *p = (const unsigned char *)text; *p != 0; p++)
        if (!ends_word(*p))
            return (const char *)p;
    return nullptr;
}

const char *word_next(const char *word)
{
    if (word == nullptr)
        return nullptr;
    const unsigned char *p = (const unsigned char *)word;
    while (!ends_word(*p))
        p++;
    if (*p == 0)
        return nullptr;
    return word_first((const char *)p + 1);
}

// Code of the letters in buf[start..], buf[start - 1] reading as NUL, the
// letters followed by NULs. Writes at most PHONETIC_MAX_CODE characters.
static void code_letters(const char *buf, int start, int end, char *code)
{
    int len = 0;
    int skip_as_s = 0;

    for (int i = start; i <= end && len < PHONETIC_MAX_CODE; i++) {
        char prev = buf[i - 1];
        char c = buf[i];
        char n1 = buf[i + 1];
        char n2 = buf[i + 2];
        char n3 = buf[i + 3];

        if (skip_as_s) {
            // The position after a coded X sounds as S and is not coded itself.
            code[len++] = 'S';
            skip_as_s = 0;
            continue;
        }
        if (c == 0)
            continue;
        if (c == prev && c != 'C')
            continue;
        if (letter_has(c, NOCHANGE)) {
            code[len++] = c;
            continue;
        }
        if (is_vowel(c)) {
            if (i == start)
                code[len++] = c;
            continue;
        }
        char out = 0;
        switch (c) {
        case 'B':
            if (n1 == 0 && prev != 'M')
                out = 'B';
            break;
        case 'C':
            if (prev == 'S' && is_front_vowel(n1))
                break;
            if (n1 == 'I' && n2 == 'A')
                out = 'X';
            else if (is_front_vowel(n1))
                out = 'S';
            else if (n1 == 'H') {
                if (i == start && (n2 == 0 || !is_vowel(n2)))
                    out = 'K';
                else if (prev == 'S')
                    out = 'K';
                else
                    out = 'X';
            } else
                out = 'K';
            break;
        case 'D':
            out = (n1 == 'G' && is_front_vowel(n2)) ? 'J' : 'T';
            break;
        case 'G':
            if (n1 == 'J' && !is_vowel(n2))
                break;
            if (n1 == 'N' && n2 == 'E' && n3 == 'D')
                break;
            if (prev == 'D') {
                if (n1 == 0)
                    out = 'K';
                else if (!is_front_vowel(n1))
                    out = 'K';
                break;
            }
            if (n1 == 0)
                out = 'K';
            else if (is_front_vowel(n1))
                out = (n2 == 'G') ? 'K' : 'G';
            else
                out = 'K';
            break;
        case 'H':
            if (letter_has(prev, AFFECTH))
                break;
            if (is_vowel(prev) && !is_vowel(n1))
                break;
            out = 'H';
            break;
        case 'K':
            if (prev != 'C')
                out = 'K';
            break;
        case 'P':
            out = (n1 == 'H') ? 'F' : 'P';
            break;
        case 'Q':
            out = 'K';
            break;
        case 'S':
            if (n1 == 'H' || (n1 == 'I' && (n2 == 'O' || n2 == 'A')))
                out = 'X';
            else
                out = 'S';
            break;
        case 'T':
            if (n1 == 'I' && (n2 == 'O' || n2 == 'A'))
                out = 'X';
            else if (n1 == 'H')
                out = '0';
            else if (n1 == 'C' && n2 == 'H')
                out = 0;
            else
                out = 'T';
            break;
        case 'V':
            out = 'F';
            break;
        case 'W':
        case 'Y':
            if (is_vowel(n1))
                out = c;
            break;
        case 'X':
            out = 'K';
            skip_as_s = 1;
            break;
        case 'Z':
            out = 'S';
            break;
        default:
            break;
        }
        if (out)
            code[len++] = out;
    }
    code[len] = 0;
}

void phonetic_code(const char *word, char code[PHONETIC_MAX_CODE + 1])
{
    // buf[0] is the NUL before the first letter; letters start at buf[1].
    char buf[LETTER_BUF];
    memset(buf, 0, sizeof buf);
    int count = 0;
    if (word != nullptr) {
        for (const unsigned char *p = (const unsigned char *)word;
             !ends_word(*p) && count < PHONETIC_MAX_LETTERS; p++) {
            unsigned char c = *p;
            if (c >= 'a' && c <= 'z')
                c = (unsigned char)(c - 'a' + 'A');
            if (c >= 'A' && c <= 'Z')
                buf[1 + count++] = (char)c;
        }
    }

    code[0] = 0;
    if (count > 0) {
        int start = 1;
        char first = buf[1], second = buf[2];
        if (first == 'A' && second == 'E') {
            buf[1] = 0;
            start = 2;
        } else if ((first == 'G' || first == 'K' || first == 'P') && second == 'N') {
            buf[1] = 0;
            start = 2;
        } else if (first == 'W' && second == 'R') {
            buf[1] = 0;
            start = 2;
        } else if (first == 'W' && second == 'H') {
            buf[1] = 0;
            buf[2] = 'W';
            start = 2;
        } else if (first == 'X') {
            buf[1] = 'S';
        }
        // Coding runs through the NUL after the last letter, so that a final X gets its S.
        code_letters(buf, start, count + 1, code);
    }
}

char *phonetic_key(const char *word)
{
    char code[PHONETIC_MAX_CODE + 1];
    phonetic_code(word, code);
    size_t n = strlen(code) + 1;
    char *result = (char *)malloc(n);
    if (result != nullptr)
        memcpy(result, code, n);
    return result;
}

// Codes of the words met last, per thread: the same names and words come
// back all over a directory. Words of up to MEMO_BYTES bytes are kept, by
// their bytes up to the end of the word (the code depends on nothing else).
enum {
    MEMO_SLOTS = 1024,
    MEMO_BYTES = 23,
};

typedef struct PhoneticMemo {
    unsigned char length;       // bytes of the word; 0: empty slot
    char bytes[MEMO_BYTES];
    char code[PHONETIC_MAX_CODE + 1];
} PhoneticMemo;

static thread_local PhoneticMemo phonetic_memo[MEMO_SLOTS];

void phonetic_code_memo(const char *word, char code[PHONETIC_MAX_CODE + 1])
{
    if (word == nullptr) {
        phonetic_code(word, code);
        return;
    }
    const unsigned char *p = (const unsigned char *)word;
    size_t n = 0;
    uint32_t h = 2166136261u;
    while (n <= MEMO_BYTES && !ends_word(p[n])) {
        h = (h ^ p[n]) * 16777619u;
        n++;
    }
    if (n == 0 || n > MEMO_BYTES) {
        phonetic_code(word, code);
        return;
    }
    PhoneticMemo *m = &phonetic_memo[(h ^ h >> 15) & (MEMO_SLOTS - 1)];
    if (m->length == n && memcmp(m->bytes, word, n) == 0) {
        memcpy(code, m->code, sizeof m->code);
        return;
    }
    phonetic_code(word, code);
    m->length = (unsigned char)n;
    memcpy(m->bytes, word, n);
    memcpy(m->code, code, sizeof m->code);
}
