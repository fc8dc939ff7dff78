// Decoders of the compressed formats an input may come in: gzip, xz, zstd
// and bzip2, each through its own library, behind one record of operation
// slots. A decoder reads a whole file: members, frames or streams that
// follow one another are read as the command-line tools read them, and an
// input that ends before its last one does is an error, never an end.
#pragma once

#include <stddef.h>

enum {
    DECODER_MAGIC_MAX = 10,     // bytes decoder_find needs to tell every format
    DECODER_REASON_SIZE = 256,
};

enum {
    DECODE_MORE = 0,            // call again (with more input once all was taken)
    DECODE_END = 1,             // the input ended where a member ends: all is out
    DECODE_ERROR = -1,          // damaged or cut input: `reason` says why
};

// One call's buffers: the step takes from `in` and writes to `out`, moving
// both pointers and counts. `input_ended`: no input will follow what is left.
typedef struct DecodeIo {
    const unsigned char *in;
    size_t in_left;
    unsigned char *out;
    size_t out_left;
    int input_ended;
} DecodeIo;

typedef struct Decoder Decoder;
struct Decoder {
    const char *format;         // "gzip", "xz", "zstd" or "bzip2"
    void *stream;               // the library's state; null until start
    int between;                // 1: after a member's end, no byte of another taken
    // (Re)starts at the first byte of a file: 0, or -1 when the library has
    // no memory for its state.
    int (*start)(Decoder *d);
    // Decodes what it can of io; DECODE_MORE, DECODE_END or DECODE_ERROR.
    int (*step)(Decoder *d, DecodeIo *io);
    // Frees the library's state; a decoder that was never started is left.
    void (*end)(Decoder *d);
    char reason[DECODER_REASON_SIZE];   // the library's reason of the DECODE_ERROR
};

/* API */
// The decoder of the format whose magic bytes begin `head` (length bytes of
// the file's start), with its slots set and not started; 0 when the bytes
// are none of the four (a plain file, or too short to be compressed).
int decoder_find(const unsigned char *head, size_t length, Decoder *d);
