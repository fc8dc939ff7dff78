// LDIF text: the record reader over standard input, the cutting of a record
// into logical lines (continuations joined), the split of a line into type
// and value (base64 decoded), and the writer of one attribute line (base64
// chosen and long lines folded as the reader expects them).
#pragma once

#include <stddef.h>
#include <stdio.h>

enum {
    LDIF_PIECE_SIZE = 512,    // a piece holds at most 511 bytes and its NUL
    LDIF_RECORD_STEP = 512,   // first size of the record buffer, then doubled
    LDIF_FOLD_COLUMN = 76,    // put_ldif_line folds once the column passes it
    LDIF_MARKER = 0x01,       // left by next_ldif_line where a fold was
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
// Writes "type: value\n" (or base64 "type:: ...\n"), folded, at *cursor and
// advances it; writes no NUL.
void put_ldif_line(char **cursor, const char *type, const char *value, int length);
// Bytes put_ldif_line touches for these arguments (at least what it writes).
size_t ldif_line_size(const char *type, const char *value, int length);
// Decodes base64 text in place; the decoded length, or -1 for bad text.
int base64_decode_in_place(char *text);
