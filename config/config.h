// Configuration file reader: logical lines (comments, continuation lines,
// include files), the tokenizer, the dispatch of every directive, and the
// process-wide settings the global directives fill.
#pragma once

#include <cstdio>

#include "config/backend.h"

struct AccessRule;
struct ObjectClass;

// Where one reading of the configuration began: what it appends comes
// after these (the database definitions, the object classes and the
// global access rules; the attribute syntaxes, which a reading of the same
// file does not add again, and the global settings stay).
typedef struct ConfigReading {
    int backends;                   // backend_count before it
    struct ObjectClass *classes;    // last object class before it, or null
    struct AccessRule *rules;       // last global access rule before it, or null
} ConfigReading;

enum {
    CONFIG_MAX_TOKENS = 100,        // tokens of one logical line
    CONFIG_READ_SIZE = 512,         // read-ahead buffer; pieces of 511 bytes
    CONFIG_LINE_STEP = 512,         // growth step of the logical-line buffer
    CONFIG_MAX_INCLUDE_DEPTH = 64,  // files open at once through includes
};

// Reader state of one file; an include file gets its own.
typedef struct ConfigReader {
    int line_number;                // physical lines read; -1 before the first
    int token_count;
    FILE *file;
    char *tokens[CONFIG_MAX_TOKENS + 1];   // null after the last token
} ConfigReader;

// Process-wide settings; texts are heap copies, a replaced one is not freed.
extern int global_size_limit;           // 500
extern int global_time_limit;           // 3600
extern int global_default_access;       // 8 (read)
extern struct AccessRule *global_access_rules;
extern char *srvtab_path;               // ""
extern int log_level;
extern int schema_check;
extern char *default_referral;          // "Referral:\n" + URL
extern char *global_replication_log;
extern int global_lastmod;              // 0 unset, 1 on, -1 off
extern char *attributes_path;
extern char *object_classes_path;
extern int max_sockets;
extern int pool_threads;
extern int port;

/* API */
// Reads the file and acts on every directive; *current is the database
// directives apply to (null for none) and is updated by "database" lines.
// Fatal problems trace their message and exit 1.
void config_read_file(const char *path, Backend **current);
// Notes where the next reading begins.
void config_reading_mark(ConfigReading *mark);
// Frees everything appended since the mark, which must belong to the last
// reading: nothing it made may be in use any more.
void config_reading_release(const ConfigReading *mark);
// Line number -1, read-ahead buffer emptied.
void config_reset_reader(ConfigReader *reader);
// Next logical line (points into a shared buffer), or null at end of file.
char *config_read_line(FILE *file, ConfigReader *reader);
// Splits line in place at spaces and tabs; tokens gets a null after the
// last. More than CONFIG_MAX_TOKENS tokens: message, exit 1.
void config_split_line(char *line, int *count, char **tokens);
// Next token of text (or, with null, of the text given before); quotes
// group, backslashes escape, both are removed. Null when none is left.
char *config_next_token(char *text, const char *separators);
