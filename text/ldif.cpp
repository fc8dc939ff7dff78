// LDIF reader and writer. Records are read from standard input in pieces of
// at most 511 bytes into one growing buffer; everything after that happens
// in place in that buffer (markers, terminators, base64 decoded over itself).
#include "text/ldif.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/alloc.h"
#include "support/debug.h"
#include "support/trace.h"

enum {
    BASE64_TABLE_SIZE = 128,
    BASE64_INVALID = 0xff,
};

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each ASCII character, BASE64_INVALID elsewhere; '=' is
// accepted as padding by the caller before it looks a value up. Made before
// main runs: readers on several threads only read it.
typedef struct Base64Table {
    unsigned char value[BASE64_TABLE_SIZE];
} Base64Table;

static Base64Table base64_table_make(void)
{
    Base64Table t;
    memset(t.value, BASE64_INVALID, sizeof t.value);
    for (int i = 0; base64_alphabet[i]; i++)
        t.value[(unsigned char)base64_alphabet[i]] = (unsigned char)i;
    return t;
}

static const Base64Table base64_table_made = base64_table_make();
static const unsigned char *const base64_table = base64_table_made.value;

void ldif_reader_init(LdifReader *reader)
{
    memset(reader, 0, sizeof *reader);
    reader->at_line_start = 1;
}

void ldif_reader_restart(LdifReader *reader)
{
    reader->line_number = 0;
    reader->at_line_start = 1;
    reader->end_of_input = 0;
    reader->read_error = 0;
}

void ldif_reader_clear(LdifReader *reader)
{
    if (reader->record)
        reader->record[0] = '\0';
    reader->length = 0;
    reader->prefix_length = 0;
    reader->zero_byte_line = 0;
}

void ldif_reader_free(LdifReader *reader)
{
    free(reader->record);
    reader->record = NULL;
    reader->capacity = 0;
    reader->length = 0;
    reader->prefix_length = 0;
}

// Reads one piece: up to 511 bytes, stopping after a newline. A carriage
// return right before a line feed is dropped (text-mode read), also when the
// two fall on either side of a piece boundary. Returns the piece length, 0 at
// end of input or on a read error (ferror tells them apart).
static size_t read_piece(FILE *in, char *piece)
{
    size_t n = 0;
    while (n < LDIF_PIECE_SIZE - 1) {
#ifdef __GLIBC__
        // Plain runs straight from the stream's buffer, up to a line feed or
        // a carriage return; the byte loop below takes the rest.
        char *p = in->_IO_read_ptr;
        if (p < in->_IO_read_end) {
            size_t take = (size_t)(in->_IO_read_end - p);
            if (take > LDIF_PIECE_SIZE - 1 - n)
                take = LDIF_PIECE_SIZE - 1 - n;
            const char *nl = (const char *)memchr(p, '\n', take);
            size_t run = nl != NULL ? (size_t)(nl - p) + 1 : take;
            const char *cr = (const char *)memchr(p, '\r', run);
            if (cr != NULL)
                run = (size_t)(cr - p);
            if (run > 0) {
                memcpy(piece + n, p, run);
                n += run;
                in->_IO_read_ptr += run;
                if (cr == NULL && nl != NULL)
                    break;
                continue;
            }
        }
#endif
        int c = getc_unlocked(in);
        if (c == EOF)
            break;
        if (c == '\r') {
            int next = getc_unlocked(in);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                ungetc(next, in);
        }
        piece[n++] = (char)c;
        if (c == '\n')
            break;
    }
    piece[n] = '\0';
    return n;
}

// Grows the record buffer to hold at least need bytes, doubling from 512:
// allocators that copy at every growth would make fixed steps cost the
// square of a long record's size.
static void reserve(LdifReader *reader, size_t need)
{
    if (reader->capacity >= need)
        return;
    size_t capacity = reader->capacity != 0 ? reader->capacity : (size_t)LDIF_RECORD_STEP;
    while (capacity < need)
        capacity *= 2;
    reader->record = (char *)checked_realloc(reader->record, capacity);
    reader->capacity = capacity;
}

