// LDIF reader on any bytes: the records read back give the input again
// (a carriage return before a line feed dropped), every logical line of a
// record parses into a type and a value that stay inside the line, and
// str2entry takes every record.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/fuzz_common.h"
#include "text/entry.h"
#include "text/ldif.h"

static std::string text_mode(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); i++)
        if (!(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n'))
            out += in[i];
    return out;
}

static void check_lines(char *record, size_t size)
{
    char *cursor = record;
    char *line;
    while ((line = next_ldif_line(&cursor)) != nullptr) {
        FUZZ_CHECK(line >= record && line < record + size);
        size_t line_size = strlen(line);
        char *type;
        char *value;
        int length = -1;
        if (parse_line(line, &type, &value, &length) != 0)
            continue;
        FUZZ_CHECK(type >= line && type < line + line_size);
        FUZZ_CHECK(*type != '\0' && strchr(type, ':') == nullptr);
        FUZZ_CHECK(value > type && value <= line + line_size);
        FUZZ_CHECK(length >= 0 && value + length <= line + line_size);
        FUZZ_CHECK(value[length] == '\0');
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    fuzz_take_debug_byte(&data, &size);
    std::string input((const char *)data, size);
    FILE *in = fmemopen(input.data(), input.size() == 0 ? 1 : input.size(), "r");
    if (in == nullptr)
        return 0;
    if (input.empty())
        fgetc(in);  // fmemopen of zero bytes is refused; start at its end

    LdifReader reader;
    ldif_reader_init(&reader);
    reader.input = in;
    std::string all;
    int records = 0;
    char *text;
    while ((text = read_ldif_record(&reader)) != nullptr) {
        FUZZ_CHECK(reader.length > 0 && reader.length < reader.capacity);
        FUZZ_CHECK(text[reader.length] == '\0');
        all.append(text, reader.length);
        records++;
        std::string copy(text, reader.length);
        std::string copy2 = copy;
        check_lines(copy.data(), copy.size() + 1);
        Entry *e = str2entry(copy2.data());
        if (e != nullptr) {
            FUZZ_CHECK(e->dn_text != nullptr);
            for (Attribute *a = e->attribute_list; a != nullptr; a = a->attr_next)
                for (BerValue **v = a->attr_values; v != nullptr && *v != nullptr; v++)
                    FUZZ_CHECK((*v)->value_length > 0);
        }
        entry_destroy(e);
        ldif_reader_clear(&reader);
        FUZZ_CHECK(records <= (int)input.size() + 1);
    }
    FUZZ_CHECK(reader.end_of_input);
    FUZZ_CHECK(all == text_mode(input));
    ldif_reader_free(&reader);
    fclose(in);
    return 0;
}
