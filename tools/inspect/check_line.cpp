// Why the load drops a line. parse_line only says that it refuses a line;
// the check reads the line again from an untouched copy of the record and
// walks the same steps to name the reason and what the line starts with.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/quote.h"
#include "text/ldif.h"
#include "tools/inspect/check.h"
#include "tools/inspect/inspect.h"

enum {
    SHOWN_BYTES = 40,         // of the line, in the message
    BASE64_GROUP = 4,
};

static const char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static int base64_char(unsigned char c)
{
    return c != '\0' && c < 128 && strchr(base64_alphabet, c) != nullptr;
}

std::string check_quoted(const char *bytes, size_t size)
{
    // The inspect form leaves a last zero byte out: never hand it one
    return quote_bytes(bytes, size, &QUOTE_INSPECT);
}

// The logical line as next_ldif_line joins it: each newline followed by a
// whitespace character is dropped with that character.
static std::string joined_line(const char *p)
{
    std::string out;
    for (; *p != '\0'; p++) {
        if (*p == '\n') {
            if (p[1] != '\n' && p[1] != '\0' && ldif_space((unsigned char)p[1])) {
                p++;
                continue;
            }
            break;
        }
        out += *p;
    }
    return out;
}

// The reason, following parse_line step by step on the joined line.
static std::string refusal(const std::string &joined)
{
    std::string clean;
    for (char c : joined)
        if (c != LDIF_MARKER)
            clean += c;
    const char *s = clean.c_str();
    while (*s && ldif_space((unsigned char)*s))
        s++;
    const char *colon = strchr(s, ':');
    if (colon == nullptr)
        return "no colon";
    const char *t = s;
    while (t < colon && ldif_space((unsigned char)*t))
        t++;
    if (t == colon)
        return "empty type";
    const char *p = colon + 1;
    int is_base64 = *p == ':';
    if (is_base64)
        p++;
    while (*p && ldif_space((unsigned char)*p))
        p++;
    if (*p == '\0')
        return "no value";
    if (!is_base64)
        return "refused";
    for (const unsigned char *in = (const unsigned char *)p; *in; in += BASE64_GROUP) {
        for (int i = 0; i < BASE64_GROUP; i++) {
            unsigned char c = in[i];
            if (c == '=' && i >= 2)
                continue;
            if (c == '\0')
                return "base64 text that ends inside a group of four characters";
            if (!base64_char(c)) {
                char why[64];
                if (c > ' ' && c < 0x7f)
                    snprintf(why, sizeof why, "invalid base64 character '%c' (0x%02x)", c, c);
                else
                    snprintf(why, sizeof why, "invalid base64 character 0x%02x", c);
                return why;
            }
        }
        if (in[2] == '=' || in[3] == '=')
            break;
    }
    return "refused";
}

void check_bad_line(const char *line, std::string *why)
{
    std::string joined = joined_line(line);
    *why = refusal(joined);
    std::string shown = joined.substr(0, SHOWN_BYTES);
    *why += ", starts with " + check_quoted(shown.data(), shown.size());
    if (joined.size() > SHOWN_BYTES)
        *why += "...";
}
