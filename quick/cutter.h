// The record cutter of the quick load's read: cuts the input into the very
// records read_ldif_record returns, reading big blocks instead of 511-byte
// pieces. The pieces never decide where a record ends: a piece starts each
// physical line, so "a piece that starts a line and is the newline alone" is
// an empty line, and the newline of a line longer than a piece never is one.
// A carriage return right before a line feed is dropped, as the reader
// drops it, also across the end of a block.
#pragma once

#include <cstdio>
#include <vector>

enum {
    QUICK_CUT_BLOCK = 1 << 20,
};

// One reading loop's state; main only.
typedef struct QuickCutter {
    FILE *input;
    std::vector<char> block;      // bytes read and not yet cut: [at, end)
    size_t at, end;
    size_t zero_at;               // first zero byte in [at, end), or end
    int end_of_input;
    int read_error;               // errno of a failed read, 0: none
    int line_number;              // physical lines begun, from 1
    int at_line_start;            // the next byte begins a physical line
    int zero_byte_line;           // line of the last record's first zero byte, 0: none
    unsigned long blocks_read;    // reads made, for the caller's checks of the input
} QuickCutter;

/* API */
// A cutter of input, at its start.
void quick_cutter_init(QuickCutter *c, FILE *input);
// Appends the next record's text (blank line included when it ended on one)
// to *text, without a terminator: 1, or 0 when the input is exhausted and
// nothing was left (then nothing is appended). Sets zero_byte_line for the
// record returned; a failed read ends the record like the end of the input
// and sets read_error.
int quick_cut_record(QuickCutter *c, std::vector<char> *text);
