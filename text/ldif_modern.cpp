// The stream of -r. It reads the file a physical line at a time and decides
// on each logical line (a line and the lines that continue it) from its
// first physical line: a comment is dropped with its continuations, an
// ordinary line goes out as it comes, and the few lines that may be special
// (a version line, a change type, a file value) are held whole until the
// next line that does not continue them. Lines are told apart as the record
// reader tells them: a carriage return before a line feed does not count,
// a line that then is empty is blank, and one that starts with a space,
// tab, vertical tab, form feed or carriage return continues the line before.
#include "text/ldif_modern.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "support/alloc.h"
#include "support/fatal.h"
#include "support/input_stream.h"
#include "text/ldif.h"
#include "text/ldif_url.h"

int ldif_modern_enabled;

// How the lines that continue the logical line in hand are treated.
typedef enum LineMode {
    MODE_PASS,                // written as they come
    MODE_DROP,                // a comment's: dropped
    MODE_HOLD,                // kept with the line until it is complete
} LineMode;

// From output line `out` on, output lines come from the original lines
// `source` onward, one for one, or all from `source` when `flat` (the lines
// of one file value).
typedef struct LineSpan {
    int out;
    int source;
    int flat;
} LineSpan;

typedef struct ModernStream {
    FILE *in;
    std::string path;         // as given; in messages, and its directory for file values
    int has_path;
    int flags;
    std::string out;          // plain bytes not yet handed to the reader
    size_t out_at;
    long long handed;         // bytes handed out since the start (the stream position)
    char *line;               // getline's buffer
    size_t line_capacity;
    int line_number;          // physical lines read from `in`
    int out_lines;            // physical lines begun in the output
    int out_at_line_start;
    int at_end;
    LineMode mode;
    std::string held;         // raw bytes of the held logical line
    int held_line;
    int seen_content;         // a line that is neither blank nor a comment was met
    // the record in hand: lines that are neither blank nor comments
    int record_lines;
    int record_line;          // physical line of its first
    int record_header;        // so far a dn line and nothing but control lines
    LdifUrlBase base;
    std::vector<LineSpan> spans;
} ModernStream;

// The stream over standard input and the file it replaced.
static FILE *wrapped_stdin;
// Open streams that keep a line map, for ldif_modern_source_line.
static std::vector<std::pair<FILE *, ModernStream *>> mapped_streams;

// A line that starts with LDIF whitespace other than its line end continues
// the one before, as the record reader takes it.
static int is_fold_space(char c)
{
    return c != '\n' && ldif_space((unsigned char)c);
}

static int is_space(char c)
{
    return ldif_space((unsigned char)c);
}

// Bytes of a physical line without its line end (LF, or CR LF).
static size_t content_length(const char *line, size_t n)
{
    if (n > 0 && line[n - 1] == '\n') {
        n--;
        if (n > 0 && line[n - 1] == '\r')
            n--;
    }
    return n;
}

static void restart(ModernStream *s)
{
    s->out.clear();
    s->out_at = 0;
    s->handed = 0;
    s->line_number = 0;
    s->out_lines = 0;
    s->out_at_line_start = 1;
    s->at_end = 0;
    s->mode = MODE_PASS;
    s->held.clear();
    s->seen_content = 0;
    s->record_lines = 0;
    s->record_header = 0;
    s->spans.clear();
}

static void note_span(ModernStream *s, int source, int flat)
{
    if (!(s->flags & LDIF_MODERN_LINE_MAP))
        return;
    if (!s->spans.empty()) {
        const LineSpan &last = s->spans.back();
        if (last.flat == flat && (flat ? last.source == source
                                       : source - last.source == s->out_lines - last.out))
            return;
    }
    s->spans.push_back({s->out_lines, source, flat});
}

// Output text that came from original line `source` (all of it when flat,
// else one line for one, starting there).
static void emit(ModernStream *s, const char *bytes, size_t n, int source, int flat)
{
    for (size_t i = 0; i < n;) {
        if (s->out_at_line_start) {
            s->out_lines++;
            note_span(s, source, flat);
        }
        const char *nl = (const char *)memchr(bytes + i, '\n', n - i);
        size_t end = nl != nullptr ? (size_t)(nl - bytes) + 1 : n;
        s->out.append(bytes + i, end - i);
        s->out_at_line_start = nl != nullptr;
        if (nl != nullptr && !flat)
            source++;
        i = end;
    }
}

[[noreturn]] static void refuse(const ModernStream *s, int line, const std::string &why)
{
    fatal_exit("%s:%d: %s", s->path.c_str(), line, why.c_str());
}

