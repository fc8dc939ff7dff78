// The ldbm type's row of the type table, its set-up, its section directives
// and its index configuration: a tree of IndexSpec ordered by attribute name
// ignoring case, with an optional "default" entry standing in for undeclared
// types.
#include "store/ldbm_config.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/syntax.h"
#include "store/dbcache.h"
#include "support/alloc.h"
#include "support/avl.h"
#include "support/fatal.h"
#include "support/strarray.h"
#include "support/strhelp.h"
#include "support/trace.h"

// Builds and consults the record behind an ldbm section. ldbm_backend_init fills an LdbmInfo with
// defaults and built-in indexes and hangs it on be->private_data, ldbm_backend_config then
// overwrites fields or adds indexes one directive at a time, and ldbm_backend_release frees it.
// Built-in and configured indexes take the same path through ldbm_index_config into the
// index_config tree, where a repeated name is either merged or refused. ldbm_index_lookup reads
// that tree, so its answers depend on the directives handled before the call. Init must come
// first: the directive handler treats a null private_data as fatal.
enum {
    INDEX_ALL = INDEX_PRESENCE | INDEX_EQUALITY | INDEX_APPROX | INDEX_SUB,
    INDEX_MERGED = 1,       // indexspec_merge: added to a built-in entry
    INDEX_DUPLICATE = 2,    // indexspec_merge: refused
    // The keyword, the name list and the type list.
    INDEX_LINE_MAX_TOKENS = 3,
};

// Kept in the same tree as the attribute names, so an "index default ..." line is handled like the
// others and a second one is refused as a duplicate.
#define DEFAULT_INDEX_NAME "default"

// The directory operations belong to the server; a load never runs them, so
// their slots stay empty.
static const BackendType ldbm_type = {
    "ldbm", op_noop, op_noop, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, op_noop, ldbm_backend_config, ldbm_backend_init,
    ldbm_backend_close, ldbm_backend_release,
};

void ldbm_type_register(void)
{
    // The table has room for every type there is.
    backend_type_register(&ldbm_type);
}

// The tree is built with this order and searched with indexspec_name_cmp. Both must agree, or a
// lookup walks past entries that exist.
int indexspec_cmp(const void *added, const void *ispec)
{
    return strcasecmp(((const IndexSpec *)added)->name, ((const IndexSpec *)ispec)->name);
}

int indexspec_name_cmp(const void *name, const void *ispec)
{
    return strcasecmp((const char *)name, ((const IndexSpec *)ispec)->name);
}

// A built-in entry keeps its syntax and its INDEX_BUILTIN bit, so further directives for it merge
// as well; for other entries the first definition stands. Both results are nonzero, which tells
// ldbm_index_config that the added entry is still its own to release.
int indexspec_merge(void *existing, void *added)
{
    IndexSpec *old_spec = (IndexSpec *)existing;
    if (old_spec->mask & INDEX_BUILTIN) {
        old_spec->mask |= ((IndexSpec *)added)->mask;
        return INDEX_MERGED;
    }
    return INDEX_DUPLICATE;
}

int indexspec_release(IndexSpec *ispec)
{
    if (ispec == nullptr)
        return 0;
    free(ispec->name);
    free(ispec);
    return 0;
}

void indexspec_release_item(void *ispec)
{
    indexspec_release((IndexSpec *)ispec);
}

// Compares only the length of the prefix, so "presence" and "EQUALITY" are accepted as type words.
static int begins_with(const char *word, const char *prefix)
{
    return strncasecmp(word, prefix, strlen(prefix)) == 0;
}

