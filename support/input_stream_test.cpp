// Input streams: each compressed format read back whole (several chunks,
// with and without the decoding thread), members one after another,
// rewinding, cut and damaged files, data after the end, plain files left
// as they are, and pipes whose first bytes are looked at and still read.
#include "support/input_stream.h"

#include <gtest/gtest.h>

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

// Packs the text with a single deflate call, which works because all the input and an output
// buffer of sufficient size are there from the start.
static std::string gzip_bytes(const std::string &text)
{
    z_stream z = {};
    // Adding 16 to the window size of 15 bits makes zlib write a gzip header and trailer in place
    // of its own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = (Bytef *)text.data();
    z.avail_in = (uInt)text.size();
    z.next_out = (Bytef *)out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer to the bytes written; left-over zeros would otherwise stand in the file as
    // data after the member.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

static std::string xz_bytes(const std::string &text)
{
    // The output is sized for the worst case, and n is the write position: it goes in as 0 and
    // comes back as the packed length.
    std::string out(lzma_stream_buffer_bound(text.size()), '\0');
    size_t n = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, (const uint8_t *)text.data(),
                                      text.size(), (uint8_t *)out.data(), &n, out.size()),
              LZMA_OK);
    out.resize(n);
    return out;
}

static std::string zstd_bytes(const std::string &text)
{
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);   // as the zstd tool writes it
    std::string out(ZSTD_compressBound(text.size()), '\0');
    size_t n = ZSTD_compress2(c, out.data(), out.size(), text.data(), text.size());
    EXPECT_FALSE(ZSTD_isError(n));
    ZSTD_freeCCtx(c);
    out.resize(n);
    return out;
}

static std::string bzip2_bytes(const std::string &text)
{
    // n goes in as the capacity and comes back as the packed length. The room is the text plus one
    // percent plus 600 bytes, so 1000 bytes of text get 1610.
    unsigned int n = (unsigned int)(text.size() + text.size() / 100 + 600);
    std::string out(n, '\0');
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char *>(text.data()),
                                       (unsigned int)text.size(), 9, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}

// The name is more than a label: the damaged-file test expects each failure reason to begin with
// it and a colon.
typedef struct Format {
    const char *name;
    std::string (*compress)(const std::string &text);
} Format;

static const Format FORMATS[] = {
    {"gzip", gzip_bytes},
    {"xz", xz_bytes},
    {"zstd", zstd_bytes},
    {"bzip2", bzip2_bytes},
};

// Entries enough for several chunks of decoded bytes, not all alike.
static std::string ldif_text(int entries)
{
    std::string text;
    // The fixed seed gives the same text on each run, and a shorter text is the beginning of a
    // longer one. Unsigned arithmetic wraps, so the multiplication may overflow.
    unsigned seed = 7;
    for (int i = 0; i < entries; i++) {
        seed = seed * 1103515245u + 12345u;
        // The mixed line ends must come back unchanged. The run of one letter is 0 to 89 long, its
        // letter going round the alphabet: entry 27 uses 'b'.
        text += "dn: cn=user " + std::to_string(i) + ",o=x\r\ncn: user " + std::to_string(i) +
                "\ndescription: " + std::to_string(seed) + std::string(seed % 90, 'a' + i % 26) +
                "\n\n";
    }
    return text;
}

class InputStreamTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char name[] = "/tmp/input-stream-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override
    {
        // The hook is process-wide, so it is cleared here, where a test left early by a failed
        // ASSERT also passes; later tests would otherwise run without the thread.
        input_stream_test_thread_refused = nullptr;
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    // Writing the same name again replaces the file, so a loop must close its stream before the
    // next round.
    std::string write(const std::string &name, const std::string &bytes)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }
};

