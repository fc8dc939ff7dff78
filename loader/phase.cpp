// Phase dispatcher, phase argument vectors, database selection and the
// prologue that every pass runs first. A pass re-reads the configuration,
// which appends its definitions after the driver's, so the number K that the
// driver hands over always selects the driver's own Backend.
#include "loader/phase.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "config/backend.h"
#include "config/config.h"
#include "loader/dnpass.h"
#include "loader/driver.h"
#include "loader/entrypass.h"
#include "loader/indexpass.h"
#include "loader/input.h"
#include "support/fatal.h"
#include "support/input_stream.h"
#include "support/lock.h"
#include "support/strhelp.h"
#include "support/trace.h"
#include "text/entry.h"
#include "text/ldif.h"
#include "text/ldif_modern.h"

#define PHASE_OPTIONS "d:f:i:n:"
#define LDBM_TYPE "ldbm"

static const PhaseEntry phase_table[] = {
    {"entrypass", entrypass, nullptr},
    {"dnpass", nullptr, dnpass},
    {"indexpass", nullptr, indexpass},
    {nullptr, nullptr, nullptr},
};

// Usage and out-of-range texts of each PhaseKind, in enum order.
static const char *const phase_usage[] = {
    "usage: %s -i inputfile [-d debuglevel] [-f configfile] [-n databasenumber]\n",
    "usage: %s -i inputfile [-d debuglevel] [-f configfile] [-n databasenumber]\n",
    "usage: %s -i inputfile [-d debuglevel] [-f configfile] [-n databasenumber] attr\n",
};
static const char *const phase_range_text[] = {
    "Entrypass - Database number selected via -n is out of range\n",
    "Dnpass - Database number selected via -n is out of range\n",
    "Indexpass - Database number selected via -n is out of range\n",
};
static const char driver_range_text[] =
    "Database number selected via -n is out of range\n";

// The literal words of a phase vector; never written through.
static char word_input[] = "-i";
static char word_config[] = "-f";
static char word_number[] = "-n";
static char word_debug[] = "-d";
static char default_config[] = DEFAULT_CONFIG_PATH;

// The prologue's own copies of -f and -i, replaced by the next prologue.
static char *prologue_config;
static char *prologue_input;

static char *replace_copy(char **own, const char *text)
{
    free(*own);
    *own = string_copy(text);
    return *own;
}

void run_phase(const char *name, char **argv)
{
    int argc = 0;
    while (argv[argc] != nullptr)
        argc++;
    for (const PhaseEntry *p = phase_table; p->name != nullptr; p++) {
        if (strcasecmp(name, p->name) != 0)
            continue;
        if (p->counted != nullptr)
            progress_total = p->counted(argc, argv);
        else
            p->plain(argc, argv);
        return;
    }
    trace_message("Could not find %s\n", name);
}

void phase_vector_build(PhaseVector *v, const char *name, const char *input,
                        const char *config, int number, int debug,
                        const char *attr)
{
    snprintf(v->name, sizeof v->name, "%s", name);
    snprintf(v->number_text, sizeof v->number_text, "%d", number);
    snprintf(v->debug_text, sizeof v->debug_text, "%d", debug);
    int n = 0;
    v->words[n++] = v->name;
    v->words[n++] = word_input;
    v->words[n++] = const_cast<char *>(input);
    v->words[n++] = word_config;
    v->words[n++] = const_cast<char *>(config);
    v->words[n++] = word_number;
    v->words[n++] = v->number_text;
    if (debug != 0) {
        v->words[n++] = word_debug;
        v->words[n++] = v->debug_text;
    }
    if (attr != nullptr)
        v->words[n++] = const_cast<char *>(attr);
    v->words[n] = nullptr;
    v->count = n;
}

// Selection messages: standard error in a phase, the trace log in the driver.
static void selection_message(int to_stderr, const char *format, int value)
{
    if (to_stderr)
        fprintf(stderr, format, value);
    else
        trace_message(format, value);
}

static int is_ldbm(const Backend *be)
{
    return be->type_name != nullptr && strcasecmp(be->type_name, LDBM_TYPE) == 0;
}

Backend *select_database(int number, const char *range_text, int *position)
{
    int to_stderr = range_text != nullptr;
    if (number == DATABASE_NUMBER_NONE) {
        for (int i = 0; i < backend_count; i++) {
            if (is_ldbm(backend_table[i])) {
                *position = i + 1;
                return backend_table[i];
            }
        }
        selection_message(to_stderr, "No ldbm database found in config file\n", 0);
        fatal_exit("No ldbm database found in config file");
    }
    if (number < 1 || number > backend_count) {
        selection_message(to_stderr, to_stderr ? range_text : driver_range_text, 0);
        selection_message(to_stderr,
                          "Must be in the range 1 to %d (number of databases in the config file)\n",
                          backend_count);
        const char *text = to_stderr ? range_text : driver_range_text;
        fatal_exit("%.*s: it must be in the range 1 to %d (number of databases in the config file)",
                   (int)strcspn(text, "\n"), text, backend_count);
    }
    if (!is_ldbm(backend_table[number - 1])) {
        selection_message(to_stderr,
                          "Database number %d selected via -n is not an ldbm database\n",
                          number);
        fatal_exit("Database number %d selected via -n is not an ldbm database", number);
    }
    *position = number;
    return backend_table[number - 1];
}