// The mask of the type words; their warnings are written on every call.
static int index_mask_of(const char *path, int line, StrArray types)
{
    int mask = 0;
    for (char **t = types; t != nullptr && *t != nullptr; t++) {
        if (begins_with(*t, "pres")) {
            mask |= INDEX_PRESENCE;
        } else if (begins_with(*t, "eq")) {
            mask |= INDEX_EQUALITY;
        } else if (begins_with(*t, "approx")) {
            mask |= INDEX_APPROX;
        } else if (begins_with(*t, "sub")) {
            mask |= INDEX_SUB;
        } else if (begins_with(*t, "none")) {
            // "eq,none" is reported and ends as 0. "none" alone gives 0 silently; the entry is
            // still made, and keeps the attribute from falling back to "default".
            if (mask != 0)
                trace_error("%s: line %d: index type \"none\" cannot be combined with other types\n",
                            path, line);
            mask = 0;
        } else {
            trace_error("%s: line %d: unknown index type \"%s\" (ignored)\n", path, line, *t);
            trace_error("valid index types are \"pres\", \"eq\", \"approx\", or \"sub\"\n");
        }
    }
    return mask;
}

// Makes one IndexSpec per name, all with the same types: "cn,sn" with "eq" gives two entries. With
// no type word the mask is INDEX_ALL. Words after the second are not read.
void ldbm_index_config(LdbmInfo *li, const char *path, int line, int count,
                       char **words, int builtin)
{
    StrArray names = strarray_split(words[0], ",");
    StrArray types = count >= 2 ? strarray_split(words[1], ",") : nullptr;

    for (char **name = names; *name != nullptr; name++) {
        IndexSpec *ispec = (IndexSpec *)checked_malloc(sizeof(IndexSpec));
        ispec->name = string_copy(*name);
        // Looked up once, here; ldbm_index_lookup returns this stored value for a declared type.
        ispec->syntax = syntax_of(*name);
        ispec->mask = count == 1 ? INDEX_ALL : index_mask_of(path, line, types);
        if (builtin)
            ispec->mask |= INDEX_BUILTIN;

        int rc = tree_insert(&li->index_config, ispec, indexspec_cmp, indexspec_merge);
        // The tree now owns ispec, so it must not be released here.
        if (rc == 0)
            continue;
        if (rc == INDEX_DUPLICATE)
            trace_error("%s: line %d: duplicate index definition for attr \"%s\" (ignored)\n",
                        path, line, *name);
        indexspec_release(ispec);
    }
    strarray_free(names);
    strarray_free(types);
}

void ldbm_index_lookup(LdbmInfo *li, const char *type, int *mask, int *syntax)
{
    *mask = 0;
    *syntax = 0;
    IndexSpec *ispec = (IndexSpec *)tree_find(li->index_config, type, indexspec_name_cmp);
    int is_default = 0;
    if (ispec == nullptr) {
        ispec = (IndexSpec *)tree_find(li->index_config, DEFAULT_INDEX_NAME, indexspec_name_cmp);
        // The default entry lends only its mask. Its stored syntax belongs to the word "default",
        // so the syntax is looked up afresh for the type asked about.
        is_default = 1;
    }
    if (ispec == nullptr)
        return;
    *mask = ispec->mask;
    *syntax = is_default ? syntax_of(type) : ispec->syntax;
}

int ldbm_backend_init(Backend *be)
{
    // Zeroed memory leaves index_config null, the empty tree that the first insert starts from.
    LdbmInfo *li = (LdbmInfo *)checked_calloc(1, sizeof(LdbmInfo));
    li->next_free_id = NOID;
    li->cache.maximum = LDBM_DEFAULT_CACHESIZE;
    li->dbcachesize = LDBM_DEFAULT_DBCACHESIZE;
    li->mode = LDBM_DEFAULT_MODE;
    li->directory = string_copy(LDBM_DEFAULT_DIRECTORY);

    char dn[] = "dn", sub[] = "sub", eq[] = "eq";
    char *dn_syntax[] = {dn, dn};
    // Has to precede the dn index, because ldbm_index_config looks up the syntax while it builds
    // the entry.
    syntax_directive("ldbm dn initialization", 0, 2, dn_syntax);
    // The split writes into the words, so none of them may be a literal.
    char *dn_index[] = {dn, sub, eq};
    ldbm_index_config(li, "ldbm dn initialization", 0, 3, dn_index, 1);
    char children[] = "id2children";
    char *children_index[] = {children, eq};
    ldbm_index_config(li, "ldbm id2children initialization", 0, 2, children_index, 1);
    char objectclass[] = "objectclass";
    char *pres_eq = string_copy("pres,eq");
    char *objectclass_index[] = {objectclass, pres_eq};
    ldbm_index_config(li, "ldbm objectclass initialization", 0, 2, objectclass_index, 1);
    // Can go at once: the entry holds its own copy of the name, and the type words have been
    // reduced to a mask.
    free(pres_eq);

    mutex_create(&li->next_id_lock, 0);
    mutex_create(&li->cache.lock, 0);
    mutex_create(&li->dbcache_lock, 0);
    event_create(&li->dbcache_event, 0);
    for (CachedDb &place : li->dbcache)
        mutex_create(&place.lock, 0);

    be->private_data = li;
    return 0;
}

