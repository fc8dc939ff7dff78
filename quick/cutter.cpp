// Records cut line by line in a block: a memchr to each line feed, and the
// bytes of a record copied out in runs that end only at a dropped carriage
// return, at the end of the record or at the end of the block.
#include "quick/cutter.h"

#include <cerrno>
#include <cstring>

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

int quick_cut_record(QuickCutter *c, std::vector<char> *text)
{
    c->zero_byte_line = 0;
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
