// The byte quoting of the programs' reports; see quote.h for the forms.
#include "support/quote.h"

// Turns each byte into text by the first branch that fits it, as the form's flags allow, with the
// \xHH escape as the last resort; the order of the branches therefore decides which spelling wins.
enum { FIRST_PRINTABLE = 0x20, DELETE = 0x7f };

const QuoteForm QUOTE_INSPECT = {1, 1, 0, 0, 0, 0};
const QuoteForm QUOTE_DUMP = {1, 0, 1, 0, 1, 0};
const QuoteForm QUOTE_OUTPUT = {0, 0, 0, 1, 0, 1};

static int is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

std::string quote_bytes(const void *bytes, size_t size, const QuoteForm *form)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *b = (const unsigned char *)bytes;
    // The size is tested first so that b[size - 1] is not read for empty input; of two trailing
    // zeros just one goes.
    if (form->drop_last_zero && size > 0 && b[size - 1] == '\0')
        size--;
    std::string out;
    if (form->marks)
        out += '"';
    for (size_t i = 0; i < size; i++) {
        unsigned char c = b[i];
        if (c == '\\' || (c == '"' && form->marks)) {
            out += '\\';
            out += (char)c;
        } else if ((c == '\n' || c == '\t') && form->named_newline_tab) {
            out += c == '\n' ? "\\n" : "\\t";
        } else if ((c == '\n' || c == '\t') && form->plain_newline_tab) {
            out += (char)c;
        } else if ((c == '\b' || c == '\r') && form->named_bs_cr) {
            // Without the digit test a zero followed by 3 would come out as \03, which reads as
            // one octal escape.
            out += c == '\b' ? "\\b" : "\\r";
        } else if (c == '\0' && form->named_zero && !(i + 1 < size && is_digit(b[i + 1]))) {
            out += "\\0";
        } else if (c >= FIRST_PRINTABLE && c < DELETE) {
            out += (char)c;
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    if (form->marks)
        out += '"';
    return out;
}
