// The four decoders. Each step hands the library what input and room it
// has; a member's end sets `between`, and the next byte of input starts the
// library again on the member that follows. Input that ends anywhere but
// between two members is a cut file.
#include "support/decoder.h"

#include <bzlib.h>
#include <lzma.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>
#include <zstd.h>

// Recognises a compressed file by its first bytes and decodes it in steps through zlib, liblzma,
// zstd or libbz2. decoder_find picks a row of the formats table and copies its functions into a
// cleared Decoder. start then puts the library's state in d->stream, which step uses without a
// null test, so start must have succeeded first. Each step lends the buffers of the DecodeIo to
// the library, writes back what was used and turns the library's status into a DECODE_ value.
// Apart from the text left in d->reason by fail, nothing is kept between calls outside d->stream
// and d->between.
enum {
    GZIP_WINDOW_BITS = 15 + 16,   // the largest window, gzip wrapper only
    BZIP2_SMALL = 0,              // the fast, memory-hungry decoder
};

static const char CUT_SHORT[] = "unexpected end of the compressed data (the file is cut short)";

// Returns DECODE_ERROR itself so that a step can fail in one return statement. The text is
// prefixed with the format's name, as in "gzip: ...", and cut to the size of d->reason if too
// long.
static int fail(Decoder *d, const char *why)
{
    snprintf(d->reason, sizeof d->reason, "%s: %s", d->format, why);
    return DECODE_ERROR;
}

// The input is used up and no member is open: the end, or a cut file.
static int at_input_end(const DecodeIo *io)
{
    // Both tests are needed: with input_ended set and 20 bytes left, those bytes have still to be
    // decoded.
    return io->input_ended && io->in_left == 0;
}

/* gzip (zlib) */

static void gzip_end(Decoder *d)
{
    // The null test lets gzip_start call this on a decoder that holds no state yet, and makes a
    // second end harmless.
    if (d->stream == nullptr)
        return;
    inflateEnd((z_stream *)d->stream);
    free(d->stream);
    d->stream = nullptr;
}

static int gzip_start(Decoder *d)
{
    gzip_end(d);
    // Zeroed memory matters here: null allocator fields make zlib use its own allocator.
    z_stream *z = (z_stream *)calloc(1, sizeof *z);
    if (z == nullptr)
        return -1;
    if (inflateInit2(z, GZIP_WINDOW_BITS) != Z_OK) {
        free(z);
        return -1;
    }
    d->stream = z;
    d->between = 0;
    return 0;
}

static int gzip_step(Decoder *d, DecodeIo *io)
{
    z_stream *z = (z_stream *)d->stream;
    if (d->between) {
        if (at_input_end(io))
            return DECODE_END;
        if (io->in_left == 0)
            return DECODE_MORE;
        // what follows a member must be another member
        inflateReset(z);
        // The reset keeps the allocated state and the window setting, so a file of many members
        // allocates only once.
        d->between = 0;
    }
    z->next_in = const_cast<unsigned char *>(io->in);
    z->avail_in = (uInt)io->in_left;
    z->next_out = io->out;
    z->avail_out = (uInt)io->out_left;
    int r = inflate(z, Z_NO_FLUSH);
    io->in = z->next_in;
    io->in_left = z->avail_in;
    io->out = z->next_out;
    io->out_left = z->avail_out;
    if (r == Z_STREAM_END) {
        // Even when this was the file's last byte, the step asks for another call: only that call,
        // seeing between set and the input at its end, returns DECODE_END.
        d->between = 1;
        return DECODE_MORE;
    }
    if (r == Z_OK)
        return DECODE_MORE;
    // zlib gives this status when it could make no progress, which is not fatal: the same state
    // goes on once it gets more input.
    if (r == Z_BUF_ERROR)
        return at_input_end(io) ? fail(d, CUT_SHORT) : DECODE_MORE;
    // zlib sets msg only for some errors; zError supplies a general text for the others.
    return fail(d, z->msg != nullptr ? z->msg : zError(r));
}

/* xz (liblzma): the library reads concatenated streams and their padding */

static const char *xz_reason(lzma_ret r)
{
    switch (r) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported compression options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return CUT_SHORT;
    default: return "internal error of the decoder";
    }
}

static void xz_end(Decoder *d)
{
    if (d->stream == nullptr)
        return;
    lzma_end((lzma_stream *)d->stream);
    free(d->stream);
    d->stream = nullptr;
}