// Everything f gives until it ends or fails.
static std::string read_all(FILE *f)
{
    std::string text;
    char buf[4096];
    size_t n;
    // fread gives 0 at the end and on an error alike, so callers tell the two apart with ferror.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

static int refuse(void)
{
    return 1;
}

TEST_F(InputStreamTest, EachFormatReadsBackWholeWithAndWithoutItsThread)
{
    std::string text = ldif_text(60000);   // about 6 MiB: more than the ring holds
    for (const Format &fmt : FORMATS) {
        std::string path = write(std::string("in.") + fmt.name, fmt.compress(text));
        for (int refused : {0, 1}) {
            SCOPED_TRACE(std::string(fmt.name) + (refused ? " without thread" : ""));
            // Set before the open, since the decoder starts there and asks the hook then. When
            // refused, the reader fills the first chunk of the ring again and again.
            input_stream_test_thread_refused = refused ? refuse : nullptr;
            FILE *f = input_stream_open(path.c_str());
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(input_stream_decodes(f), 1);
            EXPECT_TRUE(read_all(f) == text);
            EXPECT_FALSE(ferror(f));
            EXPECT_EQ(input_stream_error(f), nullptr);
            fclose(f);
        }
    }
}

TEST_F(InputStreamTest, MembersOneAfterAnotherAreAllRead)
{
    std::string a = ldif_text(3), b = ldif_text(5);
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        FILE *f = input_stream_open(write("two", fmt.compress(a) + fmt.compress(b)).c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(read_all(f), a + b);
        EXPECT_FALSE(ferror(f));
        fclose(f);
    }
}

TEST_F(InputStreamTest, RewindDecodesTheFileAgainFromItsStart)
{
    std::string text = ldif_text(30000);
    for (const Format &fmt : FORMATS) {
        SCOPED_TRACE(fmt.name);
        FILE *f = input_stream_open(write("in", fmt.compress(text)).c_str());
        ASSERT_NE(f, nullptr);
        std::string part(text.size() / 2, '\0');
        ASSERT_EQ(fread(part.data(), 1, part.size(), f), part.size());
        // The stream counts the bytes handed to the C library, which reads ahead; the position
        // must still be that of the bytes the caller took.
        EXPECT_EQ(ftello(f), (off_t)part.size());
        rewind(f);
        EXPECT_TRUE(read_all(f) == text);
        // By now the thread has ended and the end is recorded as sticky; the restart has to clear
        // that and start a new thread.
        rewind(f);   // after the end as well
        EXPECT_TRUE(read_all(f) == text);
        fclose(f);
    }
}

TEST_F(InputStreamTest, CutOrDamagedFilesFailWithTheLibrarysReason)
{
    std::string text = ldif_text(2000);
    for (const Format &fmt : FORMATS) {
        std::string packed = fmt.compress(text);
        std::string flipped = packed;
        // A changed byte may decode to wrong text before a checksum refuses it. The prefix check
        // below therefore excuses this case, known by the 'f' its name begins with; no other case
        // name may begin so.
        flipped[flipped.size() / 2] ^= 0x55;
        struct Case {
            const char *what;
            std::string bytes;
        } cases[] = {
            {"cut after the magic", packed.substr(0, 10)},
            {"cut in the middle", packed.substr(0, packed.size() / 2)},
            {"last byte cut", packed.substr(0, packed.size() - 1)},
            {"flipped byte", flipped},
            {"garbage after the end", packed + "dn: o=x\n"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(fmt.name) + ": " + c.what);
            FILE *f = input_stream_open(write("bad", c.bytes).c_str());
            ASSERT_NE(f, nullptr);
            std::string got = read_all(f);
            // The failing chunk still carries the bytes decoded before the fault; they are
            // delivered first, and the next read gives the error.
            EXPECT_TRUE(ferror(f));
            const char *reason = input_stream_error(f);
            ASSERT_NE(reason, nullptr);
            // Searching backwards from position 0 can match only there, so this tests how the
            // reason begins.
            EXPECT_EQ(std::string(reason).rfind(std::string(fmt.name) + ": ", 0), 0u) << reason;
            // what came before the fault is the file's own text
            EXPECT_TRUE(text.compare(0, got.size(), got) == 0 || c.what[0] == 'f');
            EXPECT_EQ(fgetc(f), EOF);   // and it stays failed
            fclose(f);
        }
    }
}

TEST_F(InputStreamTest, PlainFilesAreReadAsTheyAre)
{
    // "BZh" and a digit could begin a line: only the block magic makes bzip2
    for (const char *text : {"", "d", "dn: o=x\n", "BZh9: x\n\ncn: y\n", "\x1f\x8b"}) {
        SCOPED_TRACE(text);
        FILE *f = input_stream_open(write("plain", text).c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(input_stream_decodes(f), 0);
        // Equal only because a plain file that can be sought comes back as the C library's own
        // stream; a stream of the module has no descriptor for fileno to give.
        EXPECT_EQ(input_stream_fd(f), fileno(f));
        EXPECT_EQ(read_all(f), text);
        fclose(f);
    }
    EXPECT_EQ(input_stream_open((dir + "/missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// A child writing bytes to a pipe, then (hold) keeping it open until killed.
static pid_t pipe_writer(const std::string &bytes, int hold, int *read_end)
{
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // With its own copy of the read end closed, the child's write fails once the parent's side
        // is gone, instead of blocking.
        close(p[0]);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(p[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                _exit(1);
            done += (size_t)n;
        }
        while (hold)
            pause();
        _exit(0);
    }
    // The parent must drop its write end, or the reader would never meet the end of the pipe.
    close(p[1]);
    *read_end = p[0];
    return pid;
}

TEST_F(InputStreamTest, PipesKeepTheBytesLookedAt)
{
    std::string text = ldif_text(20000);
    std::vector<std::pair<std::string, std::string>> inputs = {
        {"plain", text}, {"short", "x"}, {"gzip", gzip_bytes(text)}, {"zstd", zstd_bytes(text)}};
    for (const auto &in : inputs) {
        SCOPED_TRACE(in.first);
        int fd;
        pid_t pid = pipe_writer(in.second, 0, &fd);
        FILE *f = input_stream_open(("/dev/fd/" + std::to_string(fd)).c_str());
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(input_stream_decodes(f), in.first == "gzip" || in.first == "zstd");
        EXPECT_TRUE(read_all(f) == (in.first == "short" ? in.second : text));
        // The module records that the pipe has no starting offset and refuses the seek, for plain
        // input too.
        EXPECT_NE(fseek(f, 0, SEEK_SET), 0);   // a pipe cannot be read again
        fclose(f);
        // Closed before the wait, so that a child still writing after a failed read is not waited
        // for while it blocks.
        close(fd);
        waitpid(pid, nullptr, 0);
    }
}

TEST_F(InputStreamTest, ClosingAPipeStreamEarlyDoesNotWaitForItsWriter)
{
    // The writer gives part of a file and then nothing, keeping the pipe
    // open: the decoding thread waits in its read.
    std::string packed = zstd_bytes(ldif_text(20000));
    int fd;
    pid_t pid = pipe_writer(packed.substr(0, packed.size() / 2), 1, &fd);
    FILE *f = input_stream_open(("/dev/fd/" + std::to_string(fd)).c_str());
    ASSERT_NE(f, nullptr);
    char buf[100];
    // A chunk is handed over only when full or last, so with the pipe held open the half file must
    // decode to at least 1 MiB for this to return.
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), sizeof buf);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    // The thread is still running on a pipe, so the close marks the stream orphaned and returns,
    // leaving the thread to free it.
    fclose(f);
    clock_gettime(CLOCK_MONOTONIC, &end);
    EXPECT_LT(end.tv_sec - start.tv_sec, 5);
    // The child never exits by itself. Its death closes the last write end, which lets the waiting
    // thread's read return.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(fd);
}