char *read_ldif_record(LdifReader *reader)
{
    for (;;) {
        FILE *in = reader->input ? reader->input : stdin;
        size_t n = read_piece(in, reader->piece);
        if (n == 0) {
            reader->end_of_input = 1;
            if (ferror(in))
                reader->read_error = errno != 0 ? errno : EIO;
            break;
        }
        int starts_line = reader->at_line_start;
        if (starts_line)
            reader->line_number++;
        reader->at_line_start = reader->piece[n - 1] == '\n';
        // a piece never spans two physical lines
        if (reader->zero_byte_line == 0 && memchr(reader->piece, '\0', n) != NULL)
            reader->zero_byte_line = reader->line_number;

        if (reader->length == 0 && reader->prefix) {
            size_t p = strlen(reader->prefix);
            reserve(reader, p + n + 1);
            memcpy(reader->record, reader->prefix, p);
            reader->length = p;
            reader->prefix_length = p;
        }
        reserve(reader, reader->length + n + 1);
        // the piece may hold a zero byte from the input: copy by length
        memcpy(reader->record + reader->length, reader->piece, n);
        reader->length += n;
        reader->record[reader->length] = '\0';

        if (starts_line && n == 1 && reader->piece[0] == '\n')
            return reader->record;
    }
    if (reader->length > reader->prefix_length)
        return reader->record;
    return NULL;
}

int ldif_record_is_blank(const LdifReader *reader)
{
    return reader->record && reader->length == reader->prefix_length + 1 &&
           reader->record[reader->prefix_length] == '\n';
}

char *next_ldif_line(char **cursor)
{
    char *line = *cursor;
    if (line == NULL || *line == '\n' || *line == '\0')
        return NULL;
    char *p = line;
    for (;;) {
        p = strchr(p, '\n');
        if (p == NULL) {
            *cursor = NULL;
            return line;
        }
        if (p[1] != '\n' && p[1] != '\0' && ldif_space((unsigned char)p[1])) {
            p[0] = LDIF_MARKER;
            p[1] = LDIF_MARKER;
            p++;
            continue;
        }
        *p = '\0';
        *cursor = p + 1;
        return line;
    }
}

int base64_decode_in_place(char *text)
{
    unsigned char *in = (unsigned char *)text;
    unsigned char *out = in;
    int length = 0;
    while (*in) {
        unsigned char v[4];
        for (int i = 0; i < 4; i++) {
            unsigned c = in[i];
            // a NUL among the four means a short group; never read past it
            if (c == '=' && i >= 2) {
                v[i] = 0;
                continue;
            }
            if (c >= BASE64_TABLE_SIZE || base64_table[c] == BASE64_INVALID) {
                if (debug_level & DEBUG_ANY)
                    trace_write("invalid base 64 encoding char (%c) 0x%x\n", c, c);
                return -1;
            }
            v[i] = base64_table[c];
        }
        out[length] = (unsigned char)(v[0] << 2 | v[1] >> 4);
        if (in[2] == '=') {
            length += 1;
            break;
        }
        out[length + 1] = (unsigned char)((v[1] << 4) | (v[2] >> 2));
        if (in[3] == '=') {
            length += 2;
            break;
        }
        out[length + 2] = (unsigned char)((v[2] << 6) | v[3]);
        length += 3;
        in += 4;
    }
    out[length] = '\0';
    return length;
}

// The two steps of parse_line, inlined there as in the exported steps: a
// load's line loop pays no call for the split.
static inline __attribute__((always_inline)) int line_type(char *line, char **type, char **rest)
{
    char *s = line;
    while (*s && ldif_space((unsigned char)*s))
        s++;
    *type = s;
    char *colon = strchr(s, ':');
    if (colon == NULL) {
        if (debug_level & DEBUG_PARSE)
            trace_write("parse_line missing ':'\n");
        return -1;
    }
    // A type folded over two lines reads as one word: drop the markers
    // first, then the blanks that end up at either side of it.
    char *end = s;
    for (char *r = s; r < colon; r++)
        if (*r != LDIF_MARKER)
            *end++ = *r;
    while (end > s + 1 && ldif_space((unsigned char)end[-1]))
        end--;
    while (s < end && ldif_space((unsigned char)*s))
        s++;
    *end = '\0';
    *colon = '\0';
    *type = s;
    if (s == end) {
        // an empty type would name no attribute (and no index file)
        if (debug_level & DEBUG_PARSE)
            trace_write("parse_line missing type\n");
        return -1;
    }
    *rest = colon + 1;
    return 0;
}

