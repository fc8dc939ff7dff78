// Bytes made readable for the programs' reports: printable ASCII stands as
// it is, a backslash is doubled, every other byte becomes \xHH with
// lower-case digits, unless the form shows it otherwise. Each program keeps
// its own form, which files already written and compared depend on.
#pragma once

#include <cstddef>
#include <string>

// How quote_bytes shows bytes; every field 0 is the plain form above.
typedef struct QuoteForm {
    int marks;              // in double quotes, a quote inside backslashed
    int drop_last_zero;     // a last zero byte (a key's terminator) is not shown
    int named_newline_tab;  // newline and tab as \n and \t
    int plain_newline_tab;  // newline and tab as they are
    int named_zero;         // zero as \0, but as \x00 before a digit
    int named_bs_cr;        // backspace and carriage return as \b and \r
} QuoteForm;

// dbforge-inspect: keys and values in quotes, a key's terminator left out.
extern const QuoteForm QUOTE_INSPECT;
// dbforge-dump: every byte of a record, in quotes, the usual controls named.
extern const QuoteForm QUOTE_DUMP;
// The programs' output as the test fixtures hold it: no quotes, lines and
// tabs as they are.
extern const QuoteForm QUOTE_OUTPUT;

/* API */
// The size bytes at bytes (size 0: nothing, or the two quotes) in the form.
std::string quote_bytes(const void *bytes, size_t size, const QuoteForm *form);
