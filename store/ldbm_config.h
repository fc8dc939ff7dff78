// The ldbm database type: its row of the database type table, its set-up
// and directives ("directory", "mode", "index", "cachesize", "dbcachesize")
// and its index configuration: a tree of IndexSpec giving, per attribute
// type, the kinds of index keys kept.
#pragma once

#include "config/backend.h"
#include "store/ldbm.h"

// Defaults of a new LdbmInfo.
enum {
    LDBM_DEFAULT_CACHESIZE = 1000,      // entries in the entry cache
    LDBM_DEFAULT_DBCACHESIZE = 100000,  // bytes of library cache per file
    LDBM_DEFAULT_MODE = 0600,
};
#define LDBM_DEFAULT_DIRECTORY "/usr/tmp"

/* API */
// Adds the "ldbm" row to the database type table; every program calls it
// before it reads a configuration. Calling it again does nothing.
void ldbm_type_register(void);
// op_init of the ldbm type: allocates the LdbmInfo, declares the built-in
// attribute and indexes, creates the locks. Always 0.
int ldbm_backend_init(Backend *be);
// op_release of the ldbm type: undoes ldbm_backend_init and the directives
// of a database whose files were never opened: frees the LdbmInfo and all
// it holds, silently.
void ldbm_backend_release(Backend *be);
// op_config of the ldbm type; token 0 is the keyword. Always 0.
int ldbm_backend_config(Backend *be, const char *path, int line, int count,
                        char **tokens);
// Declares index types: words[0] comma-separated names, words[1] (when
// count >= 2) comma-separated type words. Writes into the words.
void ldbm_index_config(LdbmInfo *li, const char *path, int line, int count,
                       char **words, int builtin);
// Mask and syntax of a type: its own entry, else "default", else 0 and 0.
void ldbm_index_lookup(LdbmInfo *li, const char *type, int *mask,
                       int *syntax);
// First byte of an index key of the type bit: '=', '~', '*', else 0.
static inline char index_type_prefix(int type)
{
    switch (type) {
    case INDEX_EQUALITY: return '=';
    case INDEX_APPROX: return '~';
    case INDEX_SUB: return '*';
    default: return 0;
    }
}
// Frees an IndexSpec and its name; null accepted. Returns 0.
int indexspec_release(IndexSpec *ispec);
// indexspec_release as a TreeRelease, for tree_free of index_config.
void indexspec_release_item(void *ispec);
// Tree callbacks (TreeCompare): strcasecmp of the names. indexspec_cmp
// takes two IndexSpec, indexspec_name_cmp a name and an IndexSpec.
int indexspec_cmp(const void *added, const void *ispec);
int indexspec_name_cmp(const void *name, const void *ispec);
// TreeDuplicate: merges into a built-in entry (1), else refuses (2).
int indexspec_merge(void *existing, void *added);
