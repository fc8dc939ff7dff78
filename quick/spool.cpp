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
    buf.append((const char *)head, sizeof head);
    buf.append(text, size);
    if (buf.size() >= QUICK_SPOOL_CHUNK)
        flush_bucket(sp, b);
}

enum {
    WRITEBACK_BUCKETS = 32,       // buckets stored between two requests to write the file out
};

// One bucket read back and sorted by key, ready to be stored.
typedef struct ReadBucket {
    std::vector<char> bytes;
    std::vector<SpooledText> held;
    int failed;            // errno of a failed read, or 0
} ReadBucket;

static void read_bucket(const QuickSpool *sp, int b, ReadBucket *out)
{
    out->bytes.clear();
    out->held.clear();
    out->failed = sp->failed;
    for (const QuickSpoolChunk &c : sp->chunks[(size_t)b]) {
        size_t at = out->bytes.size();
        out->bytes.resize(at + c.size);
        if (!out->failed && quick_read_at(sp->fd, &out->bytes[at], c.size, c.offset) != 0)
            out->failed = errno != 0 ? errno : EIO;
    }
    if (out->failed)
        return;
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

// The next bucket is read on a thread of its own while this one is stored;
// without one it is read when its turn comes.
static void read_ahead(const QuickSpool *sp, int b, ReadBucket *out, std::thread *reader)
{
    try {
        *reader = std::thread(read_bucket, sp, b, out);
    } catch (const std::system_error &) {
        read_bucket(sp, b, out);
    }
}

int quick_spool_store(QuickSpool *sp, Backend *be, CachedDb *db, std::string *failed)
{
    for (int b = 0; b < QUICK_SPOOL_BUCKETS; b++)
        flush_bucket(sp, b);
    ReadBucket buckets[2];
    std::thread reader;
    int rc = 0;
    read_bucket(sp, 0, &buckets[0]);
    for (int b = 0; b < QUICK_SPOOL_BUCKETS && rc == 0; b++) {
        if (reader.joinable())
            reader.join();
        if (b + 1 < QUICK_SPOOL_BUCKETS)
            read_ahead(sp, b + 1, &buckets[(b + 1) % 2], &reader);
        ReadBucket *now = &buckets[b % 2];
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
        // The disk gets what is written so far meanwhile, not all of it at the end.
        if ((b + 1) % WRITEBACK_BUCKETS == 0 && b + 1 < QUICK_SPOOL_BUCKETS)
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
