// Entry point of dbforge: banner, trace file, options, input check, the
// load, closing lines.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader/driver.h"
#include "loader/phase.h"
#include "loader/sequence.h"
#include "support/alloc.h"
#include "support/trace.h"

#define BANNER_EDGE "******************************************\n"
#define BANNER_SPACE "*                                        *\n"
#define BANNER_TITLE "*          Create LDBM Database          *\n"

// Standard input is re-opened onto the input file: every pass reads it there.
static void check_input(const char *path) {
    reopen_input_or_exit(path);
}

int main(int argc, char **argv) {
    alloc_failure_exit_install();
    trace_enabled = 1;
    fputs(BANNER_EDGE BANNER_SPACE BANNER_TITLE BANNER_SPACE BANNER_EDGE, stdout);
    fflush(stdout);
    trace_init(TRACE_FILE);
    driver_scan_options(argc, argv);
    check_input(input_path);
    load_sequence();
    trace_message("fin du programme dbforge");
    fputs("\n<<<< LDBM Database ended successfully >>>>\n", stdout);
    fputs("\n" BANNER_EDGE, stdout);
    return 0;
}
