// Phonetic codes and index keys on any bytes. The first byte picks the index
// mask and the syntax; the rest is the value. Every word's code has at most
// four characters; the keys of a value come in their stored order, the
// substring pieces being three characters each and as many as the
// normalized value asks for; index_make_key puts the prefix in front.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/syntax.h"
#include "fuzz/fuzz_common.h"
#include "store/index.h"
#include "store/ldbm_config.h"
#include "store/phonetic.h"

typedef struct Keys {
    std::vector<std::pair<int, std::string>> got;
} Keys;

static void sink(void *arg, int index_type, const char *text)
{
    ((Keys *)arg)->got.push_back({index_type, text});
}

static const int syntaxes[] = {SYNTAX_CIS, SYNTAX_CES, SYNTAX_BIN, SYNTAX_TEL | SYNTAX_CIS,
                               SYNTAX_DN | SYNTAX_CIS, 0, 3, 31};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    if (size == 0)
        return 0;
    int mask = data[0] & 0x0f;
    int syntax = syntaxes[(data[0] >> 4) & 7];
    std::string value((const char *)data + 1, size - 1);

    std::string text = value.substr(0, value.find('\0'));
    for (const char *w = word_first(text.c_str()); w != nullptr; w = word_next(w)) {
        FUZZ_CHECK(w >= text.c_str() && w < text.c_str() + text.size());
        char *code = phonetic_key(w);
        FUZZ_CHECK(code != nullptr && strlen(code) <= PHONETIC_MAX_CODE);
        // The memory of recent words gives the same code, met first or again.
        for (int again = 0; again < 2; again++) {
            char memo[PHONETIC_MAX_CODE + 1];
            phonetic_code_memo(w, memo);
            FUZZ_CHECK(strcmp(memo, code) == 0);
        }
        free(code);
    }

    Keys keys;
    index_value_keys(value.data(), value.size(), mask, syntax, sink, &keys);
    size_t i = 0;
    if (mask & INDEX_PRESENCE) {
        FUZZ_CHECK(!keys.got.empty() && keys.got[0].first == INDEX_PRESENCE &&
                   keys.got[0].second == "*");
        i = 1;
    }
    if (syntax & SYNTAX_BIN)
        FUZZ_CHECK(keys.got.size() == i);
    long normalized = -1;
    size_t subs = 0;
    int last_type = 0;
    for (; i < keys.got.size(); i++) {
        int type = keys.got[i].first;
        FUZZ_CHECK(type == INDEX_EQUALITY || type == INDEX_APPROX || type == INDEX_SUB);
        FUZZ_CHECK((mask & type) != 0 && type >= last_type);
        last_type = type;
        const std::string &k = keys.got[i].second;
        if (type == INDEX_EQUALITY)
            normalized = (long)k.size();
        if (type == INDEX_APPROX)
            FUZZ_CHECK(k.size() <= PHONETIC_MAX_CODE);
        if (type == INDEX_SUB) {
            FUZZ_CHECK(k.size() == 3);
            subs++;
        }
        char buf[INDEX_BUFFER_SIZE];
        size_t length = 0;
        char *key = index_make_key(type, k.c_str(), buf, &length);
        FUZZ_CHECK(length == k.size() + 1 && strlen(key) == length);
        FUZZ_CHECK(key[0] == index_type_prefix(type) && strcmp(key + 1, k.c_str()) == 0);
        index_free_key(key, buf);
    }
    if (normalized >= 0 && (mask & INDEX_SUB))
        FUZZ_CHECK(subs == (normalized > 1 ? (size_t)normalized : 0));
    return 0;
}
