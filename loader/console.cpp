// The passes' console lines. Every text here is part of the program's output
// and must stay byte for byte as it is.
#include "loader/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/backend.h"
#include "loader/driver.h"
#include "store/dbcache.h"
#include "store/nextid.h"
#include "support/fatal.h"
#include "support/trace.h"

// Five backspaces match the width of "%3d %%": three digits, a space and the percent sign, as in "
// 42 %". Changing that format means changing this too.
static const char METER_BACK[] = "\b\b\b\b\b";

void announce_file(const char *file_name)
{
    printf("Create file \"%s\"\n", file_name);
    trace_message("Create file \"%s\"\n", file_name);
}

// Steps back over the meter, prints the warning and draws the meter again. The format is expanded
// twice, for stderr and for the trace, each time with dn as its single argument, so it must hold
// exactly one %s.
void report_over_meter(const char *format, const char *dn)
{
    fputs(METER_BACK, stdout);
    // The backspaces are buffered on stdout while the warning goes to stderr, so without this
    // flush they could reach the terminal after it.
    fflush(stdout);
    fprintf(stderr, format, dn);
    printf("%3d %%", progress_shown);
    trace_error(format, dn);
}

void report_duplicate_dn(const char *dn)
{
    report_over_meter("\tWarning Duplicate Dn : \n\t%s\n\n", dn);
}

void report_missing_father(const char *dn)
{
    report_over_meter("\tWarning father not exist for Dn : \n\t%s\n\n", dn);
}

void report_no_dn(int entry)
{
    fprintf(stderr, "entry %d has no dn\n", entry);
}

void report_objects(int count)
{
    printf("\t %d objects in database\n\n", count);
}

void report_open_failure(Backend *be, const char *name, const char *message)
{
    // Saved before anything else, because the flush and the print below may overwrite errno.
    int err = errno;
    fflush(stdout);
    fprintf(stderr, message, name);
    char path[LDBM_PATH_MAX + 1];
    // A negative result means that no usable path was built, so this message puts the name
    // together from its parts instead of printing path.
    if (ldbm_cache_path(be, name, LDBM_SUFFIX, path) < 0)
        fatal_exit("%s/%s%s: path longer than %d characters",
                   ((LdbmInfo *)be->private_data)->directory, name, LDBM_SUFFIX, LDBM_PATH_MAX);
    // the library may fail without saying why
    fatal_exit("%s: %s", path, err != 0 ? strerror(err) : "the database library could not open it");
}

void report_store_failure(const char *directory, const char *what, const char *file_name)
{
    fatal_exit("%s could not be stored in %s/%s", what, directory, file_name);
}
