// The LDIF input as its readers see it. A plain file is read as it is, with
// the C library's own stream. A compressed file, known by its first bytes
// (not by its name), is read as the bytes it holds: a stream of the C
// library whose reads take chunks that a thread of its own decodes ahead of
// the reader. Rewinding such a stream decodes the file again from its start;
// a damaged or cut file is a read error of the stream, whose reason the
// library gives. Input that cannot be sought (a pipe) has its first bytes
// read to look at them, and is then always read through a stream of this
// module that gives those bytes first.
#pragma once

#include <stdio.h>

/* API */
// Opens `path` for reading: a plain file as fopen(path, "r") does, a
// compressed one as the stream of its decoded bytes. Null, with errno, when
// the file cannot be opened or its first bytes cannot be read. Close with
// fclose.
FILE *input_stream_open(const char *path);
// Re-opens standard input onto `path` as freopen(path, "r", stdin) does,
// after closing the decoding stream that stood for standard input, if any.
// Null, with errno, on failure.
FILE *input_stream_reopen_stdin(const char *path);
// Looks at the first bytes of standard input, which nothing has read yet,
// without losing them: standard input becomes the stream of the decoded
// bytes when they are those of a compressed file, and a stream that gives
// them back first when they could only be read off a pipe. 0, or -1 with
// errno when the first bytes cannot be read.
int input_stream_unpack_stdin(void);
// The descriptor under f: for a stream of this module, that of the file it
// reads (the compressed file); fileno(f) otherwise.
int input_stream_fd(FILE *f);
// 1 when f gives the decoded bytes of a compressed file, else 0.
int input_stream_decodes(FILE *f);
// Why reading f failed: "<format>: <the library's reason>" for a damaged or
// cut file, the system's text for a failed read of a compressed file; null
// when f is not a decoding stream or has not failed. Valid until f is closed.
const char *input_stream_error(FILE *f);

// Tests: when set and returning 1, the decoding thread counts as refused by
// the system, and the reader decodes each chunk itself.
extern int (*input_stream_test_thread_refused)(void);
