// Entry point of dbforge: banner, trace file, options, input check, the
// load, closing lines.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "loader/driver.h"
#include "loader/input.h"
#include "loader/modern_input.h"
#include "loader/phase.h"
#include "loader/sequence.h"
#include "store/ldbm_config.h"
#include "support/alloc.h"
#include "support/std_descriptors.h"
#include "support/trace.h"

#define BANNER_EDGE "******************************************\n"
#define BANNER_SPACE "*                                        *\n"
#define BANNER_TITLE "*          Create LDBM Database          *\n"

// Standard input is re-opened onto the input file: every pass reads it there.
// An input that the passes could not read again is refused here, before
// anything is written.
static void check_input(const char *path) {
    input_check(path);
    modern_input_check(path);
}

int main(int argc, char **argv) {
    std_descriptors_open();
    alloc_failure_exit_install();
    ldbm_type_register();
    trace_enabled = 1;
    fputs(BANNER_EDGE BANNER_SPACE BANNER_TITLE BANNER_SPACE BANNER_EDGE, stdout);
    fflush(stdout);
    // Opening the trace file truncates it: an input that is that file would
    // be lost before it is read.
    input_refuse_trace_file(driver_peek_input(argc, argv));
    trace_init(TRACE_FILE);
    driver_scan_options(argc, argv);
    check_input(input_path);
    load_sequence();
    trace_message("fin du programme dbforge");
    fputs("\n<<<< LDBM Database ended successfully >>>>\n", stdout);
    fputs("\n" BANNER_EDGE, stdout);
    return 0;
}
