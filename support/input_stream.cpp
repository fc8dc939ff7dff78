// Input streams over compressed files and pipes. A decoding stream keeps a
// ring of chunks: its thread fills them in order with decoded bytes, the
// reader takes them in the same order and gives each back once it has read
// it. A chunk marked last ends the stream, with the end of the file or with
// an error whose reason travels with it. Without the thread the reader fills
// one chunk itself whenever it needs bytes.
#include "support/input_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/alloc.h"
#include "support/decoder.h"

enum {
    CHUNK_SIZE = 1 << 20,       // decoded bytes per chunk
    RING_CHUNKS = 4,            // chunks decoded ahead of the reader, at most
    READ_SIZE = 1 << 18,        // compressed bytes per read of the file
    IDLE_STEPS_MAX = 3,         // steps without progress at the input's end: cut
    REASON_SIZE = DECODER_REASON_SIZE + 64,
};

int (*input_stream_test_thread_refused)(void);

typedef struct Chunk {
    unsigned char *data;        // CHUNK_SIZE bytes, allocated at first use
    size_t length;
    int last;                   // 0; 1: the file ends after it; -1: an error does
} Chunk;

typedef struct InputStream InputStream;
struct InputStream {
    FILE *file;                 // the stream the readers read
    FILE *base;                 // the plain stream of the descriptor
    int owns_base;              // 1: closed with the stream (0 for standard input)
    int fd;                     // fileno(base)
    off_t origin;               // where the file starts; -1: it cannot be sought
    int decoding;               // 0: the bytes are passed on as they are
    InputStream *next;          // registry list, guarded by registry_lock

    // What the filler uses: the thread while it runs, else the reader.
    Decoder decoder;
    unsigned char head[DECODER_MAGIC_MAX];
    size_t head_length;         // bytes read off a pipe to look at them
    size_t head_given;          // of which handed on already
    unsigned char *in;          // READ_SIZE bytes of compressed input
    const unsigned char *in_next;
    size_t in_left;
    int in_ended;
    char reason[REASON_SIZE];   // written before the last chunk is published
    int error_number;           // errno of the last chunk's error

    // The ring: `filled` and `taken` count chunks since the (re)start;
    // taken <= filled <= taken + RING_CHUNKS. Guarded by `lock`.
    std::mutex lock;
    std::condition_variable changed;
    Chunk ring[RING_CHUNKS];
    unsigned filled, taken;
    int stop;
    int thread_ended;           // the thread has left fill_chunks
    int orphaned;               // closed while the thread ran: the thread frees it
    int threaded;               // a thread fills the chunks (the reader's alone)

    // The reader's alone.
    Chunk *current;             // chunk being read, null: none taken
    size_t at;                  // bytes of current already read
    int finished;               // 1: end given; -1: error given (sticky)
    off_t delivered;            // bytes given since the (re)start
};

static std::mutex registry_lock;
static InputStream *registry;
// Standard input as the C library made it, while a stream stands for it.
static FILE *plain_stdin;

static InputStream *find(FILE *f)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    for (InputStream *s = registry; s != nullptr; s = s->next)
        if (s->file == f)
            return s;
    return nullptr;
}

static void forget(InputStream *s)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    for (InputStream **p = &registry; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            return;
        }
    }
}

// The file's bytes: first those read to look at them, then the descriptor's.
static ssize_t read_input(InputStream *s, unsigned char *into, size_t size)
{
    if (s->head_given < s->head_length) {
        size_t n = s->head_length - s->head_given;
        if (n > size)
            n = size;
        memcpy(into, s->head + s->head_given, n);
        s->head_given += n;
        return (ssize_t)n;
    }
    ssize_t n;
    do
        n = read(s->fd, into, size);
    while (n < 0 && errno == EINTR);
    return n;
}

static void chunk_fail(InputStream *s, Chunk *c, int error_number, const char *reason)
{
    c->last = -1;
    s->error_number = error_number;
    snprintf(s->reason, sizeof s->reason, "%s", reason);
}

