// The passes' console lines, kept apart from the passes so that every way of
// running a load prints the very same bytes.
#pragma once

struct Backend;

/* API */
// "Create file \"NAME\"" on standard output and in the trace log.
void announce_file(const char *file_name);
// A DN warning while a meter is shown: back over the meter, the warning on
// standard error, the meter again, the warning in the trace log. `format`
// takes the DN as its one argument.
void report_over_meter(const char *format, const char *dn);
// "Warning Duplicate Dn" through report_over_meter.
void report_duplicate_dn(const char *dn);
// "Warning father not exist for Dn" through report_over_meter.
void report_missing_father(const char *dn);
// "entry %d has no dn" on standard error.
void report_no_dn(int entry);
// The entry pass's closing "%d objects in database" line.
void report_objects(int count);
// A store or index file of the pass that cannot be opened, called right
// after the failed ldbm_cache_open: `message` ("error open ... file", which
// may take the name as its one "%s") on standard error, then the reason line
// with the file's path and the system's reason (or that the path is too
// long); exits 1.
[[noreturn]] void report_open_failure(struct Backend *be, const char *name, const char *message);
// The reason line of a store that failed, after the caller's own message:
// "<what> could not be stored in <directory>/<file_name>"; exits 1.
[[noreturn]] void report_store_failure(const char *directory, const char *what,
                                       const char *file_name);
