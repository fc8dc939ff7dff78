// Database definitions: one Backend record per "database" section, kept in a
// process-wide table whose records never move, the database type table that
// fills a record's operation slots, and the suffix / root DN tests. The
// types register their rows, before any configuration is read, from the
// layer that implements them.
#pragma once

#include "support/strarray.h"

struct AccessRule;
typedef struct Backend Backend;

// Operation slots. The directory operations are the server's; a load never
// calls them, so they share one plain signature here.
typedef int (*BackendOp)(Backend *be);
// Directive handler: token 0 is the keyword.
typedef int (*BackendConfigOp)(Backend *be, const char *path, int line,
                               int count, char **tokens);
// Frees what a type's op_init and directives made for a record.
typedef void (*BackendReleaseOp)(Backend *be);

typedef struct Backend {
    StrArray suffixes;              // normalized DNs, owned; null when none
    char *root_dn;                  // normalized
    char *root_password;
    int read_only;
    int size_limit;
    int time_limit;
    struct AccessRule *access_rules;
    int default_access;             // 0: not set
    StrArray replicas;              // host[:port]
    char *replication_log;
    char *update_dn;                // normalized
    int lastmod;                    // 0 unset, 1 on, -1 off
    const char *type_name;          // not owned
    void *private_data;             // LdbmInfo for "ldbm"
    BackendOp op_bind;
    BackendOp op_unbind;
    BackendOp op_search;
    BackendOp op_compare;
    BackendOp op_modify;
    BackendOp op_modrdn;
    BackendOp op_add;
    BackendOp op_delete;
    BackendOp op_abandon;
    BackendConfigOp op_config;
    BackendOp op_init;
    BackendOp op_close;
    int client;                     // stored for the server only
} Backend;

// One row of the database type table.
typedef struct BackendType {
    const char *name;               // compared ignoring ASCII case
    BackendOp op_bind;
    BackendOp op_unbind;
    BackendOp op_search;
    BackendOp op_compare;
    BackendOp op_modify;
    BackendOp op_modrdn;
    BackendOp op_add;
    BackendOp op_delete;
    BackendOp op_abandon;
    BackendConfigOp op_config;
    BackendOp op_init;
    BackendOp op_close;
    // For a record leaving the table whose files were never opened; null
    // when the type keeps nothing of its own.
    BackendReleaseOp op_release;
} BackendType;

enum {
    BACKEND_TABLE_STEP = 20,        // records added each time the table grows
    BACKEND_TYPES_MAX = 8,          // rows of the type table
};

// The table: backend_table[i] points at record i (0-based), each allocated
// on its own so that it never moves. Records leave only through
// backend_truncate, the last ones first.
extern Backend **backend_table;
extern int backend_count;
extern int backend_capacity;

/* API */
// Adds a row to the type table; the row must outlive every record of its
// type. A name already there (ignoring ASCII case) keeps its row. 0, or -1
// when the table is full.
int backend_type_register(const BackendType *type);
// Appends a record of the given type, runs its op_init and returns it; an
// unknown type traces "Unrecognized database type (%s)" and exits 1.
Backend *backend_new(const char *type);
// Takes the records from number first + 1 on (0-based `first`) off the
// table, freeing all they hold (their type's op_release included); their places serve the next records made.
// For definitions nobody uses any more: no file of theirs may be open.
void backend_truncate(int first);
// 1 when dn equals one of be's suffixes ignoring case, else 0.
int backend_has_suffix(Backend *be, const char *dn);
// 1 when dn is given, be has a root DN and both are equal ignoring case.
int backend_is_rootdn(Backend *be, const char *dn);
// Does nothing; the bind, unbind and abandon slots of an ldbm record.
int op_noop(Backend *be);