// The logical line of held raw bytes: continuations joined as the record
// reader joins them, line ends dropped.
static std::string joined(const std::string &raw)
{
    std::string text;
    size_t at = 0;
    int first = 1;
    while (at < raw.size()) {
        size_t nl = raw.find('\n', at);
        size_t end = nl == std::string::npos ? raw.size() : nl + 1;
        size_t n = content_length(raw.data() + at, end - at);
        size_t skip = first ? 0 : 1;
        if (n > skip)
            text.append(raw, at + skip, n - skip);
        first = 0;
        at = end;
    }
    return text;
}

// The type of a line as parse_line cuts it (spaces around it dropped), and
// the position after its colon; npos when the text holds no colon.
static size_t split_type(const char *text, size_t n, std::string *type)
{
    const char *colon = (const char *)memchr(text, ':', n);
    if (colon == nullptr)
        return std::string::npos;
    size_t start = 0;
    size_t end = (size_t)(colon - text);
    while (start < end && is_space(text[start]))
        start++;
    while (end > start && is_space(text[end - 1]))
        end--;
    type->assign(text + start, end - start);
    return (size_t)(colon - text) + 1;
}

static std::string trimmed(const std::string &text, size_t from)
{
    size_t start = from;
    size_t end = text.size();
    while (start < end && is_space(text[start]))
        start++;
    while (end > start && is_space(text[end - 1]))
        end--;
    return text.substr(start, end - start);
}

static int type_is(const std::string &type, const char *name)
{
    return strcasecmp(type.c_str(), name) == 0;
}

// Bookkeeping of a line of the record that is not dropped.
static void count_record_line(ModernStream *s, const std::string &type, int line)
{
    s->seen_content = 1;
    if (s->record_lines == 0) {
        s->record_line = line;
        s->record_header = type_is(type, "dn");
    } else if (!type_is(type, "control")) {
        s->record_header = 0;
    }
    s->record_lines++;
}

static int is_change_type_line(const ModernStream *s, const std::string &type)
{
    return s->record_header && type_is(type, "changetype");
}

// Whether the logical line that this physical line begins must be held.
static int must_hold(const ModernStream *s, const char *line, size_t n)
{
    std::string type;
    size_t after = split_type(line, n, &type);
    if (after == std::string::npos)
        return 0;
    if (!s->seen_content && type_is(type, "version"))
        return 1;
    if (is_change_type_line(s, type))
        return 1;
    // "type:<", or a colon that ends the line, which a "<" may continue
    return after == n || line[after] == '<';
}

static void version_line(ModernStream *s, const std::string &text, size_t after)
{
    s->seen_content = 1;
    std::string value = trimmed(text, after);
    if (value != "1")
        refuse(s, s->held_line,
               "LDIF version \"" + value + "\" is not supported: only version 1 is read");
}

static void change_type_line(ModernStream *s, const std::string &text, size_t after)
{
    std::string value = trimmed(text, after);
    if (s->record_lines > 1)
        refuse(s, s->record_line,
               "a change record with controls (changetype: " + value +
                   "): a bulk load cannot apply changes");
    if (strcasecmp(value.c_str(), "add") != 0)
        refuse(s, s->record_line,
               "a change record (changetype: " + value + "): a bulk load cannot apply "
               "changes; it loads entries, and records with changetype: add");
    s->record_header = 0;
}

static void file_value_line(ModernStream *s, const std::string &type, const std::string &text,
                            size_t after)
{
    std::string url = trimmed(text, after + 1);
    std::string bytes, why;
    if (ldif_url_read(&s->base, s->has_path ? s->path.c_str() : nullptr, url, &bytes, &why) != 0)
        refuse(s, s->held_line,
               "the value of \"" + type + "\" cannot be read from \"" + url + "\": " + why);
    count_record_line(s, type, s->held_line);
    int length = (int)bytes.size();
    std::vector<char> line(ldif_line_size(type.c_str(), bytes.data(), length) + 1);
    char *cursor = line.data();
    put_ldif_line(&cursor, type.c_str(), bytes.data(), length);
    emit(s, line.data(), (size_t)(cursor - line.data()), s->held_line, 1);
}

// The held logical line is complete: dropped, replaced or written as read.
static void finish_held(ModernStream *s)
{
    if (s->mode != MODE_HOLD)
        return;
    s->mode = MODE_PASS;
    std::string text = joined(s->held);
    std::string type;
    size_t after = split_type(text.data(), text.size(), &type);
    if (!s->seen_content && type_is(type, "version")) {
        version_line(s, text, after);
    } else if (is_change_type_line(s, type)) {
        change_type_line(s, text, after);
    } else if (after < text.size() && text[after] == '<') {
        file_value_line(s, type, text, after);
    } else {
        count_record_line(s, type, s->held_line);
        emit(s, s->held.data(), s->held.size(), s->held_line, 0);
    }
    s->held.clear();
}

