// Pattern matcher on any bytes: a pattern, a zero byte, then subjects
// separated by zero bytes. A compiled pattern is searched in each subject;
// the groups of a match lie inside the subject, each start before its end.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "support/regex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    std::string input((const char *)data, size);
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t cut = input.find('\0', start);
        parts.push_back(input.substr(start, cut == std::string::npos ? std::string::npos
                                                                     : cut - start));
        if (cut == std::string::npos)
            break;
        start = cut + 1;
    }
    if (re_comp(parts[0].c_str()) != nullptr)
        return 0;
    for (size_t i = 1; i < parts.size() && i <= 8; i++) {
        // A block of exactly the subject's size, so that a read past its
        // end is caught.
        char *subject = strdup(parts[i].c_str());
        const char *end = subject + parts[i].size();
        if (re_find(subject) != 1) {
            free(subject);
            continue;
        }
        for (int g = 0; g < RE_GROUPS; g++) {
            const char *s = re_group_start(g);
            const char *e = re_group_end(g);
            if (g == 0)
                FUZZ_CHECK(s != nullptr && e != nullptr);
            if (s == nullptr || e == nullptr)
                continue;
            FUZZ_CHECK(s >= subject && e <= end && s <= e);
        }
        free(subject);
    }
    return 0;
}
