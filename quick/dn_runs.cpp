// DN runs: a record is its text length, id and aux (three u32) and the text.
// A run is written in sorted order through a piece of its own; each source
// of a merge reads its run in big pieces.
#include "quick/dn_runs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <unistd.h>

#include "quick/temp_file.h"

enum {
    HEAD_BYTES = 3 * sizeof(uint32_t),
    READ_PIECE = 128 << 10,       // runs are cut at half the limit: twice as many sources
    WRITE_PIECE = 1 << 20,        // bytes of a run written at once
};

struct QuickDnSource {
    int fd;
    uint64_t at, end;                 // the part of the run not yet read
    std::vector<char> buf;
    size_t pos, filled;               // unread bytes of buf
    QuickDnRecord record;             // the current one, its text in buf
};

static void read_head(const char *p, QuickDnRecord *rec)
{
    uint32_t head[3];
    memcpy(head, p, sizeof head);
    rec->length = head[0];
    rec->id = head[1];
    rec->aux = head[2];
    rec->text = p + HEAD_BYTES;
}

// Byte order of the texts (strcmp order: a DN holds no zero byte), then ids.
static bool record_less(const QuickDnRecord &a, const QuickDnRecord &b)
{
    size_t n = std::min(a.length, b.length);
    int c = n > 0 ? memcmp(a.text, b.text, n) : 0;
    if (c != 0)
        return c < 0;
    if (a.length != b.length)
        return a.length < b.length;
    return a.id < b.id;
}

void quick_dn_runs_init(QuickDnRuns *r, const char *directory, size_t limit)
{
    r->directory = directory;
    r->fd = -1;
    r->bytes.clear();
    r->starts.clear();
    r->limit = limit;
    r->run_offsets.assign(1, 0);
    r->failed = 0;
    r->writer = nullptr;
    r->writer_failed = 0;
}

// A record to sort: its first text bytes as a number (big-endian, zeros
// after the text), so that most comparisons touch no text.
typedef struct RunKey {
    uint64_t prefix;
    QuickDnRecord rec;
} RunKey;

