// Configuration line reader and tokenizer on any bytes, read from a
// temporary file: logical lines come in order with growing line numbers,
// none longer than the file, and the tokens of each line lie inside it. A
// line of more than 100 tokens ends a reading (exit), so such lines are only
// counted here; the configuration file target and the end-to-end tests take
// the exiting paths.
#include <cstdint>
#include <string>
#include <unistd.h>

#include "config/config.h"
#include "fuzz/fuzz_common.h"

static char path[] = "/tmp/config_fuzz.XXXXXX";

static void remove_file(void)
{
    unlink(path);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    int fd = mkstemp(path);
    if (fd < 0)
        abort();
    close(fd);
    atexit(remove_file);
    return 0;
}

static int count_tokens(const char *line)
{
    std::string copy = line;
    int n = 0;
    for (char *t = config_next_token(copy.data(), " \t"); t != nullptr;
         t = config_next_token(nullptr, " \t"))
        n++;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_quiet_trace();
    FILE *out = fopen(path, "wb");
    FUZZ_CHECK(out != nullptr);
    fwrite(data, 1, size, out);
    fclose(out);

    FILE *file = fopen(path, "r");
    FUZZ_CHECK(file != nullptr);
    ConfigReader reader;
    memset(&reader, 0, sizeof reader);
    reader.file = file;
    config_reset_reader(&reader);
    int last = -1;
    size_t lines = 0;
    char *line;
    while ((line = config_read_line(file, &reader)) != nullptr) {
        FUZZ_CHECK(reader.line_number >= last);
        last = reader.line_number;
        size_t length = strlen(line);
        FUZZ_CHECK(length <= size);
        FUZZ_CHECK(++lines <= size + 2);
        if (count_tokens(line) > CONFIG_MAX_TOKENS)
            continue;
        config_split_line(line, &reader.token_count, reader.tokens);
        FUZZ_CHECK(reader.token_count <= CONFIG_MAX_TOKENS);
        FUZZ_CHECK(reader.tokens[reader.token_count] == nullptr);
        for (int i = 0; i < reader.token_count; i++) {
            char *t = reader.tokens[i];
            FUZZ_CHECK(t >= line && t + strlen(t) <= line + length);
            FUZZ_CHECK(i == 0 || t > reader.tokens[i - 1]);
        }
    }
    fclose(file);
    return 0;
}
