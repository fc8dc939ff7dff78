// The reading of today's LDIF (-r): a stream over an LDIF file that gives
// the equivalent plain LDIF bytes, so that the record reader and everything
// behind it read such a file with no change of their own. It drops the
// leading "version: 1" line, every comment line with its continuations and
// the "changetype: add" line right after a record's dn, replaces a value
// given as "type:< file://..." by an ordinary line holding the file's bytes,
// and passes everything else byte for byte (carriage returns, folding and
// blank lines as they come). What it cannot turn into plain LDIF (another
// version, a change record, a value it may not read) ends the run with
// "FILE:LINE: ..." through fatal_exit, LINE a physical line of the file.
#pragma once

#include <stdio.h>

enum {
    LDIF_MODERN_OWN_INPUT = 1,    // closing the stream closes the file under it
    LDIF_MODERN_LINE_MAP = 2,     // keep what ldif_modern_source_line needs
};

// Set by -r: the input is read through the stream below.
extern int ldif_modern_enabled;

/* API */
// A stream for reading that gives the plain LDIF of `in`, read from its
// current position. `path` names the file in messages, and its directory is
// the one file values must lie below (null or "-": no file value is read).
// The stream can be rewound (the file under it is rewound too); fileno of
// it is the descriptor of `in`, so that fstat still sees the input file.
// Closing it closes `in` only with LDIF_MODERN_OWN_INPUT.
FILE *ldif_modern_open(FILE *in, const char *path, int flags);
// The physical line of the original file that gave `line` (from 1) of what
// `stream` has given so far; `line` itself when the stream is not one of
// ldif_modern_open with LDIF_MODERN_LINE_MAP.
int ldif_modern_source_line(FILE *stream, int line);
// When ldif_modern_enabled: standard input, just opened onto `path`, is
// replaced by the stream over it. Nothing when it is already replaced.
void ldif_modern_wrap_stdin(const char *path);
// Standard input back to the file under the stream, before it is re-opened;
// nothing when it is not replaced.
void ldif_modern_release_stdin(void);
// The stream that standard input reads through when it is wrapped (f is
// stdin), else f: where a read error of the input has its reason.
FILE *ldif_modern_source(FILE *f);
