// Driver state and command line: the option scanner shared by the driver and
// every pass, the paths and numbers given on the command line, the usage
// text and the percentage progress meter. (debug_level is in trace.h.)
#pragma once

#include <limits.h>

#define DEFAULT_CONFIG_PATH "/usr/local/etc/rosterd.conf"
#define TRACE_FILE "dbforge.trc"
// Options of the driver's command line; a letter followed by ':' takes an
// argument. Kept as one constant so that options can be added in one place.
#define DRIVER_OPTIONS "d:e:f:i:j:n:qr"
#define DRIVER_USAGE                                                        \
    "usage: %s -i inputfile [-d debuglevel] [-f configfile] [-j #jobs] "    \
    "[-n databasenumber] [-e etcdir]\n"

enum {
    DATABASE_NUMBER_NONE = INT_MIN,  // no -n given
    MAX_DEFAULT_JOBS = 8,            // without -j: one thread per processor, at most this
};

extern const char *program_name;  // argument 0 of the command line
extern char *config_path;         // -f; DEFAULT_CONFIG_PATH until then
extern char *input_path;          // -i; null until given
extern char *etc_directory;       // -e; accepted, unused
extern int job_count;             // -j, else default_job_count(); threads of quick mode
extern int quick_mode;            // -q; 0 unless given
extern int database_number;       // -n, counted from 1; DATABASE_NUMBER_NONE
extern int progress_total;        // divisor of the progress meter
extern int progress_shown;        // last percentage printed

// Option scanner state; set option_index back to 1 before another vector.
extern int option_index;
extern char *option_argument;  // null when the option returned takes none
extern int option_letter;

/* API */
// Next option letter of words (an unknown or argument-less one included, with
// option_argument null), or -1 when the options end.
int scan_option(int count, char *const *words, const char *options);
// Decimal value of an option argument: optional sign and leading digits,
// 0 without digits, saturated to INT_MIN + 1 .. INT_MAX.
int option_number(const char *text);
// Prints the meter for n records done (0: 0 %, -1: 100 %).
void show_progress(int n);
// The bytes of show_progress(n) for n = first .. last (or of the one call
// show_progress(-1) when first is -1), left in the stdout buffer unflushed:
// callers flush before they write to standard error.
void show_progress_run(int first, int last);
// The path of the last -i of argv, or null; scans without a trace note, an
// exit or a change of the driver state, and leaves the scanner ready for
// driver_scan_options.
const char *driver_peek_input(int argc, char **argv);
// Threads of quick mode without -j: the processors online, 1 to MAX_DEFAULT_JOBS.
int default_job_count(void);
// Sets the configuration path and the job count to their defaults and scans
// the driver's options into the state above; usage text and exit 1 on an
// unknown letter, a missing argument or a missing -i.
void driver_scan_options(int argc, char **argv);
// Writes DRIVER_USAGE with program_name to standard error, then the reason
// line with `reason`, and exits 1.
[[noreturn]] void driver_usage(const char *reason);
