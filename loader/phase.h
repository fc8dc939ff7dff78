// The phase dispatcher and what every pass does first: each pass runs by
// name with its own argument vector, as if it were a small program, and
// starts by scanning that vector, re-opening the input, creating the lock set,
// reading the configuration again and selecting the driver's database.
#pragma once

struct Backend;
struct LdifReader;

enum {
    PHASE_WORDS_MAX = 12,     // "indexpass" -i x -f x -n K -d D type, null
    PHASE_NUMBER_TEXT = 16,   // a decimal 32-bit number and its terminator
};

// Which pass runs a prologue: chooses its usage and out-of-range texts.
typedef enum PhaseKind {
    PHASE_ENTRYPASS,
    PHASE_DNPASS,
    PHASE_INDEXPASS,
} PhaseKind;

// One row of the dispatcher's name table. A pass has exactly one of the two
// slots: `counted` for entrypass (its result is the next free id).
typedef struct PhaseEntry {
    const char *name;
    int (*counted)(int argc, char **argv);
    void (*plain)(int argc, char **argv);
} PhaseEntry;

// A phase argument vector in the driver's own storage. `words` is
// null-terminated; the two number texts hold K and D.
typedef struct PhaseVector {
    char *words[PHASE_WORDS_MAX];
    int count;                    // words before the null entry
    char number_text[PHASE_NUMBER_TEXT];
    char debug_text[PHASE_NUMBER_TEXT];
    char name[PHASE_NUMBER_TEXT];
} PhaseVector;

/* API */
// Counts argv up to its null entry and runs the pass named `name` (ASCII case
// ignored); stores entrypass's result in progress_total. Unknown names trace
// "Could not find %s".
void run_phase(const char *name, char **argv);
// Fills `v` with name, -i input, -f config, -n K and, when debug is not 0,
// -d D; attr (or null) is appended as the last word.
void phase_vector_build(PhaseVector *v, const char *name, const char *input,
                        const char *config, int number, int debug,
                        const char *attr);
// Selects the database: number < 0 means no -n (first "ldbm" definition).
// Messages go to standard error with `range_text` when it is not null, else
// to the trace log. Exits 1 when nothing fits; `*position` gets K (from 1).
struct Backend *select_database(int number, const char *range_text,
                                int *position);
// The prologue of `kind`: scans argv (for indexpass all words but the last,
// which is lower-cased and returned in *attr), re-opens the input onto
// standard input, creates the lock set, reads the configuration and selects
// the database. Fatal conditions print their message and exit 1.
struct Backend *phase_prologue(int argc, char **argv, PhaseKind kind,
                               char **attr);
// Re-opens the input path onto standard input; exits 1 (after the driver's
// "path: error" line) when it cannot or when the path is a directory, and
// (with its own message) when the file is not the one the first open found,
// unchanged. An input opened once for the whole load is left as it is.
void reopen_input_or_exit(const char *path);
// After each read_ldif_record on the input: a failed read, or a zero byte
// that would cut the stored entry, ends the run (message on standard error,
// exit 1) rather than load less than the file holds.
void check_input_read(const struct LdifReader *reader);
// The next record that is not a lone blank line (those are cleared and
// skipped), counted in *count and shown on the meter; null at the end.
char *next_counted_record(struct LdifReader *reader, int *count);