// One physical line of the input.
static void take_line(ModernStream *s, const char *line, size_t n)
{
    size_t content = content_length(line, n);
    if (content > 0 && is_fold_space(line[0])) {
        if (s->mode == MODE_PASS)
            emit(s, line, n, s->line_number, 0);
        else if (s->mode == MODE_HOLD)
            s->held.append(line, n);
        return;
    }
    finish_held(s);
    if (content == 0) {
        emit(s, line, n, s->line_number, 0);
        s->record_lines = 0;
        s->record_header = 0;
        s->mode = MODE_PASS;
    } else if (line[0] == '#') {
        s->mode = MODE_DROP;
    } else if (must_hold(s, line, content)) {
        s->mode = MODE_HOLD;
        s->held.assign(line, n);
        s->held_line = s->line_number;
    } else {
        std::string type;
        split_type(line, content, &type);
        count_record_line(s, type, s->line_number);
        emit(s, line, n, s->line_number, 0);
        s->mode = MODE_PASS;
    }
}

static ssize_t stream_read(void *cookie, char *buffer, size_t size)
{
    ModernStream *s = (ModernStream *)cookie;
    while (s->out_at == s->out.size()) {
        s->out.clear();
        s->out_at = 0;
        if (s->at_end)
            return 0;
        errno = 0;
        ssize_t n = getline(&s->line, &s->line_capacity, s->in);
        if (n < 0) {
            if (ferror(s->in))
                return -1;   // errno of the failed read
            finish_held(s);
            s->at_end = 1;
            continue;
        }
        s->line_number++;
        take_line(s, s->line, (size_t)n);
    }
    size_t n = std::min(size, s->out.size() - s->out_at);
    memcpy(buffer, s->out.data() + s->out_at, n);
    s->out_at += n;
    s->handed += (long long)n;
    return (ssize_t)n;
}

// Only a rewind (and the position, for ftell) makes sense here.
static int stream_seek(void *cookie, off64_t *offset, int whence)
{
    ModernStream *s = (ModernStream *)cookie;
    if (whence == SEEK_CUR && *offset == 0) {
        *offset = s->handed;
        return 0;
    }
    if (whence != SEEK_SET || *offset != 0) {
        errno = ESPIPE;
        return -1;
    }
    rewind(s->in);
    restart(s);
    return 0;
}

static int stream_close(void *cookie)
{
    ModernStream *s = (ModernStream *)cookie;
    int result = 0;
    if (s->flags & LDIF_MODERN_OWN_INPUT)
        result = fclose(s->in);
    std::erase_if(mapped_streams, [s](const auto &m) { return m.second == s; });
    ldif_url_base_close(&s->base);
    free(s->line);
    delete s;
    return result;
}

FILE *ldif_modern_open(FILE *in, const char *path, int flags)
{
    ModernStream *s = new ModernStream();
    s->in = in;
    s->has_path = path != nullptr;
    s->path = path != nullptr ? path : "-";
    s->flags = flags;
    s->line = nullptr;
    s->line_capacity = 0;
    ldif_url_base_init(&s->base);
    restart(s);
    cookie_io_functions_t io = {stream_read, nullptr, stream_seek, stream_close};
    FILE *stream = fopencookie(s, "r", io);
    if (stream == nullptr)
        alloc_out_of_memory_exit();
    // fstat of the stream's descriptor must still see the input file
    stream->_fileno = input_stream_fd(in);
    if (flags & LDIF_MODERN_LINE_MAP)
        mapped_streams.push_back({stream, s});
    return stream;
}

int ldif_modern_source_line(FILE *stream, int line)
{
    for (const auto &m : mapped_streams) {
        if (m.first != stream)
            continue;
        const std::vector<LineSpan> &spans = m.second->spans;
        auto after = std::upper_bound(spans.begin(), spans.end(), line,
                                      [](int l, const LineSpan &span) { return l < span.out; });
        if (after == spans.begin())
            return line;
        const LineSpan &span = *(after - 1);
        return span.flat ? span.source : span.source + (line - span.out);
    }
    return line;
}

void ldif_modern_wrap_stdin(const char *path)
{
    if (!ldif_modern_enabled || wrapped_stdin != nullptr)
        return;
    FILE *stream = ldif_modern_open(stdin, path, 0);
    wrapped_stdin = stdin;
    stdin = stream;
}

FILE *ldif_modern_source(FILE *f)
{
    return wrapped_stdin != nullptr && f == stdin ? wrapped_stdin : f;
}

void ldif_modern_release_stdin(void)
{
    if (wrapped_stdin == nullptr)
        return;
    FILE *stream = stdin;
    stdin = wrapped_stdin;
    wrapped_stdin = nullptr;
    fclose(stream);
}