// Standard input re-opened onto the input file; on failure the path and the
// system's reason go to standard error and the result is -1. An input read
// once stays open where its reading left it.
static int reopen_input(const char *path)
{
    if (input_opened_once())
        return 0;
    ldif_modern_release_stdin();
    if (input_stream_reopen_stdin(path) != nullptr) {
        // a directory opens, but every read of it fails
        struct stat st;
        if (fstat(fileno(stdin), &st) != 0)
            return 0;
        if (!S_ISDIR(st.st_mode)) {
            input_check_unchanged(path, &st);
            // a compressed file is read as the text it holds, and with -r
            // that text as plain LDIF
            if (input_stream_unpack_stdin() == 0) {
                ldif_modern_wrap_stdin(path);
                return 0;
            }
        } else {
            errno = EISDIR;
        }
    }
    fprintf(stderr, "%s: %s\n", path, strerror(errno));
    return -1;
}

void reopen_input_or_exit(const char *path)
{
    if (reopen_input(path) != 0)
        fatal_exit("the input file \"%s\" cannot be opened", path);
}

void check_input_read(const LdifReader *reader)
{
    // A record appended while this pass read would be missing from the
    // passes before it: the file must still be the one the first pass read.
    struct stat st;
    if (!input_opened_once() && fstat(input_stream_fd(stdin), &st) == 0)
        input_check_unchanged(input_path, &st);
    if (reader->read_error != 0) {
        // a damaged or cut compressed file: the decoder's reason
        const char *reason = input_stream_error(ldif_modern_source(stdin));
        if (reason == nullptr)
            reason = strerror(reader->read_error);
        const char *name = input_name(input_path);
        fprintf(stderr, "%s: %s\n", name, reason);
        fatal_exit("the input file \"%s\" could not be read: %s", name, reason);
    }
    if (reader->zero_byte_line != 0) {
        fprintf(stderr,
                "%s: line %d: zero byte in the input (such a value must be written in base64)\n",
                input_path, reader->zero_byte_line);
        fatal_exit("the input file \"%s\" holds a zero byte at line %d", input_path,
                   reader->zero_byte_line);
    }
}

[[noreturn]] static void phase_usage_exit(PhaseKind kind, const char *argv0)
{
    fprintf(stderr, phase_usage[kind], argv0 != nullptr ? argv0 : "");
    fatal_exit("%s: bad arguments", phase_table[kind].name);
}

Backend *phase_prologue(int argc, char **argv, PhaseKind kind, char **attr)
{
    config_path = default_config;
    option_index = 1;
    // The attribute type comes from the input file: it is taken off the end
    // first so that no type can ever be read as an option.
    int words = argc;
    if (kind == PHASE_INDEXPASS) {
        if (argc < 2)
            phase_usage_exit(kind, argv[0]);
        words = argc - 1;
    }
    int have_input = 0;
    int c;
    while ((c = scan_option(words, argv, PHASE_OPTIONS)) != -1) {
        if (option_argument == nullptr)
            phase_usage_exit(kind, argv[0]);
        switch (c) {
        case 'd':
            debug_level = option_number(option_argument);
            break;
        case 'f':
            config_path = replace_copy(&prologue_config, option_argument);
            break;
        case 'i':
            input_path = replace_copy(&prologue_input, option_argument);
            have_input = 1;
            break;
        case 'n':
            database_number = option_number(option_argument);
            break;
        default:
            phase_usage_exit(kind, argv[0]);
        }
    }
    if (kind == PHASE_INDEXPASS)
        *attr = ascii_lower(argv[argc - 1]);
    if (!have_input)
        phase_usage_exit(kind, argv[0]);
    if (reopen_input(input_path) != 0) {
        if (kind == PHASE_ENTRYPASS)
            trace_message("error open inputfile");
        fatal_exit("the input file \"%s\" cannot be opened", input_path);
    }
    global_locks_create();
    // This reading replaces the one of the pass before, which nothing uses
    // any more: the driver's definition serves every pass.
    static ConfigReading pass_reading;
    static int pass_reading_made;
    if (pass_reading_made)
        config_reading_release(&pass_reading);
    config_reading_mark(&pass_reading);
    pass_reading_made = 1;
    Backend *current = nullptr;
    config_read_file(config_path, &current);
    int position;
    return select_database(database_number, phase_range_text[kind], &position);
}

char *next_counted_record(LdifReader *reader, int *count)
{
    char *text;
    while ((text = read_ldif_record(reader)) != nullptr) {
        if (!ldif_record_is_blank(reader)) {
            (*count)++;
            show_progress(*count);
            return text;
        }
        ldif_reader_clear(reader);
    }
    return nullptr;
}
