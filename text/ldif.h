// LDIF text: the record reader over standard input, the cutting of a record
// into logical lines (continuations joined), the split of a line into type
// and value (base64 decoded), and the writer of one attribute line (base64
// chosen and long lines folded as the reader expects them).
#pragma once

#include <ctype.h>
#include <stddef.h>
#include <stdio.h>

enum {
    LDIF_PIECE_SIZE = 512,    // a piece holds at most 511 bytes and its NUL
    LDIF_RECORD_STEP = 512,   // first size of the record buffer, then doubled
    LDIF_FOLD_COLUMN = 76,    // put_ldif_line folds once the column passes it
    LDIF_MARKER = 0x01,       // left by next_ldif_line where a fold was
    LDIF_LINE_UNKNOWN = -1,   // for_each_ldif_line: no physical line to name in a trace
    LDIF_FIRST_HIGH_BYTE = 128,
};

// State of one record-reading loop over standard input.
typedef struct LdifReader {
    FILE *input;              // null: standard input (fuzzing and tests may set another)
    char *record;             // heap text of the record, NUL-terminated; null until first read
    size_t capacity;
    size_t length;            // used bytes, without the NUL
    char piece[LDIF_PIECE_SIZE];
    int end_of_input;
    int line_number;          // last physical line read, from 1 since (re)start
    int at_line_start;        // the next piece begins a physical line
    const char *prefix;       // put in front of each new record (entry pass id line), or null
    size_t prefix_length;     // bytes of prefix at the front of the current record
    int zero_byte_line;       // physical line of the record's first zero byte, 0: none
    int read_error;           // errno of a failed read (not the end of the input), 0: none
} LdifReader;

/* API */
// Zeroes the reader (input stdin): empty buffer, line count 0, at the start
// of a line.
void ldif_reader_init(LdifReader *reader);
// After standard input was re-opened or rewound: line count 0, flags and read
// error cleared, buffered text kept.
void ldif_reader_restart(LdifReader *reader);
// Empties the record buffer for the next record (the buffer is kept).
void ldif_reader_clear(LdifReader *reader);
// Frees the record buffer.
void ldif_reader_free(LdifReader *reader);
// Reads the next record into reader->record (blank line kept when it ended
// the record; reader->prefix, when set, put in front of it); null when the
// input is exhausted and nothing is buffered. CR before LF is dropped. The
// caller clears between records. A zero byte in the record sets
// zero_byte_line; a failed read ends the record like the end of the input
// and sets read_error.
char *read_ldif_record(LdifReader *reader);
// 1 when the current record (after any prefix) is the newline alone.
int ldif_record_is_blank(const LdifReader *reader);
// Next logical line of a record, NUL-terminated in place, or null at the end
// or at a blank line; advances *cursor.
char *next_ldif_line(char **cursor);
// Splits a logical line in place; 0, or -1 for a bad line.
int parse_line(char *line, char **type, char **value, int *length);
// parse_line in two steps, for a reader that needs the values of some types
// only: the type, as parse_line gives it, and in *rest what follows its
// colon (0, or -1 for a line bad by its type); then the value of that rest,
// as parse_line gives it (0, or -1 for a line bad by its value).
int parse_line_type(char *line, char **type, char **rest);
int parse_line_value(char *rest, char **value, int *length);
// Writes "type: value\n" (or base64 "type:: ...\n"), folded, at *cursor and
// advances it; writes no NUL.
void put_ldif_line(char **cursor, const char *type, const char *value, int length);
// Bytes put_ldif_line touches for these arguments (at least what it writes).
size_t ldif_line_size(const char *type, const char *value, int length);
// Decodes base64 text in place; the decoded length, or -1 for bad text.
int base64_decode_in_place(char *text);
// The trace of a bad line that a record's reader skips, written only under
// debug bit 2048: "bad line N in entry ending at line L ignored", with the
// line's number in its record and the record's last physical line, or
// "bad line N ignored" when last_line is LDIF_LINE_UNKNOWN.
void ldif_trace_bad_line(int number, int last_line);
// The value of the record's first line whose type is exactly "dn" (byte for
// byte), or null; goes through the record as for_each_ldif_line does, bad
// lines before it traced with last_line (or LDIF_LINE_UNKNOWN).
char *ldif_record_dn(char *text, int last_line);

// Whitespace of the LDIF syntax, independent of the locale.
static inline int ldif_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Why the driver's scan passes over an attribute type: it starts with a
// digit or a byte of 128 or above. Null when the type is scanned.
static inline const char *ldif_scan_refusal(const char *type)
{
    unsigned char first = (unsigned char)type[0];
    if (first >= LDIF_FIRST_HIGH_BYTE)
        return "starts with a byte of 128 or above";
    if (isdigit(first))
        return "starts with a digit";
    return NULL;
}

// Goes through the logical lines of a record text (changed in place, as
// next_ldif_line and parse_line change it), numbering them from 1: a line
// that parses goes to visit(type, value, length); a bad line is skipped
// after ldif_trace_bad_line with its number and *last_line as it is then
// (a visit may restart the reader), or LDIF_LINE_UNKNOWN when last_line is
// null. visit returns 0 to go on; a non-zero result ends the walk and is
// returned. 0 once every line is done. A template, so that the hot loops of
// a load call visit inline.
template <typename Visit>
static inline int for_each_ldif_line(char *text, const int *last_line, Visit visit)
{
    char *cursor = text;
    char *line;
    int number = 0;
    while ((line = next_ldif_line(&cursor)) != NULL) {
        number++;
        char *type;
        char *value;
        int length;
        if (parse_line(line, &type, &value, &length) != 0) {
            ldif_trace_bad_line(number, last_line != NULL ? *last_line : LDIF_LINE_UNKNOWN);
            continue;
        }
        int rc = visit(type, value, length);
        if (rc != 0)
            return rc;
    }
    return 0;
}
