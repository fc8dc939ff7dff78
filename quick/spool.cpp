// Entry texts spooled by key bucket. A bucket's buffer goes to the file as
// one chunk when full; a chunk holds records of id (u32), size (u32) and the
// text. Storing reads a bucket's chunks back, sorts its records by key (the
// byte-swapped id) and puts them.
#include "quick/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "quick/temp_file.h"
#include "quick/write.h"
#include "store/nextid.h"
#include "store/writeback.h"

enum {
    SECOND_BYTE_VALUES = 256,
};

// One text of the bucket being stored (local to quick_spool_store).
typedef struct SpooledText {
    uint32_t order;        // the id byte-swapped: its key order
    ID id;
    uint32_t size;
    size_t at;             // offset of the text in the bucket's bytes
} SpooledText;

int quick_spool_open(QuickSpool *sp, const char *directory)
{
    sp->size = 0;
    sp->failed = 0;
    sp->buffers.assign(QUICK_SPOOL_BUCKETS, std::string());
    sp->chunks.assign(QUICK_SPOOL_BUCKETS, std::vector<QuickSpoolChunk>());
    sp->fd = quick_temp_file(directory);
    return sp->fd < 0 ? -1 : 0;
}

static void flush_bucket(QuickSpool *sp, int b)
{
    std::string &buf = sp->buffers[(size_t)b];
    if (buf.empty())
        return;
    if (!sp->failed && quick_write_at(sp->fd, buf.data(), buf.size(), sp->size) != 0)
        sp->failed = errno != 0 ? errno : EIO;
    sp->chunks[(size_t)b].push_back({sp->size, (uint32_t)buf.size()});
    sp->size += buf.size();
    buf.clear();
}

void quick_spool_add(QuickSpool *sp, ID id, const char *text, size_t size)
{
    int b = (int)(id & 0xff);
    std::string &buf = sp->buffers[(size_t)b];
    uint32_t head[2] = {id, (uint32_t)size};
    // Written before it would grow past its chunk: 256 buffers never double.
    if (!buf.empty() && buf.size() + sizeof head + size > QUICK_SPOOL_CHUNK)
        flush_bucket(sp, b);
    if (buf.capacity() > 2 * QUICK_SPOOL_CHUNK)
        std::string().swap(buf);
    if (buf.capacity() < QUICK_SPOOL_CHUNK)
        buf.reserve(QUICK_SPOOL_CHUNK);
    buf.append((const char *)head, sizeof head);
    buf.append(text, size);
    if (buf.size() >= QUICK_SPOOL_CHUNK)
        flush_bucket(sp, b);
}

enum {
    WRITEBACK_BUCKETS = 32,       // buckets stored between two requests to write the file out
};

// A part of a bucket: the texts whose second key byte (bits 8 to 15 of the
// id) lies in [low, high). The key order within a bucket is that of the
// second key byte first: a part of its values is a part of the key order.
typedef struct SpoolPart {
    int bucket;
    unsigned low, high;
} SpoolPart;

// One part read back and sorted by key, ready to be stored.
typedef struct ReadPart {
    std::vector<char> bytes;
    std::vector<SpooledText> held;
    int failed;            // errno of a failed read, or 0
} ReadPart;

