// Entry texts spooled by key bucket. A bucket's buffer goes to the file as
// one chunk when full; a chunk holds records of id (u32), size (u32) and the
// text. Storing reads a bucket's chunks back, sorts its records by key (the
// byte-swapped id) and puts them.
#include "quick/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "quick/temp_file.h"
#include "quick/write.h"
#include "store/nextid.h"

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

// Reads the texts of bucket b whose second key byte (bits 8 to 15 of the id)
// lies in [low, high) into bytes, as they were written: 0, or -1 (sp->failed
// set) when the file cannot be read.
static int read_bucket_part(QuickSpool *sp, int b, unsigned low, unsigned high,
                            std::vector<char> *bytes)
{
    std::vector<char> chunk;
    for (const QuickSpoolChunk &c : sp->chunks[(size_t)b]) {
        chunk.resize(c.size);
        if (!sp->failed && quick_read_at(sp->fd, chunk.data(), c.size, c.offset) != 0)
            sp->failed = errno != 0 ? errno : EIO;
        if (sp->failed)
            return -1;
        for (size_t at = 0; at < chunk.size();) {
            uint32_t head[2];
            memcpy(head, &chunk[at], sizeof head);
            size_t n = sizeof head + head[1];
            unsigned second = (head[0] >> 8) & 0xff;
            if (second >= low && second < high)
                bytes->insert(bytes->end(), &chunk[at], &chunk[at] + n);
            at += n;
        }
    }
    return 0;
}

int quick_spool_store(QuickSpool *sp, Backend *be, CachedDb *db, std::string *failed)
{
    for (int b = 0; b < QUICK_SPOOL_BUCKETS; b++)
        flush_bucket(sp, b);
    std::vector<char> bytes;
    std::vector<SpooledText> held;
    int rc = 0;
    for (int b = 0; b < QUICK_SPOOL_BUCKETS && rc == 0; b++) {
        // The key order within a bucket is that of the second key byte
        // first: a part of its values is a part of the key order.
        uint64_t total = 0;
        for (const QuickSpoolChunk &c : sp->chunks[(size_t)b])
            total += c.size;
        uint64_t passes = sp->hold_limit > 0 ? (total + sp->hold_limit - 1) / sp->hold_limit : 1;
        passes = std::min<uint64_t>(std::max<uint64_t>(passes, 1), SECOND_BYTE_VALUES);
        for (uint64_t p = 0; p < passes && rc == 0; p++) {
            bytes.clear();
            unsigned low = (unsigned)(p * SECOND_BYTE_VALUES / passes);
            unsigned high = (unsigned)((p + 1) * SECOND_BYTE_VALUES / passes);
            if (read_bucket_part(sp, b, low, high, &bytes) != 0) {
                *failed = strerror(sp->failed);
                rc = -2;
                break;
            }
            held.clear();
            for (size_t at = 0; at < bytes.size();) {
                uint32_t head[2];
                memcpy(head, &bytes[at], sizeof head);
                at += sizeof head;
                held.push_back({__builtin_bswap32(head[0]), head[0], head[1], at});
                at += head[1];
            }
            std::sort(held.begin(), held.end(), [](const SpooledText &x, const SpooledText &y) {
                return x.order < y.order;
            });
            for (const SpooledText &h : held) {
                unsigned char key[LDBM_ID_BYTES];
                ldbm_id_encode(h.id, key);
                if (quick_put(be, db, key, sizeof key, &bytes[h.at], h.size) != 0) {
                    *failed = &bytes[h.at];
                    rc = -1;
                    break;
                }
            }
        }
    }
    close(sp->fd);
    sp->fd = -1;
    std::vector<std::string>().swap(sp->buffers);
    sp->chunks.clear();
    return rc;
}
