// The check of an LDIF file against what a load of it does: the shared
// record of one run, the kinds of problems it reports and the schema part.
// Problems of a record are gathered first and printed in line order when the
// record is done, so that --max stops on whole lines.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct Backend;
struct LdbmInfo;

// Kinds of problems, in the order of the summary.
enum {
    CHECK_DROPPED_LINE,       // the load drops the line
    CHECK_ZERO_BYTE,          // a raw zero byte: the load stops
    CHECK_NO_DN,
    CHECK_DUPLICATE_DN,
    CHECK_PARENT,             // the DN pass's father warning
    CHECK_SUFFIX,             // under none of the database's suffixes
    CHECK_NOT_INDEXED,        // indexed type that gets no index pass
    CHECK_VALUE_CUT,          // a zero byte inside an indexed value
    CHECK_NO_CLASS,
    CHECK_MISSING_ATTRIBUTE,
    CHECK_NOT_ALLOWED,
    CHECK_UNDEFINED_CLASS,
    CHECK_KINDS,
};

// Exit statuses of the check.
enum {
    CHECK_CLEAN = 0,
    CHECK_DROPS = 1,          // some problem loses data, or the file cannot be read
    CHECK_WARNINGS = 2,       // problems, none of which loses data
};

// What the check knows of one attribute type, keyed by its lower-cased name.
typedef struct CheckType {
    int mask;                 // index mask of the type
    int syntax;
    int cut;                  // 1 when a zero byte inside a value cuts its keys
    int is_objectclass;
    int is_dn;                // "dn" in any letter case: the DN, not an attribute
    const std::string *name;  // the lower-cased name it is kept under
} CheckType;

// One problem waiting for the end of its record.
typedef struct CheckNote {
    int line;
    int kind;
    std::string text;
} CheckNote;

// An attribute or object class value of the record in hand.
typedef struct CheckSeen {
    const std::string *name;  // lower-cased type; null for a class value
    const char *spelling;     // as written (points into the record)
    int line;
} CheckSeen;

struct SchemaCombo;

// The whole run. Only the DN set grows with the input; the rest is per
// record or per distinct type and class.
typedef struct CheckRun {
    const char *file;
    Backend *be;
    LdbmInfo *li;
    int schema;               // --schema
    long max_problems;        // --max, 0: no limit
    long problems;
    long counts[CHECK_KINDS];
    int stopped;              // --max reached
    int entries;
    std::vector<CheckNote> notes;                     // of the record in hand
    std::unordered_map<std::string, CheckType> types;
    // schema
    std::vector<CheckSeen> attributes;                // of the record, one per type
    std::vector<CheckSeen> classes;                   // objectclass values of the record
    std::unordered_map<std::string, const struct ObjectClass *> defined;  // first definitions
    int defined_made;
    std::unordered_map<std::string, SchemaCombo *> combos;
    std::unordered_set<std::string> undefined_noted;
    // progress meter on standard error
    int meter;                // standard error is a terminal
    int meter_shown;          // percent on screen, -1: none
    off_t size;               // of the input, 0 when unknown
} CheckRun;

/* API */
// Bytes in double quotes, escaped as inspect_quoted does.
std::string check_quoted(const char *bytes, size_t size);
// Text with its ASCII upper-case letters made lower case, into *out.
void check_lower(const char *text, std::string *out);
// Adds a problem of the record in hand at a physical line.
void check_note(CheckRun *run, int line, int kind, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// The type's record, made on first sight from the index configuration and
// the load's rule (a type indexed but refused is noted at `line` then).
CheckType *check_type(CheckRun *run, const char *type, int line);
// Fills `why` with what makes parse_line refuse the logical line that starts
// in the original record text at `line` (continuations not yet joined).
void check_bad_line(const char *line, std::string *why);
// The schema check of one entry: run->attributes and run->classes hold its
// attribute types and object class values; dn names it in the messages.
void schema_check_entry(CheckRun *run, const char *dn, int first_line);
// Frees the schema's caches.
void schema_free(CheckRun *run);
