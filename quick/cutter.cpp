// Records cut in a block: a record that ends in it and holds neither a
// carriage return nor a zero byte (nearly all) is found by one vector scan
// for a line feed before a blank line and copied at once; any other is cut
// line by line, a memchr to each line feed, its bytes copied out in runs
// that end only at a dropped carriage return, at the end of the record or at
// the end of the block.
#include "quick/cutter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

void quick_cutter_init(QuickCutter *c, FILE *input)
{
    c->input = input;
    c->block.assign(QUICK_CUT_BLOCK, 0);
    c->at = c->end = c->zero_at = 0;
    c->end_of_input = 0;
    c->read_error = 0;
    c->line_number = 0;
    c->at_line_start = 1;
    c->zero_byte_line = 0;
    c->blocks_read = 0;
}

// Reads the next block once the last is cut: 1, or 0 when nothing more
// comes. A block never ends with a carriage return but at the end of the
// input, so that a line feed after it is always seen with it.
static int refill(QuickCutter *c)
{
    if (c->end_of_input)
        return 0;
    c->block.resize(QUICK_CUT_BLOCK);
    size_t n = fread(c->block.data(), 1, c->block.size(), c->input);
    c->blocks_read++;
    if (n < c->block.size()) {
        c->end_of_input = 1;
        if (ferror(c->input))
            c->read_error = errno != 0 ? errno : EIO;
    }
    while (n > 0 && c->block[n - 1] == '\r' && !c->end_of_input) {
        int next = getc(c->input);
        if (next == EOF) {
            c->end_of_input = 1;
            if (ferror(c->input))
                c->read_error = errno != 0 ? errno : EIO;
            break;
        }
        c->block.resize(n + 1);
        c->block[n++] = (char)next;
    }
    c->at = 0;
    c->end = n;
    const void *zero = memchr(c->block.data(), 0, n);
    c->zero_at = zero != nullptr ? (size_t)((const char *)zero - c->block.data()) : n;
    return n > 0;
}

static void append(std::vector<char> *text, const char *bytes, size_t n)
{
    text->insert(text->end(), bytes, bytes + n);
}

enum {
    LANES = 16,
    MAX_ROUNDS = 255,     // sums of line feeds by lane fit a byte this long
};

static uint64_t lane_sum(__m128i counts)
{
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return (uint64_t)_mm_cvtsi128_si64(sums) +
           (uint64_t)_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums));
}

// A record at the start of a line of p that is not blank, when it ends in
// the avail bytes with no carriage return before its blank line: the length
// of its lines (to the line feed before the blank line, included), with
// *blank the blank line's length and *lines the physical lines begun, the
// blank one included. 0 otherwise, or when the end is too near the end of
// the bytes for the scan to see it whole: the caller cuts line by line.
static size_t plain_record(const char *p, size_t avail, size_t *blank, int *lines)
{
    const __m128i feed = _mm_set1_epi8('\n'), ret = _mm_set1_epi8('\r');
    __m128i counts = _mm_setzero_si128();   // line feeds passed, by lane
    uint64_t passed = 0;
    int rounds = 0;
    // p[i + LANES + 1] is read: a CR after the line feed at i + 15.
    for (size_t i = 0; i + LANES + 2 <= avail; i += LANES) {
        __m128i here = _mm_loadu_si128((const __m128i *)(p + i));
        __m128i next = _mm_loadu_si128((const __m128i *)(p + i + 1));
        __m128i feeds_here = _mm_cmpeq_epi8(here, feed);
        unsigned feeds = (unsigned)_mm_movemask_epi8(feeds_here);
        unsigned returns = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(here, ret));
        unsigned starts = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(next, feed), _mm_cmpeq_epi8(next, ret)));
        unsigned stop = (feeds & starts) | returns;
        if (stop == 0) {
            counts = _mm_sub_epi8(counts, feeds_here);
            if (++rounds == MAX_ROUNDS) {
                passed += lane_sum(counts);
                counts = _mm_setzero_si128();
                rounds = 0;
            }
            continue;
        }
        unsigned k = (unsigned)__builtin_ctz(stop);
        if (returns & (1u << k))
            return 0;
        // A line feed, then a line that starts with a line feed or a CR.
        size_t q = i + k;
        if (p[q + 1] == '\n')
            *blank = 1;
        else if (p[q + 2] == '\n')
            *blank = 2;
        else
            return 0;   // a CR that the record keeps
        passed += lane_sum(counts) + (uint64_t)__builtin_popcount(feeds & ((2u << k) - 1));
        *lines = (int)passed + 1;
        return q + 1;
    }
    return 0;
}

int quick_cut_record(QuickCutter *c, std::vector<char> *text)
{
    c->zero_byte_line = 0;
    if (c->at_line_start && c->at < c->end && c->block[c->at] != '\n') {
        const char *p = c->block.data() + c->at;
        size_t blank;
        int lines;
        size_t n = plain_record(p, c->end - c->at, &blank, &lines);
        if (n != 0 && c->zero_at >= c->at + n) {
            // What the loop below gives: the lines as they are, the blank
            // line as a line feed.
            append(text, p, n);
            text->push_back('\n');
            c->at += n + blank;
            c->line_number += lines;
            return 1;
        }
    }
    int any = 0;
    size_t run = c->at;   // bytes [run, at) are cut and not yet copied
    for (;;) {
        if (c->at == c->end) {
            append(text, c->block.data() + run, c->at - run);
            if (!refill(c))
                return any;
            run = 0;
        }
        const char *p = c->block.data() + c->at;
        size_t avail = c->end - c->at;
        if (c->at_line_start) {
            c->line_number++;
            size_t blank = p[0] == '\n' ? 1 : avail >= 2 && p[0] == '\r' && p[1] == '\n' ? 2 : 0;
            if (blank != 0) {
                append(text, c->block.data() + run, c->at - run);
                text->push_back('\n');
                c->at += blank;
                return 1;
            }
            c->at_line_start = 0;
        }
        any = 1;
        const char *nl = (const char *)memchr(p, '\n', avail);
        size_t take = nl != nullptr ? (size_t)(nl - p) + 1 : avail;
        if (c->zero_at < c->at + take) {
            if (c->zero_byte_line == 0)
                c->zero_byte_line = c->line_number;
            const void *zero = memchr(p + take, 0, avail - take);
            c->zero_at = zero != nullptr ? (size_t)((const char *)zero - c->block.data()) : c->end;
        }
        if (nl != nullptr && nl > p && nl[-1] == '\r') {
            // The carriage return before the line feed is dropped.
            append(text, c->block.data() + run, c->at + take - 2 - run);
            run = c->at + take - 1;
        }
        c->at += take;
        if (nl != nullptr)
            c->at_line_start = 1;
    }
}
