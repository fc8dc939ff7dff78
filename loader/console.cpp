// The passes' console lines. Every text here is part of the program's output
// and must stay byte for byte as it is.
#include "loader/console.h"

#include <cstdio>

#include "loader/driver.h"
#include "support/trace.h"

static const char METER_BACK[] = "\b\b\b\b\b";

void announce_file(const char *file_name)
{
    printf("Create file \"%s\"\n", file_name);
    trace_message("Create file \"%s\"\n", file_name);
}

void report_over_meter(const char *format, const char *dn)
{
    fputs(METER_BACK, stdout);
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