static int xz_start(Decoder *d)
{
    xz_end(d);
    lzma_stream *x = (lzma_stream *)malloc(sizeof *x);
    if (x == nullptr)
        return -1;
    *x = (lzma_stream)LZMA_STREAM_INIT;
    // UINT64_MAX sets no practical memory limit. LZMA_CONCATENATED makes the library read on past
    // a stream's end, so between stays 0 for xz.
    if (lzma_stream_decoder(x, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
        free(x);
        return -1;
    }
    d->stream = x;
    d->between = 0;
    return 0;
}

static int xz_step(Decoder *d, DecodeIo *io)
{
    lzma_stream *x = (lzma_stream *)d->stream;
    x->next_in = io->in;
    x->avail_in = io->in_left;
    x->next_out = io->out;
    x->avail_out = io->out_left;
    // With concatenated streams the library reports the end only after LZMA_FINISH. The last bytes
    // still go in with LZMA_RUN; the next call, with nothing left, finishes. From then on the
    // caller must add no input.
    lzma_ret r = lzma_code(x, at_input_end(io) ? LZMA_FINISH : LZMA_RUN);
    io->in = x->next_in;
    io->in_left = x->avail_in;
    io->out = x->next_out;
    io->out_left = x->avail_out;
    if (r == LZMA_STREAM_END)
        return DECODE_END;
    if (r == LZMA_OK)
        return DECODE_MORE;
    // No progress while input may still come is only a pause. At the input's end the same status
    // goes to xz_reason, which gives CUT_SHORT.
    if (r == LZMA_BUF_ERROR && !at_input_end(io))
        return DECODE_MORE;
    return fail(d, xz_reason(r));
}

/* zstd: the library goes on from one frame to the next by itself */

static void zstd_end(Decoder *d)
{
    if (d->stream == nullptr)
        return;
    ZSTD_freeDStream((ZSTD_DStream *)d->stream);
    d->stream = nullptr;
}

static int zstd_start(Decoder *d)
{
    zstd_end(d);
    ZSTD_DStream *z = ZSTD_createDStream();
    if (z == nullptr)
        return -1;
    // A good return is a size hint, not zero, so only ZSTD_isError can tell failure.
    if (ZSTD_isError(ZSTD_initDStream(z))) {
        ZSTD_freeDStream(z);
        return -1;
    }
    d->stream = z;
    d->between = 0;
    return 0;
}

static int zstd_step(Decoder *d, DecodeIo *io)
{
    if (d->between && at_input_end(io))
        return DECODE_END;
    // Both positions start at 0, so afterwards in.pos and out.pos are the byte counts by which io
    // moves.
    ZSTD_inBuffer in = {io->in, io->in_left, 0};
    ZSTD_outBuffer out = {io->out, io->out_left, 0};
    size_t r = ZSTD_decompressStream((ZSTD_DStream *)d->stream, &out, &in);
    io->in += in.pos;
    io->in_left -= in.pos;
    io->out += out.pos;
    io->out_left -= out.pos;
    if (ZSTD_isError(r))
        return fail(d, ZSTD_getErrorName(r));
    // Zero means that a frame is fully decoded and its output flushed; any other value that is not
    // an error is a hint of the input wanted next.
    d->between = r == 0;
    // Nothing taken nor given at the input's end: the frame is cut.
    if (!d->between && at_input_end(io) && in.pos == 0 && out.pos == 0)
        return fail(d, CUT_SHORT);
    return DECODE_MORE;
}

/* bzip2 (libbz2): one library state per stream */

static const char *bzip2_reason(int r)
{
    switch (r) {
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_DATA_ERROR: return "compressed data is corrupt";
    // This can also come up late in a file: bytes after a stream's end are read as the start of
    // another stream.
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    default: return "internal error of the decoder";
    }
}

static void bzip2_end(Decoder *d)
{
    if (d->stream == nullptr)
        return;
    BZ2_bzDecompressEnd((bz_stream *)d->stream);
    free(d->stream);
    d->stream = nullptr;
}

static int bzip2_start(Decoder *d)
{
    bzip2_end(d);
    bz_stream *b = (bz_stream *)calloc(1, sizeof *b);
    if (b == nullptr)
        return -1;
    if (BZ2_bzDecompressInit(b, 0, BZIP2_SMALL) != BZ_OK) {
        free(b);
        return -1;
    }
    d->stream = b;
    d->between = 0;
    return 0;
}

static int bzip2_step(Decoder *d, DecodeIo *io)
{
    bz_stream *b = (bz_stream *)d->stream;
    if (d->between) {
        if (at_input_end(io))
            return DECODE_END;
        if (io->in_left == 0)
            return DECODE_MORE;
        // libbz2 has no reset call, so the state is torn down and built again in the same record.
        // Clearing it restores the default allocator; if the init fails, bzip2_end can still free
        // the record.
        BZ2_bzDecompressEnd(b);
        memset(b, 0, sizeof *b);
        if (BZ2_bzDecompressInit(b, 0, BZIP2_SMALL) != BZ_OK)
            return fail(d, "out of memory");
        d->between = 0;
    }
    b->next_in = (char *)const_cast<unsigned char *>(io->in);
    b->avail_in = (unsigned int)io->in_left;
    b->next_out = (char *)io->out;
    b->avail_out = (unsigned int)io->out_left;
    int r = BZ2_bzDecompress(b);
    // Counts come from the change in room: 100 bytes offered and 30 left means 70 taken. They must
    // be computed before io is updated.
    size_t taken = io->in_left - b->avail_in;
    size_t given = io->out_left - b->avail_out;
    io->in += taken;
    io->in_left = b->avail_in;
    io->out += given;
    io->out_left = b->avail_out;
    if (r == BZ_STREAM_END) {
        d->between = 1;
        return DECODE_MORE;
    }
    if (r != BZ_OK)
        return fail(d, bzip2_reason(r));
    // libbz2 returns BZ_OK even when it is starved of input, so a cut shows only as a step at the
    // input's end that moved nothing. A step that still gave output goes on.
    if (at_input_end(io) && taken == 0 && given == 0)
        return fail(d, CUT_SHORT);
    return DECODE_MORE;
}

/* recognition */

typedef struct Format {
    const char *name;
    const unsigned char *magic;
    size_t magic_length;
    int (*start)(Decoder *d);
    int (*step)(Decoder *d, DecodeIo *io);
    void (*end)(Decoder *d);
} Format;

static const unsigned char GZIP_MAGIC[] = {0x1f, 0x8b, 0x08};   // with the deflate method
static const unsigned char XZ_MAGIC[] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
static const unsigned char ZSTD_MAGIC[] = {0x28, 0xb5, 0x2f, 0xfd};
static const unsigned char BZIP2_MAGIC[] = {'B', 'Z', 'h'};

// The first bytes of the four magics differ, so at most one row can match and their order does not
// matter.
static const Format formats[] = {
    {"gzip", GZIP_MAGIC, sizeof GZIP_MAGIC, gzip_start, gzip_step, gzip_end},
    {"xz", XZ_MAGIC, sizeof XZ_MAGIC, xz_start, xz_step, xz_end},
    {"zstd", ZSTD_MAGIC, sizeof ZSTD_MAGIC, zstd_start, zstd_step, zstd_end},
    {"bzip2", BZIP2_MAGIC, sizeof BZIP2_MAGIC, bzip2_start, bzip2_step, bzip2_end},
};

// "BZh" could begin a line of text: a bzip2 file goes on with its block
// size digit and the magic of a first block or of an empty stream's end.
static int bzip2_rest(const unsigned char *head, size_t length)
{
    static const unsigned char block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const unsigned char stream_end[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    // The length test must come first, as it guards the reads up to head[9]: three letters, one
    // digit and six magic bytes make 10. The text "BZh is a tag" fails on the space at head[3].
    if (length < DECODER_MAGIC_MAX || head[3] < '1' || head[3] > '9')
        return 0;
    return memcmp(head + 4, block, sizeof block) == 0 ||
           memcmp(head + 4, stream_end, sizeof stream_end) == 0;
}

int decoder_find(const unsigned char *head, size_t length, Decoder *d)
{
    for (const Format &f : formats) {
        if (length < f.magic_length || memcmp(head, f.magic, f.magic_length) != 0)
            continue;
        // Compares the pointer, not the bytes, to pick out the bzip2 row, so that row must keep
        // using BZIP2_MAGIC itself.
        if (f.magic == BZIP2_MAGIC && !bzip2_rest(head, length))
            continue;
        // Clearing gives the null stream that start relies on when it first calls end. A state
        // still held in d would be lost here, so end it before reusing the record. When no format
        // matches, d is left untouched.
        memset(d, 0, sizeof *d);
        d->format = f.name;
        d->start = f.start;
        d->step = f.step;
        d->end = f.end;
        return 1;
    }
    return 0;
}
