// Filter text parser on any text: the text is the same after the call, and
// a parsed tree is well formed down to its leaves.
#include <cstdint>
#include <string>

#include "config/filter.h"
#include "fuzz/fuzz_common.h"

// Siblings are walked through next and only nested operand lists recurse, so depth counts nesting
// and not the length of a list. A null list passes, since the loop then never runs.
static void check_tree(const Filter *f, int depth)
{
    FUZZ_CHECK(depth <= FILTER_MAX_DEPTH + 1);
    for (; f != nullptr; f = f->next) {
        switch (f->choice) {
        case FILTER_AND:
        case FILTER_OR:
        case FILTER_NOT:
            check_tree(f->operands.list, depth + 1);
            break;
        case FILTER_EQUALITY:
        case FILTER_GE:
        case FILTER_LE:
        case FILTER_APPROX:
            FUZZ_CHECK(f->operands.ava.ava_type != nullptr);
            FUZZ_CHECK(f->operands.ava.ava_value.value_bytes != nullptr);
            // The length must index the terminator: for a three-byte value "abc", byte 3 has to be
            // zero.
            FUZZ_CHECK(f->operands.ava.ava_value.value_bytes
                           [f->operands.ava.ava_value.value_length] == '\0');
            break;
        case FILTER_SUBSTRINGS:
            FUZZ_CHECK(f->operands.sub.sub_type != nullptr);
            FUZZ_CHECK(f->operands.sub.sub_initial != nullptr);
            // A null array means no middle pieces. Taking strlen of each piece also reads it
            // through to its zero byte, so a bad pointer or a lost terminator can show up here.
            for (char **p = f->operands.sub.sub_any; p != nullptr && *p != nullptr; p++)
                FUZZ_CHECK(strlen(*p) < 1u << 30);
            break;
        case FILTER_PRESENT:
            FUZZ_CHECK(f->operands.type != nullptr);
            break;
        default:
            // A string literal is never null, so its negation is false and this check fails
            // whenever it is reached.
            FUZZ_CHECK(!"unknown filter choice");
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    fuzz_take_debug_byte(&data, &size);
    std::string text((const char *)data, size);
    // Cutting at the first zero byte makes the string equal to what the parser sees as a C string,
    // so the later strcmp covers all of it.
    text = text.substr(0, text.find('\0'));
    std::string before = text;
    Filter *f = str2filter(text.data());
    FUZZ_CHECK(strcmp(text.c_str(), before.c_str()) == 0);
    check_tree(f, 0);
    filter_free(f);
    return 0;
}