static inline __attribute__((always_inline)) int line_value(char *rest, char **value,
                                                           int *length)
{
    char *p = rest;
    int is_base64 = 0;
    if (*p == ':') {
        is_base64 = 1;
        p++;
    }
    while (*p && ldif_space((unsigned char)*p))
        p++;
    if (*p == '\0') {
        if (debug_level & DEBUG_PARSE)
            trace_write("parse_line missing value\n");
        return -1;
    }
    // Most values have no fold marker: they stay where they are.
    char *w = strchr(p, LDIF_MARKER);
    if (w == NULL) {
        w = p + strlen(p);
    } else {
        for (char *r = w; *r; r++)
            if (*r != LDIF_MARKER)
                *w++ = *r;
        *w = '\0';
    }
    if (w == p) {
        // nothing but fold markers: as empty as "type: " with no value
        if (debug_level & DEBUG_PARSE)
            trace_write("parse_line missing value\n");
        return -1;
    }
    *value = p;
    if (!is_base64) {
        *length = (int)(w - p);
        return 0;
    }
    int n = base64_decode_in_place(p);
    if (n < 0)
        return -1;
    *length = n;
    return 0;
}

int parse_line_type(char *line, char **type, char **rest)
{
    return line_type(line, type, rest);
}

int parse_line_value(char *rest, char **value, int *length)
{
    return line_value(rest, value, length);
}

int parse_line(char *line, char **type, char **value, int *length)
{
    char *rest;
    if (line_type(line, type, &rest) != 0)
        return -1;
    return line_value(rest, value, length);
}

// Output of put_ldif_line, or a count of its bytes when out is null.
// high is the furthest byte touched: a value that turns out to need base64
// has been written plain up to that point first.
typedef struct LineWriter {
    char *out;
    size_t written;
    size_t high;
    int column;
} LineWriter;

static void emit(LineWriter *w, char c)
{
    if (w->out)
        w->out[w->written] = c;
    w->written++;
    if (w->written > w->high)
        w->high = w->written;
}

static void emit_folded(LineWriter *w, char c)
{
    if (w->column > LDIF_FOLD_COLUMN) {
        emit(w, '\n');
        emit(w, ' ');
        w->column = 1;
    }
    emit(w, c);
    w->column++;
}

static int needs_base64_byte(unsigned char c)
{
    return c >= 128 || c < 32 || c == 127;
}

// The one writer behind put_ldif_line and ldif_line_size.
static void write_line(LineWriter *w, const char *type, const char *value, int length)
{
    size_t tlen = strlen(type);
    for (size_t i = 0; i < tlen; i++)
        emit(w, type[i]);
    size_t after_colon = w->written + 1;
    emit(w, ':');
    emit(w, ' ');
    w->column = (int)tlen + 1;
    const unsigned char *v = (const unsigned char *)value;

    int base64 = length > 0 && (ldif_space(v[0]) || v[0] == ':');
    for (int i = 0; !base64 && i < length; i++) {
        if (needs_base64_byte(v[i]))
            base64 = 1;
        else
            emit_folded(w, (char)v[i]);
    }
    if (base64) {
        w->written = after_colon;
        emit(w, ':');
        emit(w, ' ');
        w->column = (int)tlen + 3;
        for (int i = 0; i < length; i += 3) {
            int left = length - i;
            unsigned bits = (unsigned)v[i] << 16;
            if (left > 1)
                bits |= (unsigned)v[i + 1] << 8;
            if (left > 2)
                bits |= v[i + 2];
            char group[4];
            for (int k = 0; k < 4; k++)
                group[k] = base64_alphabet[(bits >> (18 - 6 * k)) & 0x3f];
            if (left == 1)
                group[2] = group[3] = '=';
            else if (left == 2)
                group[3] = '=';
            for (int k = 0; k < 4; k++)
                emit_folded(w, group[k]);
        }
    }
    emit(w, '\n');
}

void put_ldif_line(char **cursor, const char *type, const char *value, int length)
{
    LineWriter w = {*cursor, 0, 0, 0};
    write_line(&w, type, value, length);
    *cursor += w.written;
}

size_t ldif_line_size(const char *type, const char *value, int length)
{
    LineWriter w = {NULL, 0, 0, 0};
    write_line(&w, type, value, length);
    return w.high;
}

void ldif_trace_bad_line(int number, int last_line)
{
    if (!(debug_level & DEBUG_PARSE))
        return;
    if (last_line == LDIF_LINE_UNKNOWN)
        trace_write("bad line %d ignored\n", number);
    else
        trace_write("bad line %d in entry ending at line %d ignored\n", number, last_line);
}

static const char DN_TYPE[] = "dn";

char *ldif_record_dn(char *text, int last_line)
{
    char *dn = NULL;
    const int *known = last_line != LDIF_LINE_UNKNOWN ? &last_line : NULL;
    for_each_ldif_line(text, known, [&dn](char *type, char *value, int) {
        if (strcmp(type, DN_TYPE) != 0)
            return 0;
        dn = value;
        return 1;
    });
    return dn;
}
