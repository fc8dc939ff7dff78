// Distinguished names on any bytes: the input is a suffix of the database,
// a zero byte, and a DN. Normalizing never lengthens a DN; the chain of
// parents (normalized as the DN pass normalizes them) gets shorter at every
// step and ends, at the latest, at the suffix.
#include <cstdint>
#include <string>

#include "config/backend.h"
#include "fuzz/fuzz_common.h"
#include "support/strarray.h"
#include "text/dn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    fuzz_take_debug_byte(&data, &size);
    std::string input((const char *)data, size);
    size_t cut = input.find('\0');
    std::string suffix = cut == std::string::npos ? "" : input.substr(0, cut);
    std::string dn = cut == std::string::npos ? input : input.substr(cut + 1);
    dn = dn.substr(0, dn.find('\0'));

    Backend be;
    memset(&be, 0, sizeof be);
    if (!suffix.empty()) {
        char *s = strdup(suffix.c_str());
        strarray_add(&be.suffixes, dn_normalize(s));
    }

    std::string plain = dn;
    size_t before = strlen(plain.c_str());
    dn_normalize(plain.data());
    FUZZ_CHECK(strlen(plain.c_str()) <= before);
    std::string upper = dn;
    dn_normalize_upper(upper.data());
    FUZZ_CHECK(strlen(upper.c_str()) == strlen(plain.c_str()));
    for (size_t i = 0; i < strlen(plain.c_str()); i++)
        FUZZ_CHECK(upper[i] == plain[i] || (plain[i] >= 'a' && plain[i] <= 'z' &&
                                           upper[i] == plain[i] - 'a' + 'A'));

    // The parent is a tail of the DN, and its own parents end.
    char *current = strdup(dn.c_str());
    size_t steps = 0;
    for (;;) {
        char *parent = dn_get_parent(&be, current);
        if (parent == nullptr)
            break;
        size_t n = strlen(parent), m = strlen(current);
        FUZZ_CHECK(n < m && strcmp(current + (m - n), parent) == 0);
        free(current);
        current = dn_normalize_upper(parent);
        FUZZ_CHECK(++steps <= dn.size());
    }
    free(current);
    FUZZ_CHECK(dn_ends_with(dn.c_str(), "") == 1);
    strarray_free(be.suffixes);
    return 0;
}