// Decodes into c until it is full or the file ends or fails.
static void fill_chunk(InputStream *s, Chunk *c)
{
    if (c->data == nullptr)
        c->data = (unsigned char *)checked_malloc(CHUNK_SIZE);
    c->last = 0;
    DecodeIo io;
    io.out = c->data;
    io.out_left = CHUNK_SIZE;
    int idle = 0;
    while (io.out_left > 0) {
        if (s->in_left == 0 && !s->in_ended) {
            ssize_t n = read_input(s, s->in, READ_SIZE);
            if (n < 0) {
                int e = errno;
                chunk_fail(s, c, e, strerror(e));
                break;
            }
            s->in_ended = n == 0;
            s->in_next = s->in;
            s->in_left = (size_t)n;
        }
        io.in = s->in_next;
        io.in_left = s->in_left;
        io.input_ended = s->in_ended;
        size_t out_before = io.out_left;
        int r = s->decoder.step(&s->decoder, &io);
        int progress = io.in_left != s->in_left || io.out_left != out_before;
        s->in_next = io.in;
        s->in_left = io.in_left;
        if (r == DECODE_ERROR) {
            chunk_fail(s, c, EIO, s->decoder.reason);
            break;
        }
        if (r == DECODE_END) {
            c->last = 1;
            break;
        }
        // A library that neither takes nor gives at the input's end would
        // be asked forever: the data stops before its end.
        idle = progress || !s->in_ended || s->in_left != 0 ? 0 : idle + 1;
        if (idle >= IDLE_STEPS_MAX) {
            char why[REASON_SIZE];
            snprintf(why, sizeof why, "%s: unexpected end of the compressed data (the file is "
                     "cut short)", s->decoder.format);
            chunk_fail(s, c, EIO, why);
            break;
        }
    }
    c->length = CHUNK_SIZE - io.out_left;
}

static void free_stream(InputStream *s);

static void fill_chunks(InputStream *s)
{
    for (;;) {
        std::unique_lock<std::mutex> hold(s->lock);
        s->changed.wait(hold, [s] { return s->stop || s->filled - s->taken < RING_CHUNKS; });
        if (s->stop)
            return;
        Chunk *c = &s->ring[s->filled % RING_CHUNKS];
        hold.unlock();
        fill_chunk(s, c);
        hold.lock();
        s->filled++;
        s->changed.notify_all();
        if (c->last != 0)
            return;
    }
}

// The thread is detached: it says when it is done with the stream, after
// which it touches nothing of it (or frees it, when the stream was closed
// while it ran).
static void fill_loop(InputStream *s)
{
    fill_chunks(s);
    std::unique_lock<std::mutex> hold(s->lock);
    s->thread_ended = 1;
    int orphaned = s->orphaned;
    s->changed.notify_all();
    hold.unlock();
    if (orphaned)
        free_stream(s);
}

static void thread_stop(InputStream *s)
{
    if (!s->threaded)
        return;
    std::unique_lock<std::mutex> hold(s->lock);
    s->stop = 1;
    s->changed.notify_all();
    s->changed.wait(hold, [s] { return s->thread_ended != 0; });
    s->threaded = 0;
}

// Starts decoding from the file's start; -1 (errno) when the library has no
// memory for it.
static int decoding_start(InputStream *s)
{
    if (s->decoder.start(&s->decoder) != 0) {
        errno = ENOMEM;
        return -1;
    }
    s->in_left = 0;
    s->in_ended = 0;
    s->filled = s->taken = 0;
    s->stop = 0;
    s->thread_ended = 0;
    s->current = nullptr;
    s->at = 0;
    s->finished = 0;
    s->delivered = 0;
    // The work is the same on the reader's thread, only slower.
    try {
        if (input_stream_test_thread_refused != nullptr && input_stream_test_thread_refused())
            throw std::system_error(EAGAIN, std::generic_category());
        std::thread(fill_loop, s).detach();
        s->threaded = 1;
    } catch (const std::system_error &) {
        s->threaded = 0;
    }
    return 0;
}

// The next chunk in order, waiting for the thread to fill it.
static Chunk *next_chunk(InputStream *s)
{
    if (!s->threaded) {
        fill_chunk(s, &s->ring[0]);
        return &s->ring[0];
    }
    std::unique_lock<std::mutex> hold(s->lock);
    if (s->current != nullptr) {
        s->taken++;
        s->changed.notify_all();
    }
    s->changed.wait(hold, [s] { return s->filled > s->taken; });
    return &s->ring[s->taken % RING_CHUNKS];
}

static ssize_t decoded_read(InputStream *s, char *into, size_t size)
{
    for (;;) {
        if (s->finished == 1)
            return 0;
        if (s->finished == -1) {
            errno = s->error_number;
            return -1;
        }
        if (s->current != nullptr && s->at < s->current->length) {
            size_t n = s->current->length - s->at;
            if (n > size)
                n = size;
            memcpy(into, s->current->data + s->at, n);
            s->at += n;
            s->delivered += (off_t)n;
            return (ssize_t)n;
        }
        if (s->current != nullptr && s->current->last != 0) {
            // the thread ends once it has filled the last chunk
            s->finished = s->current->last;
            thread_stop(s);
            continue;
        }
        s->current = next_chunk(s);
        s->at = 0;
    }
}

static ssize_t stream_read(void *cookie, char *into, size_t size)
{
    InputStream *s = (InputStream *)cookie;
    if (s->decoding)
        return decoded_read(s, into, size);
    ssize_t n = read_input(s, (unsigned char *)into, size);
    if (n > 0)
        s->delivered += n;
    return n;
}

