// Driver state, the option scanner shared by the driver and the passes, the
// driver's own option handling and the progress meter.
#include "loader/driver.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "support/fatal.h"
#include "support/trace.h"
#include "support/alloc.h"
#include "text/ldif_modern.h"

enum { PERCENT_FULL = 100 };

const char *program_name = "dbforge";
char *config_path;
char *input_path;
char *etc_directory;
int job_count = 1;
int quick_mode;
int database_number = DATABASE_NUMBER_NONE;
int progress_total;
int progress_shown;

int option_index = 1;
char *option_argument;
int option_letter;

// Next letter to read inside a word of grouped options.
static const char *scan_position = "";
// Set whenever a scan ends, so that the next vector starts at a word boundary.
static int scan_restart;

int scan_option(int count, char *const *words, const char *options) {
    if (scan_restart) {
        scan_restart = 0;
        scan_position = "";
    }
    if (*scan_position == '\0') {
        if (option_index >= count || words[option_index] == nullptr) {
            scan_restart = 1;
            return -1;
        }
        const char *word = words[option_index];
        if (word[0] != '-') {
            scan_restart = 1;
            return -1;
        }
        scan_position = word + 1;
        if (*scan_position == '\0') {
            scan_restart = 1;
            return -1;
        }
        if (*scan_position == '-') {
            option_index++;
            scan_restart = 1;
            return -1;
        }
    }
    option_letter = (unsigned char)*scan_position++;
    const char *known = option_letter == ':' ? nullptr : strchr(options, option_letter);
    if (known == nullptr) {
        if (*scan_position == '\0')
            option_index++;
        trace_message(": illegal option -- ");
        option_argument = nullptr;
        return option_letter;
    }
    if (known[1] == ':') {
        if (*scan_position != '\0') {
            option_argument = (char *)scan_position;
            option_index++;
        } else if (++option_index < count) {
            option_argument = words[option_index];
            option_index++;
        } else {
            trace_message(": option requires an argument -- ");
            option_index++;
            option_argument = nullptr;
        }
        scan_position = "";
        return option_letter;
    }
    option_argument = nullptr;
    if (*scan_position == '\0')
        option_index++;
    return option_letter;
}

int option_number(const char *text) {
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value <= INT_MIN)
        return INT_MIN + 1;
    return (int)value;
}

enum {
    METER_STEP_MAX = 16,       // "\b" x 5, "%3d %%" and "\n\n" of one call
    METER_BUFFER = 1 << 16,
};

// Appends the bytes of one meter call for n to out; returns their count.
static int progress_step(int n, char *out) {
    int percent;
    if (n == 0)
        percent = 0;
    else if (n == -1)
        percent = PERCENT_FULL;
    else if (progress_total == 0)
        percent = 0;  // no divisor yet: nothing to show
    else
        percent = (int)((long long)n * PERCENT_FULL / progress_total);
    int len = 0;
    if (progress_shown > 0) {
        memcpy(out, "\b\b\b\b\b", 5);
        len = 5;
    }
    if (percent > progress_shown) {
        progress_shown = percent;
        len += snprintf(out + len, METER_STEP_MAX, "%3d %%", percent);
    }
    if (progress_shown == PERCENT_FULL) {
        memcpy(out + len, "\n\n", 2);
        len += 2;
    }
    return len;
}

void show_progress(int n) {
    char step[2 * METER_STEP_MAX];
    fwrite(step, 1, (size_t)progress_step(n, step), stdout);
    fflush(stdout);
}

void show_progress_run(int first, int last) {
    static char buffer[METER_BUFFER];
    size_t used = 0;
    if (first == -1)
        last = -1;
    else if (first > last)
        return;
    for (int n = first;; n++) {
        if (used > sizeof buffer - 2 * METER_STEP_MAX) {
            fwrite(buffer, 1, used, stdout);
            used = 0;
        }
        used += (size_t)progress_step(n, buffer + used);
        if (n == last)
            break;
    }
    fwrite(buffer, 1, used, stdout);
}

void driver_usage(const char *reason) {
    fprintf(stderr, DRIVER_USAGE, program_name);
    fatal_exit("%s", reason);
}

// The scanner's own note for the letter it returned last, with the letter.
[[noreturn]] static void option_usage(const char *note) {
    char reason[sizeof "option requires an argument -- " + 1];
    snprintf(reason, sizeof reason, "%s%c", note, option_letter);
    driver_usage(reason);
}

// A later occurrence of a path option replaces the copy the earlier one made;
// only copies made here are freed (the passes point these paths elsewhere).
static void set_path(char **path, char **owned, const char *text) {
    char *copy = strdup(text);
    if (copy == nullptr)
        alloc_out_of_memory_exit();
    free(*owned);
    *owned = copy;
    *path = copy;
}

static char *owned_config;
static char *owned_input;
static char *owned_etc;

// The argument of an option that needs one; its absence is a usage error.
static const char *required_argument(void) {
    if (option_argument == nullptr)
        option_usage("option requires an argument -- ");
    return option_argument;
}

const char *driver_peek_input(int argc, char **argv) {
    // The scanner's notes are silenced: the trace file is not open yet.
    int saved_enabled = trace_enabled;
    trace_enabled = 0;
    const char *input = nullptr;
    int letter;
    while ((letter = scan_option(argc, argv, DRIVER_OPTIONS)) != -1)
        if (letter == 'i' && option_argument != nullptr)
            input = option_argument;
    trace_enabled = saved_enabled;
    option_index = 1;
    return input;
}

int default_job_count(void) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        return 1;
    return n > MAX_DEFAULT_JOBS ? MAX_DEFAULT_JOBS : (int)n;
}

void driver_scan_options(int argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr)
        program_name = argv[0];
    set_path(&config_path, &owned_config, DEFAULT_CONFIG_PATH);
    job_count = default_job_count();
    int letter;
    while ((letter = scan_option(argc, argv, DRIVER_OPTIONS)) != -1) {
        switch (letter) {
        case 'd': debug_level = option_number(required_argument()); break;
        case 'e': set_path(&etc_directory, &owned_etc, required_argument()); break;
        case 'f': set_path(&config_path, &owned_config, required_argument()); break;
        case 'i': set_path(&input_path, &owned_input, required_argument()); break;
        case 'j': job_count = option_number(required_argument()); break;
        case 'n': database_number = option_number(required_argument()); break;
        case 'q': quick_mode = 1; break;
        case 'r': ldif_modern_enabled = 1; break;
        default: option_usage("illegal option -- ");  // a letter not in DRIVER_OPTIONS
        }
    }
    if (input_path == nullptr)
        driver_usage("no input file: -i inputfile is required");
}
