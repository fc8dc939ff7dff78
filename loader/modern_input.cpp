// The reading of the input before a load with -r.
#include "loader/modern_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "loader/input.h"
#include "support/fatal.h"
#include "support/input_stream.h"
#include "text/ldif_modern.h"

enum { DRAIN_STEP = 1 << 16 };

void modern_input_check(const char *path)
{
    if (!ldif_modern_enabled)
        return;
    if (input_opened_once())
        fatal_exit("%s: not a regular file: -r reads the input once before the load, to refuse "
                   "what the load cannot take before anything is written, and once more for "
                   "the load, which only a regular file allows",
                   path);
    static char buffer[DRAIN_STEP];
    // A short count means the end or an error, so the loop stops there; the bytes are dropped,
    // since reading them through the filter is the check. An input of exactly 65536 bytes takes a
    // second read, which gives 0.
    while (fread_unlocked(buffer, 1, sizeof buffer, stdin) == sizeof buffer)
        ;
    if (ferror(stdin)) {
        // a compressed input says what its decoder found
        const char *reason = input_stream_error(ldif_modern_source(stdin));
        int error = errno != 0 ? errno : EIO;
        if (reason == nullptr)
            reason = strerror(error);
        fprintf(stderr, "%s: %s\n", path, reason);
        fatal_exit("the input file \"%s\" could not be read: %s", path, reason);
    }
    // Besides going back to the first byte, this clears the end-of-file mark that the draining
    // left on the stream.
    rewind(stdin);
}
