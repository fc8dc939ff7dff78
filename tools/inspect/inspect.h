// dbforge-inspect: reads a loaded database through the storage engine, as
// the directory server would, to show, search, export and verify it. The
// database files are opened read-only and stay untouched: every store is
// opened here first, so the engine's own opens find it open, and the
// library checks the structure of each file before it is read.
#pragma once

#include <cstddef>
#include <cstdio>
#include <set>
#include <string>

#include "config/backend.h"
#include "store/dbfile.h"
#include "store/ldbm.h"

struct Entry;
struct Filter;
struct IdList;

#define INSPECT_NAME "dbforge-inspect"
#define INSPECT_TRACE_FILE "dbforge-inspect.trc"

enum {
    INSPECT_OK = 0,
    INSPECT_FAILED = 1,          // not found, problems found, or an error
    INSPECT_USAGE = 2,
    INSPECT_REASON_BYTES = 512,  // a damaged file's reason, as the library gives it
};

// Results of inspect_open_index.
enum {
    INDEX_FILE_OPEN = 0,
    INDEX_FILE_MISSING = 1,      // no such file: no entry had the attribute
    INDEX_FILE_BROKEN = 2,       // exists but cannot be read as a btree, or is damaged
    INDEX_FILE_UNSAFE = 3,       // the name would leave the directory or is a store
};

// Forms of an ID-list record as stored.
enum {
    LIST_PLAIN = 0,
    LIST_ALLIDS = 1,
    LIST_INDIRECT = 2,
    LIST_DAMAGED = 3,
};

// The selected database and its three stores, held open for the run.
typedef struct InspectDb {
    Backend *be;
    LdbmInfo *li;
    int number;                  // definition number, from 1
    const char *config;          // configuration path
    CachedDb *id2entry;
    CachedDb *dn2id;
    CachedDb *id2children;
} InspectDb;

// What the bytes of one ID-list record are.
typedef struct ListShape {
    int form;                    // LIST_*
    ID count;                    // plain: ids; allids: stored next id; indirect: blocks
    const char *problem;         // LIST_DAMAGED: why, as a phrase
} ListShape;

/* API */
// Reads the configuration, selects the database (-n, or the first ldbm one)
// and opens its stores read-only; a clear message and exit 1 when it cannot.
void inspect_open(InspectDb *db, const char *config, int number);
// Reads the configuration and selects the database as inspect_open does,
// without opening any file of it.
void inspect_select(InspectDb *db, const char *config, int number);
// Gives the stores back and closes every file.
void inspect_close(InspectDb *db);
// "<directory>/<name>" into buf.
void inspect_path(const InspectDb *db, const char *name, char *buf, size_t size);
// Opens the index file of type read-only (*place to release with
// ldbm_cache_release), once its structure is found sound; INDEX_FILE_* tells
// what happened.
int inspect_open_index(InspectDb *db, const char *type, CachedDb **place);
// The library's structural check of the database file name: 0 sound, -1
// damaged with the reason in reason. Reads of a damaged file may loop
// without end inside the library: every file is checked before it is read.
int inspect_file_sound(InspectDb *db, const char *name, char *reason, size_t size);
// ldbm_file_walk over an open file, which a fault while reading then names.
int inspect_walk(CachedDb *place, LdbmWalkVisit visit, void *arg);
// Every ".dbb" file name of the database directory, sorted; empty when it cannot be read.
std::set<std::string> inspect_dbb_files(InspectDb *db);
// Non-zero when no index file may be made for type (index_file_refusal).
int inspect_type_unsafe(const char *type);
// Describes the stored bytes of an ID-list record.
ListShape inspect_list_shape(const void *data, size_t size);
// Bytes in double quotes, as a new text (free it): one trailing NUL left
// out, quote and backslash escaped, other unprintable bytes as \xHH.
char *inspect_quoted(const void *bytes, size_t size);
// Writes bytes in double quotes, one trailing NUL left out, other
// unprintable bytes as \xHH.
void inspect_put_quoted(FILE *out, const void *bytes, size_t size);
// Ascending ids of every id2entry record (4-byte keys only) into a new array
// (free it); *count gets their number. -1 when the file cannot be walked.
int inspect_entry_ids(InspectDb *db, ID **ids, size_t *count);
// The stored text of an id2entry record without its id line, as a new
// NUL-terminated text (free it), or null when there is no record.
char *inspect_record_text(InspectDb *db, ID id, size_t *length);

// The value of the first line of a record whose type is exactly "dn" (the
// DN the loader stores), or null; text is cut into lines in place.
char *inspect_record_dn(char *text);
// Writes the entry in LDIF, without its id line.
void inspect_print_entry(struct Entry *e);

// Normalized copy (free it) of a substring piece of a filter under syntax.
char *inspect_piece_normalized(const char *piece, int syntax);
// 1 when the entry matches the filter, else 0.
int inspect_filter_test(struct Entry *e, struct Filter *f);
// Candidates of a filter from the index files: a superset of the matching
// ids (allids where a type has no usable index), or null for none.
struct IdList *inspect_candidates(InspectDb *db, struct Filter *f);

// The commands; each returns the exit status.
int inspect_stats(InspectDb *db);
int inspect_keys(InspectDb *db, const char *type, const char *prefix);
int inspect_entry(InspectDb *db, const char *dn);
int inspect_id(InspectDb *db, const char *number);
int inspect_children(InspectDb *db, const char *dn);
int inspect_search(InspectDb *db, const char *filter, int verbose, int scan);
int inspect_export(InspectDb *db);
int inspect_verify(InspectDb *db, const char *ldif);
// Checks an LDIF file against what a load of it into db does (the database
// is selected, not opened): one line per problem on standard output, then a
// summary. 0 when clean, 1 when a load would lose data or the file cannot be
// read, 2 for warnings only. --schema adds the schema check; a max_problems
// above 0 stops after that many problems.
int inspect_check(InspectDb *db, const char *ldif, int schema, long max_problems);
// verify's second half: the files the load of ldif must have written,
// compared record by record. Adds to *problems; -1 when ldif cannot be read.
int inspect_verify_against(InspectDb *db, const char *ldif, long *problems);
// verify's report line, counted in *problems; at most a bounded number of
// lines are shown per file, the rest only counted.
void inspect_problem(long *problems, const char *file, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Ends a file's problem lines with a count of those not shown.
void inspect_problems_flush(void);
