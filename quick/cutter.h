// The record cutter of the quick load's read: cuts the input into the very
// records read_ldif_record returns, reading big blocks instead of 511-byte
// pieces. The pieces never decide where a record ends: a piece starts each
// physical line, so "a piece that starts a line and is the newline alone" is
// an empty line, and the newline of a line longer than a piece never is one.
// A carriage return right before a line feed is dropped, as the reader
// drops it, also across the end of a block.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

enum {
    QUICK_CUT_BLOCK = 1 << 20,
    QUICK_CUT_AHEAD = 3,          // blocks read ahead of the cut at most
};

// One block as it was read.
typedef struct QuickCutRead {
    std::vector<char> bytes;      // its size is the bytes read
    int end_of_input;
    int read_error;
} QuickCutRead;

// A thread that reads the blocks ahead of the cut, so that the copies of
// the reads are not the cutter's. All under `lock`, with `change` signalled
// at each change.
typedef struct QuickCutAhead {
    std::thread thread;
    std::mutex lock;
    std::condition_variable change;
    std::deque<QuickCutRead> ready;           // read, in input order
    std::vector<std::vector<char>> spare;     // blocks cut, for the next reads
    int stop;                                 // the cutter is done with it
} QuickCutAhead;

// One reading loop's state, owned by the thread that cuts (but for the
// reading ahead's own fields).
typedef struct QuickCutter {
    FILE *input;                  // read by the reading ahead while there is one
    std::vector<char> block;      // bytes read and not yet cut: [at, end)
    size_t at, end;
    size_t zero_at;               // first zero byte in [at, end), or end
    int end_of_input;
    int read_error;               // errno of a failed read, 0: none
    int line_number;              // physical lines begun, from 1
    int at_line_start;            // the next byte begins a physical line
    int zero_byte_line;           // line of the last record's first zero byte, 0: none
    unsigned long blocks_read;    // blocks cut into, for the caller's checks of the input
    QuickCutAhead *ahead;         // null: the cutter reads the input itself
} QuickCutter;

/* API */
// A cutter of input, at its start.
void quick_cutter_init(QuickCutter *c, FILE *input);
// Has a thread read the input ahead of the cut (the cutter reads it itself
// when the system refuses the thread). The records are the same.
void quick_cutter_read_ahead(QuickCutter *c);
// Ends the cutter's reading, if any, and frees its blocks; nothing more is
// read from the input.
void quick_cutter_end(QuickCutter *c);
// Appends the next record's text (blank line included when it ended on one)
// to *text, without a terminator: 1, or 0 when the input is exhausted and
// nothing was left (then nothing is appended). Sets zero_byte_line for the
// record returned; a failed read ends the record like the end of the input
// and sets read_error.
int quick_cut_record(QuickCutter *c, std::vector<char> *text);