static uint64_t text_prefix(const char *text, uint32_t length)
{
    unsigned char b[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(b, text, std::min<size_t>(sizeof b, length));
    uint64_t v;
    memcpy(&v, b, sizeof v);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Sorts the records of the run being written (r->writing_*) and writes them
// at `at` of r->fd: 0, or the errno.
static int sort_and_write(QuickDnRuns *r, uint64_t at)
{
    const std::vector<char> &bytes = r->writing_bytes;
    const std::vector<size_t> &starts = r->writing_starts;
    // Left unset until filled; freed with the run written, as the owner
    // fills the next buffer meanwhile.
    size_t count = starts.size();
    std::unique_ptr<RunKey[]> keys(new RunKey[count]);
    for (size_t i = 0; i < count; i++) {
        read_head(&bytes[starts[i]], &keys[i].rec);
        keys[i].prefix = text_prefix(keys[i].rec.text, keys[i].rec.length);
    }
    // Equal prefixes and a text shorter than the prefix: the zeros after it
    // sort it first, as its length would.
    std::sort(keys.get(), keys.get() + count, [](const RunKey &a, const RunKey &b) {
        if (a.prefix != b.prefix)
            return a.prefix < b.prefix;
        return record_less(a.rec, b.rec);
    });
    // Copied in sorted order into a piece of WRITE_PIECE bytes, written
    // each time it is full: no second copy of the run in memory (small
    // pieces handed to the system one by one cost more than the copy).
    std::vector<char> piece(WRITE_PIECE);
    size_t n = 0;
    for (size_t i = 0; i < count; i++) {
        const RunKey &k = keys[i];
        const char *p = k.rec.text - HEAD_BYTES;
        size_t size = HEAD_BYTES + k.rec.length;
        if (n + size > piece.size()) {
            if (n > 0 && quick_write_at(r->fd, piece.data(), n, at) != 0)
                return errno != 0 ? errno : EIO;
            at += n;
            n = 0;
            if (size > piece.size())
                piece.resize(size);
        }
        memcpy(&piece[n], p, size);
        n += size;
    }
    if (n > 0 && quick_write_at(r->fd, piece.data(), n, at) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

static void writer_main(QuickDnRuns *r, uint64_t at)
{
    r->writer_failed = sort_and_write(r, at);
}

// The run being written is over; its failure is the runs' failure.
static void join_writer(QuickDnRuns *r)
{
    if (r->writer == nullptr)
        return;
    r->writer->join();
    delete r->writer;
    r->writer = nullptr;
    if (r->writer_failed && !r->failed)
        r->failed = r->writer_failed;
}

static int write_run(QuickDnRuns *r)
{
    join_writer(r);
    if (r->failed)
        return -1;
    if (r->fd < 0) {
        r->fd = quick_temp_file(r->directory);
        if (r->fd < 0) {
            r->failed = errno != 0 ? errno : EIO;
            return -1;
        }
    }
    // A run takes as many bytes sorted as it does buffered: its place is
    // known before it is sorted.
    uint64_t at = r->run_offsets.back();
    r->run_offsets.push_back(at + r->bytes.size());
    r->writing_bytes.swap(r->bytes);
    r->writing_starts.swap(r->starts);
    r->bytes.clear();
    r->starts.clear();
    r->writer_failed = 0;
    try {
        r->writer = new std::thread(writer_main, r, at);
    } catch (const std::system_error &) {
        r->failed = sort_and_write(r, at);
    }
    return r->failed ? -1 : 0;
}

int quick_dn_runs_add(QuickDnRuns *r, const char *text, size_t n, ID id, uint32_t aux)
{
    uint32_t head[3] = {(uint32_t)n, id, aux};
    r->starts.push_back(r->bytes.size());
    r->bytes.insert(r->bytes.end(), (const char *)head, (const char *)head + HEAD_BYTES);
    r->bytes.insert(r->bytes.end(), text, text + n);
    // Half the limit: the run written meanwhile holds as much again.
    if (r->bytes.size() + r->starts.size() * sizeof(size_t) < r->limit / 2)
        return 0;
    return write_run(r);
}

static void free_buffers(QuickDnRuns *r)
{
    std::vector<char>().swap(r->bytes);
    std::vector<size_t>().swap(r->starts);
    std::vector<char>().swap(r->writing_bytes);
    std::vector<size_t>().swap(r->writing_starts);
}

int quick_dn_runs_finish(QuickDnRuns *r)
{
    int rc = r->starts.empty() ? (r->failed ? -1 : 0) : write_run(r);
    join_writer(r);
    if (r->failed)
        rc = -1;
    free_buffers(r);
    return rc;
}

size_t quick_dn_runs_bytes(const QuickDnRuns *r)
{
    // The run being written counts twice: its records, and the sort keys
    // the writer takes beside them (a key is smaller than its record).
    return r->bytes.capacity() + r->starts.capacity() * sizeof(size_t) +
           2 * r->writing_bytes.capacity() + r->writing_starts.capacity() * sizeof(size_t);
}

void quick_dn_runs_free(QuickDnRuns *r)
{
    join_writer(r);
    if (r->fd >= 0)
        close(r->fd);
    r->fd = -1;
    free_buffers(r);
    r->run_offsets.assign(1, 0);
}

// Makes `want` unread bytes ready in s->buf: 0, or -1 when the run ends
// before them or a read fails.
static int source_fill(QuickDnSource *s, size_t want)
{
    while (s->filled - s->pos < want) {
        if (s->at >= s->end) {
            errno = EIO;
            return -1;
        }
        // Keep the unread tail, then read the next piece after it.
        if (s->filled > s->pos)
            memmove(s->buf.data(), s->buf.data() + s->pos, s->filled - s->pos);
        s->filled -= s->pos;
        s->pos = 0;
        if (s->buf.size() < want + READ_PIECE)
            s->buf.resize(want + READ_PIECE);
        size_t n = (size_t)std::min<uint64_t>(s->buf.size() - s->filled, s->end - s->at);
        if (quick_read_at(s->fd, s->buf.data() + s->filled, n, s->at) != 0)
            return -1;
        s->at += n;
        s->filled += n;
    }
    return 0;
}

// Brings the next record of s into s->record: 1, 0 at the end of its run,
// -1 when a read fails.
static int source_next(QuickDnSource *s)
{
    if (s->filled == s->pos && s->at >= s->end)
        return 0;
    if (source_fill(s, HEAD_BYTES) != 0)
        return -1;
    uint32_t length;
    memcpy(&length, &s->buf[s->pos], sizeof length);
    if (source_fill(s, HEAD_BYTES + (size_t)length) != 0)
        return -1;
    read_head(&s->buf[s->pos], &s->record);
    s->pos += HEAD_BYTES + (size_t)length;
    return 1;
}

void quick_dn_merge_start(QuickDnMerge *m, const QuickDnRuns *r)
{
    m->sources.clear();
    m->heap.clear();
    m->failed = 0;
    m->record = {nullptr, 0, 0, 0};
    for (size_t i = 0; i + 1 < r->run_offsets.size(); i++) {
        QuickDnSource *s = new QuickDnSource();
        s->fd = r->fd;
        s->at = r->run_offsets[i];
        s->end = r->run_offsets[i + 1];
        s->pos = s->filled = 0;
        m->sources.push_back(s);
        int rc = source_next(s);
        if (rc < 0 && !m->failed)
            m->failed = errno != 0 ? errno : EIO;
        if (rc > 0)
            m->heap.push_back((int)i);
    }
    auto greater = [m](int a, int b) {
        return record_less(m->sources[(size_t)b]->record, m->sources[(size_t)a]->record);
    };
    std::make_heap(m->heap.begin(), m->heap.end(), greater);
}

const QuickDnRecord *quick_dn_merge_next(QuickDnMerge *m)
{
    if (m->failed || m->heap.empty())
        return nullptr;
    auto greater = [m](int a, int b) {
        return record_less(m->sources[(size_t)b]->record, m->sources[(size_t)a]->record);
    };
    std::pop_heap(m->heap.begin(), m->heap.end(), greater);
    QuickDnSource *s = m->sources[(size_t)m->heap.back()];
    m->text.assign(s->record.text, s->record.length);
    m->record = s->record;
    m->record.text = m->text.c_str();
    int rc = source_next(s);
    if (rc < 0) {
        m->failed = errno != 0 ? errno : EIO;
        return nullptr;
    }
    if (rc > 0)
        std::push_heap(m->heap.begin(), m->heap.end(), greater);
    else
        m->heap.pop_back();
    return &m->record;
}

void quick_dn_merge_end(QuickDnMerge *m)
{
    for (QuickDnSource *s : m->sources)
        delete s;
    m->sources.clear();
    m->heap.clear();
}