// Only the start can be gone back to (rewind), by decoding the file again;
// the position itself can be asked for (ftell).
static int stream_seek(void *cookie, off64_t *offset, int whence)
{
    InputStream *s = (InputStream *)cookie;
    off64_t target = whence == SEEK_SET ? *offset
                     : whence == SEEK_CUR ? s->delivered + *offset
                                          : -1;
    if (target == s->delivered && whence == SEEK_CUR) {
        *offset = s->delivered;
        return 0;
    }
    if (target != 0) {
        errno = EINVAL;
        return -1;
    }
    if (s->origin < 0) {
        errno = ESPIPE;
        return -1;
    }
    thread_stop(s);
    if (lseek(s->fd, s->origin, SEEK_SET) < 0)
        return -1;
    s->head_given = 0;
    s->delivered = 0;
    if (s->decoding && decoding_start(s) != 0)
        return -1;
    *offset = 0;
    return 0;
}

static void free_stream(InputStream *s)
{
    if (s->decoding)
        s->decoder.end(&s->decoder);
    for (Chunk &c : s->ring)
        free(c.data);
    free(s->in);
    if (s->owns_base)
        fclose(s->base);
    delete s;
}

// A thread still reading a pipe may wait for its writer as long as it
// likes: the stream is left to it, to free once it returns. A file that can
// be sought is read to the chunk's end at once, and its descriptor may be
// opened again for another file right after: that thread is waited for.
static int stream_close(void *cookie)
{
    InputStream *s = (InputStream *)cookie;
    forget(s);
    if (s->threaded && s->origin < 0) {
        std::lock_guard<std::mutex> hold(s->lock);
        s->stop = 1;
        s->changed.notify_all();
        if (!s->thread_ended) {
            s->orphaned = 1;   // s is the thread's from here on
            return 0;
        }
    }
    thread_stop(s);
    free_stream(s);
    return 0;
}

// Reads the file's first bytes: from where it is, leaving it there, when it
// can be sought; off the descriptor otherwise (kept in head). 0, or -1.
static int look_at_start(InputStream *s)
{
    s->origin = lseek(s->fd, 0, SEEK_CUR);
    size_t n = 0;
    while (n < sizeof s->head) {
        ssize_t r = s->origin >= 0
                        ? pread(s->fd, s->head + n, sizeof s->head - n, s->origin + (off_t)n)
                        : read(s->fd, s->head + n, sizeof s->head - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        n += (size_t)r;
    }
    s->head_length = s->origin >= 0 ? 0 : n;
    s->decoding = decoder_find(s->head, n, &s->decoder);
    return 0;
}

// base itself when it can be read as it is, else a stream of this module
// over it; null (errno) when its start cannot be read.
static FILE *wrap(FILE *base, int owns_base)
{
    InputStream *s = new InputStream();
    s->base = base;
    s->fd = fileno(base);
    if (look_at_start(s) != 0) {
        delete s;
        return nullptr;
    }
    if (!s->decoding && s->origin >= 0) {
        delete s;
        return base;
    }
    // On failure the caller keeps base.
    s->owns_base = 0;
    if (s->decoding) {
        s->in = (unsigned char *)checked_malloc(READ_SIZE);
        if (decoding_start(s) != 0) {
            free_stream(s);
            return nullptr;
        }
    }
    cookie_io_functions_t io = {stream_read, nullptr, stream_seek, stream_close};
    s->file = fopencookie(s, "r", io);
    if (s->file == nullptr) {
        int e = errno;
        thread_stop(s);
        free_stream(s);
        errno = e;
        return nullptr;
    }
    s->owns_base = owns_base;
    std::lock_guard<std::mutex> hold(registry_lock);
    s->next = registry;
    registry = s;
    return s->file;
}

FILE *input_stream_open(const char *path)
{
    FILE *base = fopen(path, "r");
    if (base == nullptr)
        return nullptr;
    FILE *f = wrap(base, 1);
    if (f == nullptr) {
        int e = errno;
        fclose(base);
        errno = e;
    }
    return f;
}

FILE *input_stream_reopen_stdin(const char *path)
{
    if (plain_stdin != nullptr) {
        // the stream does not close the descriptor: it is plain_stdin's
        fclose(stdin);
        stdin = plain_stdin;
        plain_stdin = nullptr;
    }
    return freopen(path, "r", stdin);
}

int input_stream_unpack_stdin(void)
{
    if (plain_stdin != nullptr)
        return 0;
    FILE *f = wrap(stdin, 0);
    if (f == nullptr)
        return -1;
    if (f != stdin) {
        plain_stdin = stdin;
        stdin = f;
    }
    return 0;
}

int input_stream_fd(FILE *f)
{
    InputStream *s = find(f);
    return s != nullptr ? s->fd : fileno(f);
}

int input_stream_decodes(FILE *f)
{
    InputStream *s = find(f);
    return s != nullptr && s->decoding;
}

const char *input_stream_error(FILE *f)
{
    InputStream *s = find(f);
    if (s == nullptr || !s->decoding || s->finished != -1)
        return nullptr;
    return s->reason;
}
