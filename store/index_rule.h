// Which attribute types a load indexes: the rule that decides, for a type
// whose index configuration asks for keys, whether the load runs its index
// pass, so that the loader, its quick mode and the reading tools all agree
// on which types end up with an index file.
#pragma once

/* API */
// Why no index file may be made for the type, as a phrase ("is empty",
// "contains a path separator", "is the name of a store of the database"),
// or null: its name would name no attribute, leave the database directory,
// or name one of the three stores, whose open file the open-file cache
// would hand to the index code. (parse_line never gives an empty type, so
// no load meets one; a reading tool may be handed one.)
const char *index_file_refusal(const char *type);
// Why a load gives the indexed type no index pass, as a phrase ("starts
// with a digit", "contains a path separator", ...), or null when it gets its
// pass: the driver's scan passes over the type (ldif_scan_refusal), or no
// index file may be made for it (index_file_refusal).
const char *index_pass_refusal(const char *type);
