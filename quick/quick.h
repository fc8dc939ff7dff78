// Quick mode (-q): the same load, written much faster. The input is read
// once; records and lists are gathered in memory (spilled to temporary
// files above the budget) and every file is written once, in key order, by
// worker threads, with one sync per file at the end. The files hold exactly
// the keys and data of a load without -q, and the console and trace output
// is the same. This is all the loader sees of it: what the quick passes need
// of the loader (its prologue, its reading of the input, its meter and its
// console lines) the loader hands over as operation slots.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

struct Backend;
struct LdifReader;

#define QUICK_MEMORY_VARIABLE "DBFORGE_MEMORY"

enum {
    QUICK_DEFAULT_BUDGET_MB = 1024,
};

// The pass whose prologue runs.
typedef enum QuickPass {
    QUICK_ENTRY_PASS,
    QUICK_DN_PASS,
    QUICK_INDEX_PASS,
} QuickPass;

// The loader's side of a quick load; the loader fills every slot. All are
// called from the main thread only.
typedef struct QuickLoaderOps {
    // The prologue of `pass` over the phase vector the load sequence would
    // build (for the index pass with `attr` as its last word, and the type
    // lower-cased in *type); returns the selected database.
    Backend *(*prologue)(QuickPass pass, char *attr, char **type);
    // Re-opens the input onto standard input (exits 1 when it cannot).
    void (*reopen_input)(void);
    // After each read_ldif_record on the input: ends the run on a failed
    // read or a zero byte.
    void (*check_input_read)(const LdifReader *reader);
    // The next record that is not a lone blank line, counted and shown on
    // the meter; null at the end.
    char *(*next_counted_record)(LdifReader *reader, int *count);
    // The progress meter: one step, flushed; a run of steps left in the
    // buffer; the start of a new meter; its divisor.
    void (*meter)(int n);
    void (*meter_run)(int first, int last);
    void (*meter_restart)(void);
    void (*set_meter_total)(int total);
    // The passes' console lines.
    void (*announce_file)(const char *file_name);
    void (*report_duplicate_dn)(const char *dn);
    void (*report_missing_father)(const char *dn);
    void (*report_no_dn)(int entry);
    void (*report_objects)(int count);
    // These two print their lines and end the run (status 1).
    void (*report_open_failure)(Backend *be, const char *name, const char *message);
    void (*report_store_failure)(const char *directory, const char *what, const char *file_name);
    // Writes NEXTID: 0, or -1 with errno telling why.
    int (*write_next_id)(const char *directory, long next);
} QuickLoaderOps;

/* API */
// Runs the entry pass, the DN pass, the driver's scan and the index passes
// of the load in quick mode, on `jobs` worker threads, on the database the
// driver selected. The names of the index files written go into *written.
// Every open file of the database is synced on any way out of the program.
void quick_passes(Backend *be, const QuickLoaderOps *ops, int jobs,
                  std::unordered_set<std::string> *written);
// The list budget in bytes from a DBFORGE_MEMORY text ("64M", "1G", "512K"
// or bytes), or 0 when the text is not a size.
size_t quick_parse_budget(const char *text);
