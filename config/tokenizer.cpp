// Logical lines and tokens of a configuration file. The read-ahead and
// logical-line buffers are process-wide and shared by every file being read,
// include files too: an include line is returned with nothing read ahead,
// so a nested reading may reset them.
#include "config/config.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "support/alloc.h"
#include "support/fatal.h"
#include "support/trace.h"

#define TOKEN_SEPARATORS " \t"

// The physical line read last and not yet part of a logical line; `held`
// says whether it holds one (it is empty at the start of a file, after an
// include line and at the end of a file).
static char readahead[CONFIG_READ_SIZE];
static bool readahead_held = false;

// Grows in CONFIG_LINE_STEP steps, never shrinks; tokens point into it.
static char *line_buffer = nullptr;
static size_t line_size = 0;
static size_t line_length = 0;

static char *token_cursor = nullptr;

static const char *const include_keywords[] = {"include", "PathAttributs", "PathObjectclass"};

void config_reset_reader(ConfigReader *reader)
{
    reader->line_number = -1;
    readahead[0] = '\0';
    readahead_held = false;
}

static void append_to_line(const char *text)
{
    size_t n = strlen(text);
    while (line_size < line_length + n + 1) {
        line_size += CONFIG_LINE_STEP;
        line_buffer = (char *)checked_realloc(line_buffer, line_size);
    }
    memcpy(line_buffer + line_length, text, n + 1);
    line_length += n;
}

// Reads at most size - 1 characters, up to and including a line feed, as a
// text-mode read does: a carriage return right before a line feed is
// dropped. False at the end of the file (or on a read error).
static bool read_piece(FILE *file, char *buffer, int size)
{
    int n = 0;
    while (n < size - 1) {
        int c = getc(file);
        if (c == EOF)
            break;
        if (c == '\r') {
            int next = getc(file);
            if (next == '\n')
                c = '\n';
            else if (next != EOF)
                ungetc(next, file);
        }
        buffer[n++] = (char)c;
        if (c == '\n')
            break;
    }
    buffer[n] = '\0';
    return n > 0;
}

static bool is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool is_include_line(const char *line)
{
    for (const char *word : include_keywords)
        if (strncasecmp(line, word, strlen(word)) == 0)
            return true;
    return false;
}

char *config_read_line(FILE *file, ConfigReader *reader)
{
    line_length = 0;
    append_to_line(readahead);
    // The read-ahead line is counted when it was read ahead; at the start
    // of a file the empty first logical line is line 0, and after an
    // include line nothing was read ahead, so nothing is counted.
    if (readahead_held || reader->line_number < 0)
        reader->line_number++;

    if (is_include_line(line_buffer)) {
        readahead[0] = '\0';
        readahead_held = false;
        return line_buffer;
    }

    for (;;) {
        if (!read_piece(file, readahead, CONFIG_READ_SIZE)) {
            readahead[0] = '\0';
            readahead_held = false;
            return line_length > 0 ? line_buffer : nullptr;
        }
        readahead_held = true;
        char *lf = strchr(readahead, '\n');
        if (lf != nullptr)
            memmove(lf, lf + 1, strlen(lf + 1) + 1);
        if (!is_white(readahead[0]))
            return line_buffer;
        append_to_line(readahead);
        reader->line_number++;
    }
}

void config_split_line(char *line, int *count, char **tokens)
{
    int n = 0;
    for (char *token = config_next_token(line, TOKEN_SEPARATORS); token != nullptr;
         token = config_next_token(nullptr, TOKEN_SEPARATORS)) {
        if (n == CONFIG_MAX_TOKENS) {
            trace_fatal("Too many tokens (max %d)\n", CONFIG_MAX_TOKENS);
        }
        tokens[n++] = token;
    }
    tokens[n] = nullptr;
    *count = n;
}

// Quotes and backslashes are removed by copying the token's characters
// down over them (one pass, whatever their number); the character after
// the token's end is the cursor for the next call.
char *config_next_token(char *text, const char *separators)
{
    if (text != nullptr)
        token_cursor = text;
    if (token_cursor == nullptr)
        return nullptr;
    while (*token_cursor != '\0' && strchr(separators, *token_cursor) != nullptr)
        token_cursor++;
    if (*token_cursor == '\0') {
        token_cursor = nullptr;
        return nullptr;
    }

    char *token = token_cursor;
    char *out = token_cursor;
    bool quoting = false;
    char *in = token_cursor;
    while (*in != '\0') {
        if (*in == '"') {
            quoting = !quoting;
            in++;
        } else if (*in == '\\') {
            in++;
            if (*in == '\0')
                break;
            *out++ = *in++;
        } else if (!quoting && strchr(separators, *in) != nullptr) {
            *out = '\0';
            token_cursor = in + 1;
            return token;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    token_cursor = in;
    return token;
}