static void read_part(const QuickSpool *sp, SpoolPart part, ReadPart *out)
{
    out->bytes.clear();
    out->held.clear();
    out->failed = sp->failed;
    bool whole = part.low == 0 && part.high == SECOND_BYTE_VALUES;
    // One block for the part, of about its size: grown chunk by chunk it
    // would be copied over and over, and end up to twice as big as it is
    // (two parts are held at once, within the hold limit). A part of a
    // bucket holds about its share of the second key byte's values.
    size_t total = 0;
    for (const QuickSpoolChunk &c : sp->chunks[(size_t)part.bucket])
        total += c.size;
    if (!whole)
        total = total / SECOND_BYTE_VALUES * (part.high - part.low) / 8 * 9;
    out->bytes.reserve(total);
    std::vector<char> chunk;
    for (const QuickSpoolChunk &c : sp->chunks[(size_t)part.bucket]) {
        if (whole) {
            size_t at = out->bytes.size();
            out->bytes.resize(at + c.size);
            if (!out->failed && quick_read_at(sp->fd, &out->bytes[at], c.size, c.offset) != 0)
                out->failed = errno != 0 ? errno : EIO;
            if (out->failed)
                return;
            continue;
        }
        chunk.resize(c.size);
        if (!out->failed && quick_read_at(sp->fd, chunk.data(), c.size, c.offset) != 0)
            out->failed = errno != 0 ? errno : EIO;
        if (out->failed)
            return;
        for (size_t at = 0; at < chunk.size();) {
            uint32_t head[2];
            memcpy(head, &chunk[at], sizeof head);
            size_t n = sizeof head + head[1];
            unsigned second = (head[0] >> 8) & 0xff;
            if (second >= part.low && second < part.high)
                out->bytes.insert(out->bytes.end(), &chunk[at], &chunk[at] + n);
            at += n;
        }
    }
    for (size_t at = 0; at < out->bytes.size();) {
        uint32_t head[2];
        memcpy(head, &out->bytes[at], sizeof head);
        at += sizeof head;
        out->held.push_back({__builtin_bswap32(head[0]), head[0], head[1], at});
        at += head[1];
    }
    std::sort(out->held.begin(), out->held.end(),
              [](const SpooledText &x, const SpooledText &y) { return x.order < y.order; });
}

// The next part is read on a thread of its own while this one is stored;
// without one it is read when its turn comes.
static void read_ahead(const QuickSpool *sp, SpoolPart part, ReadPart *out, std::thread *reader)
{
    try {
        *reader = std::thread(read_part, sp, part, out);
    } catch (const std::system_error &) {
        read_part(sp, part, out);
    }
}

int quick_spool_store(QuickSpool *sp, Backend *be, CachedDb *db, std::string *failed)
{
    for (int b = 0; b < QUICK_SPOOL_BUCKETS; b++)
        flush_bucket(sp, b);
    // Two parts are held at once (one stored, the next read): each within
    // half the limit.
    std::vector<SpoolPart> parts;
    for (int b = 0; b < QUICK_SPOOL_BUCKETS; b++) {
        uint64_t total = 0;
        for (const QuickSpoolChunk &c : sp->chunks[(size_t)b])
            total += c.size;
        uint64_t half = sp->hold_limit / 2;
        uint64_t passes = half > 0 ? (total + half - 1) / half : 1;
        passes = std::min<uint64_t>(std::max<uint64_t>(passes, 1), SECOND_BYTE_VALUES);
        for (uint64_t p = 0; p < passes; p++)
            parts.push_back({b, (unsigned)(p * SECOND_BYTE_VALUES / passes),
                             (unsigned)((p + 1) * SECOND_BYTE_VALUES / passes)});
    }
    ReadPart read[2];
    std::thread reader;
    int rc = 0;
    read_part(sp, parts[0], &read[0]);
    for (size_t i = 0; i < parts.size() && rc == 0; i++) {
        if (reader.joinable())
            reader.join();
        if (i + 1 < parts.size())
            read_ahead(sp, parts[i + 1], &read[(i + 1) % 2], &reader);
        ReadPart *now = &read[i % 2];
        if (now->failed) {
            *failed = strerror(now->failed);
            rc = -2;
            break;
        }
        for (const SpooledText &h : now->held) {
            unsigned char key[LDBM_ID_BYTES];
            ldbm_id_encode(h.id, key);
            if (quick_put(be, db, key, sizeof key, &now->bytes[h.at], h.size) != 0) {
                *failed = &now->bytes[h.at];
                rc = -1;
                break;
            }
        }
        // The disk gets what is written so far meanwhile, not all of it at
        // the end.
        int b = parts[i].bucket;
        bool bucket_done = i + 1 == parts.size() || parts[i + 1].bucket != b;
        if (bucket_done && (b + 1) % WRITEBACK_BUCKETS == 0 && b + 1 < QUICK_SPOOL_BUCKETS)
            ldbm_cache_writeback(db);
    }
    if (reader.joinable())
        reader.join();
    close(sp->fd);
    sp->fd = -1;
    std::vector<std::string>().swap(sp->buffers);
    sp->chunks.clear();
    return rc;
}
