// Entry text round trip: an entry read from any text, written with
// entry_to_text and read back, is the same entry (id, DN, attribute types
// and values in order, byte for byte).
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "text/entry.h"

static void check_equal(const Entry *a, const Entry *b)
{
    FUZZ_CHECK(a->entry_id == b->entry_id);
    FUZZ_CHECK(strcmp(a->dn_text, b->dn_text) == 0);
    const Attribute *x = a->attribute_list;
    const Attribute *y = b->attribute_list;
    for (; x != nullptr && y != nullptr; x = x->attr_next, y = y->attr_next) {
        FUZZ_CHECK(strcmp(x->attr_type, y->attr_type) == 0);
        FUZZ_CHECK(x->attr_syntax == y->attr_syntax);
        BerValue **v = x->attr_values;
        BerValue **w = y->attr_values;
        FUZZ_CHECK(v != nullptr && w != nullptr);
        for (; *v != nullptr && *w != nullptr; v++, w++) {
            FUZZ_CHECK((*v)->value_length == (*w)->value_length);
            FUZZ_CHECK(memcmp((*v)->value_bytes, (*w)->value_bytes, (*v)->value_length) == 0);
        }
        FUZZ_CHECK(*v == nullptr && *w == nullptr);
    }
    FUZZ_CHECK(x == nullptr && y == nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    fuzz_take_debug_byte(&data, &size);
    std::string text((const char *)data, size);
    Entry *first = str2entry(text.data());
    // An empty DN (base64 of a zero byte) has no text form.
    if (first == nullptr || first->dn_text[0] == '\0') {
        entry_destroy(first);
        return 0;
    }
    int length = -1;
    char *written = entry_to_text(first, &length, 1);
    FUZZ_CHECK(length >= 0 && written[length] == '\0' && (int)strlen(written) == length);
    std::string copy(written, length);
    std::string parsed = copy;  // str2entry cuts its text in place
    Entry *second = str2entry(parsed.data());
    FUZZ_CHECK(second != nullptr);
    check_equal(first, second);

    // Written again, the text is the same.
    int length2 = -1;
    char *again = entry_to_text(second, &length2, 1);
    FUZZ_CHECK(std::string(again, length2) == copy);
    entry_destroy(first);
    entry_destroy(second);
    return 0;
}