void ldbm_backend_release(Backend *be)
{
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    // Null before init and after an earlier release, so a repeated call does nothing.
    if (li == nullptr)
        return;
    free(li->directory);
    if (li->index_config != nullptr)
        tree_free(li->index_config, indexspec_release_item);
    // The locks lie inside the LdbmInfo and are destroyed before its memory is freed.
    for (CachedDb &place : li->dbcache)
        mutex_destroy(&place.lock);
    mutex_destroy(&li->cache.lock);
    mutex_destroy(&li->next_id_lock);
    mutex_destroy(&li->dbcache_lock);
    event_destroy(&li->dbcache_event);
    free(li);
    be->private_data = nullptr;
}

// The branches rely on trace_fatal not returning: after the count check they read tokens[1]
// without another test. An unknown keyword is only a warning.
int ldbm_backend_config(Backend *be, const char *path, int line, int count, char **tokens)
{
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    if (li == nullptr) {
        trace_fatal("%s: line %d: ldbm backend info is null!\n", path, line);
    }
    const char *keyword = tokens[0];
    if (strcasecmp(keyword, "directory") == 0) {
        if (count < 2) {
            trace_fatal("%s: line %d: missing dir in \"directory <dir>\" line\n", path, line);
        }
        // Drops the default or an earlier directive's text, so the last directory line wins.
        free(li->directory);
        li->directory = string_copy(tokens[1]);
    } else if (strcasecmp(keyword, "mode") == 0) {
        if (count < 2) {
            trace_fatal("%s: line %d: missing mode in \"mode <mode>\" line\n", path, line);
        }
        // Base 0 follows C notation: "0640" is octal and gives 416, while "640" is decimal 640.
        li->mode = (int)strtol(tokens[1], nullptr, 0);
    } else if (strcasecmp(keyword, "index") == 0) {
        if (count < 2) {
            trace_fatal("%s: line %d: missing attr in \"index <attr> [pres,eq,approx,sub]\" line\n",
                        path, line);
        }
        if (count > INDEX_LINE_MAX_TOKENS)
            trace_error("%s: line %d: extra junk after \"index <attr> [pres,eq,approx,sub]\" line (ignored)\n",
                        path, line);
        // Leaves out the keyword: "index cn eq" has count 3 and passes on 2 words, "index cn"
        // passes 1 and so gets all index types. With builtin 0, repeating an attribute that is not
        // built in is refused.
        ldbm_index_config(li, path, line, count - 1, tokens + 1, 0);
    } else if (strcasecmp(keyword, "cachesize") == 0) {
        if (count < 2) {
            trace_fatal("%s: line %d: missing size in \"cachesize <size>\" line\n", path, line);
        }
        li->cache.maximum = atoi(tokens[1]);
    } else if (strcasecmp(keyword, "dbcachesize") == 0) {
        if (count < 2) {
            trace_fatal("%s: line %d: missing size in \"dbcachesize <size>\" line\n", path, line);
        }
        li->dbcachesize = atoi(tokens[1]);
    } else {
        trace_error("%s: line %d: unknown directive \"%s\" in ldbm database definition (ignored)\n",
                    path, line, keyword);
    }
    return 0;
}
