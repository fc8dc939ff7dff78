// stats and keys: cursor walks over the database files, counting records
// and describing the ID lists of the children store and the index files.
#include "tools/inspect/inspect.h"

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/nextid.h"

// What a walk over one ID-list file found.
typedef struct ListStats {
    // Passed on to idl_fetch, through be, when indirect_size joins the blocks of a list.
    InspectDb *db;
    CachedDb *place;
    // Counts continuation and damaged records too, while keys leaves continuation records out. An
    // indirect list of three blocks adds 4 to records and 1 to keys.
    long records;
    long keys;
    long allids;
    long indirect;
    long damaged;
    // A number of ids, not an id, although it has the type ID. It stays 0 while no list with ids
    // has been met, and print_list_stats then leaves the column out.
    ID longest;
    std::string longest_key;
} ListStats;

// The size is tested first because an empty key has no first byte to compare.
static int is_continuation(Datum key)
{
    return key.size > 0 && ((const char *)key.data)[0] == IDL_CONT_CHAR;
}

// A key as NUL-terminated text; false when it is not one (a damaged key).
static bool key_text(Datum key, std::string *text)
{
    const char *k = (const char *)key.data;
    // The last byte must be zero and no earlier byte may be. Five bytes "=abc" plus zero give the
    // text "=abc"; "a", zero, "b", zero is refused, since used as a C string it would be cut to
    // "a".
    if (key.size == 0 || k[key.size - 1] != '\0' || memchr(k, '\0', key.size - 1) != nullptr)
        return false;
    text->assign(k, key.size - 1);
    return true;
}

// Ids under the key of an indirect header: its continuation blocks joined.
static ID indirect_size(ListStats *s, const std::string &key)
{
    // The + 1 adds the zero byte that belongs to the stored key but was dropped by key_text. A
    // list that cannot be fetched counts as 0 ids.
    IdList *list = idl_fetch(s->db->be, s->place, key.c_str(), (int)key.size() + 1);
    ID n = list != nullptr ? list->count : 0;
    idl_release(list);
    return n;
}

// Callback of inspect_walk for files that hold ID lists; arg is the ListStats of the file. It
// returns 0 for damaged records as well and leaves their number in damaged, from which
// stats_of_file sets the status.
static int count_list(Datum key, Datum data, void *arg)
{
    ListStats *s = (ListStats *)arg;
    s->records++;
    if (is_continuation(key))
        return 0;
    s->keys++;
    std::string text;
    ListShape shape = inspect_list_shape(data.data, data.size);
    ID size = 0;
    // Tested before the form of the list, so a record with both a bad key and a bad list counts as
    // one damaged record. The text is also needed below for the fetch and for longest_key.
    if (!key_text(key, &text)) {
        s->damaged++;
        return 0;
    }
    switch (shape.form) {
    case LIST_PLAIN: size = shape.count; break;
    // Returns before the comparison below: such a list stores no ids of its own, so it does not
    // compete for the longest.
    case LIST_ALLIDS: s->allids++; return 0;
    case LIST_INDIRECT:
        s->indirect++;
        // For this form shape.count is the number of blocks, so the ids have to be counted through
        // a fetch of the joined list.
        size = indirect_size(s, text);
        break;
    default: s->damaged++; return 0;
    }
    // Strictly greater, so of several lists of equal length the one met first is kept.
    if (size > s->longest) {
        s->longest = size;
        s->longest_key = text;
    }
    return 0;
}

// Callback for id2entry and dn2id, whose data are not ID lists and must not go through count_list.
static int count_record(Datum, Datum, void *arg)
{
    ((ListStats *)arg)->records++;
    return 0;
}

// Gives -1 when stat fails, which inspect_stats takes as a missing NEXTID.
static long long file_size(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? (long long)st.st_size : -1;
}

// Every ".dbb" name of the directory: the three stores first, then sorted.
static std::vector<std::string> database_files(InspectDb *db)
{
    std::set<std::string> found = inspect_dbb_files(db);
    std::vector<std::string> names(found.begin(), found.end());
    static const char *const stores[] = {ID2ENTRY_NAME LDBM_SUFFIX, DN2ID_NAME LDBM_SUFFIX,
                                         ID2CHILDREN_NAME LDBM_SUFFIX};
    auto rank = [](const std::string &name) {
        for (int i = 0; i < 3; i++)
            if (name == stores[i])
                return i;
        return 3;
    };
    // Names of equal rank must be compared as text here: std::sort is not stable, so the order
    // they had in the set would not surely survive.
    std::sort(names.begin(), names.end(), [&](const std::string &a, const std::string &b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a < b;
    });
    return names;
}

static void print_list_stats(const ListStats &s)
{
    printf(" %8ld %7ld %7ld %8ld", s.records, s.keys, s.allids, s.indirect);
    if (s.longest > 0) {
        printf("  %lu ", (unsigned long)s.longest);
        inspect_put_quoted(stdout, s.longest_key.data(), s.longest_key.size());
    }
    if (s.damaged > 0)
        printf("  (%ld damaged)", s.damaged);
    printf("\n");
}

// Prints one row piece by piece: name and size first, then the counts or the reason why there are
// none. status is set to INSPECT_FAILED or left alone, so a good file cannot hide an earlier bad
// one.
static void stats_of_file(InspectDb *db, const std::string &name, int *status)
{
    char path[PATH_MAX];
    inspect_path(db, name.c_str(), path, sizeof path);
    printf("%-24s %12lld", name.c_str(), file_size(path));
    std::string base = name.substr(0, name.size() - strlen(LDBM_SUFFIX));
    CachedDb *place = nullptr;
    // True when the file was opened here and must be released here. The handles of the three
    // stores belong to db and stay open.
    bool own = false;
    if (name == ID2ENTRY_NAME LDBM_SUFFIX)
        place = db->id2entry;
    else if (name == DN2ID_NAME LDBM_SUFFIX)
        place = db->dn2id;
    else if (name == ID2CHILDREN_NAME LDBM_SUFFIX)
        place = db->id2children;
    else {
        char reason[INSPECT_REASON_BYTES];
        // Runs before ldbm_cache_open, so a file found damaged is reported with its reason and not
        // opened.
        if (inspect_file_sound(db, name.c_str(), reason, sizeof reason) != 0) {
            printf("  damaged: %s\n", reason);
            *status = INSPECT_FAILED;
            return;
        }
        place = ldbm_cache_open(db->be, base.c_str(), LDBM_SUFFIX, O_RDONLY);
        own = true;
    }
    if (place == nullptr) {
        printf("  cannot be read: not a database file, or damaged\n");
        *status = INSPECT_FAILED;
        return;
    }
    // The values follow the field order of ListStats; a new field must be added here and in
    // inspect_keys.
    ListStats s = {db, place, 0, 0, 0, 0, 0, 0, std::string()};
    int lists = place != db->id2entry && place != db->dn2id;
    int rc = inspect_walk(place, lists ? count_list : count_record, &s);
    if (lists)
        print_list_stats(s);
    else
        printf(" %8ld\n", s.records);
    // The row above already shows what was counted before the error, so the message can refer to
    // that number.
    if (rc != 0) {
        printf("%-24s read error: the records after the %ld shown could not be read\n",
               name.c_str(), s.records);
        *status = INSPECT_FAILED;
    }
    if (s.damaged > 0)
        *status = INSPECT_FAILED;
    if (own)
        ldbm_cache_release(db->be, place);
}

int inspect_stats(InspectDb *db)
{
    int status = INSPECT_OK;
    char path[PATH_MAX];
    inspect_path(db, NEXTID_NAME, path, sizeof path);
    ID *ids = nullptr;
    size_t count = 0;
    // A failed read marks the result, but the report goes on with the ids that were obtained.
    if (inspect_entry_ids(db, &ids, &count) != 0)
        status = INSPECT_FAILED;
    printf("database %d of \"%s\", directory \"%s\"\n", db->number, db->config,
           db->li->directory);
    printf("entries: %lu", (unsigned long)count);
    if (count > 0)
        printf(" (ids %lu to %lu)", (unsigned long)ids[0], (unsigned long)ids[count - 1]);
    free(ids);
    // Tested before next_id_peek, so that a missing file is named as such and no number is printed
    // for it.
    if (file_size(path) < 0)
        printf(", NEXTID missing\n");
    else
        printf(", next id %lu\n", (unsigned long)next_id_peek(db->be));
    printf("\n%-24s %12s %8s %7s %7s %8s  %s\n", "file", "bytes", "records", "keys", "allids",
           "indirect", "longest list");
    for (const std::string &name : database_files(db))
        stats_of_file(db, name, &status);
    printf("%-24s %12lld\n", NEXTID_NAME, file_size(path));
    return status;
}

// What keys prints: the lists of the keys that begin with a prefix.
typedef struct KeyWalk {
    // Supplies indirect_size with db and place and holds the damaged count; the other counters
    // stay 0 in this walk.
    ListStats stats;
    const char *prefix;
    size_t prefix_length;
} KeyWalk;

static int print_key(Datum key, Datum data, void *arg)
{
    KeyWalk *w = (KeyWalk *)arg;
    // The size test keeps memcmp inside the key. Prefix "=sm" lets "=smith" through but not "=s";
    // an empty prefix lets through all keys but those of continuation records.
    if (is_continuation(key) || key.size < w->prefix_length ||
        memcmp(key.data, w->prefix, w->prefix_length) != 0)
        return 0;
    inspect_put_quoted(stdout, key.data, key.size);
    std::string text;
    ListShape shape = inspect_list_shape(data.data, data.size);
    // Replaces the form found in the data, so the key takes the damaged branch and indirect_size
    // is not called with an empty text.
    if (!key_text(key, &text))
        shape = {LIST_DAMAGED, 0, "its key does not end with its zero byte"};
    switch (shape.form) {
    case LIST_PLAIN: printf("\t%lu id%s\n", (unsigned long)shape.count, shape.count == 1 ? "" : "s"); break;
    case LIST_ALLIDS:
        printf("\tallids (every id below %lu)\n", (unsigned long)shape.count);
        break;
    case LIST_INDIRECT:
        printf("\tindirect, %lu ids in %lu blocks\n",
               (unsigned long)indirect_size(&w->stats, text), (unsigned long)shape.count);
        break;
    default: printf("\tdamaged: %s\n", shape.problem); w->stats.damaged++; break;
    }
    return 0;
}

int inspect_keys(InspectDb *db, const char *type, const char *prefix)
{
    CachedDb *place = nullptr;
    // The children store is already open in db and is not released here; an index file opened by
    // inspect_open_index is.
    int own = strcasecmp(type, ID2CHILDREN_NAME) != 0;
    if (!own) {
        place = db->id2children;
    } else {
        switch (inspect_open_index(db, type, &place)) {
        case INDEX_FILE_OPEN: break;
        case INDEX_FILE_MISSING:
            fprintf(stderr, INSPECT_NAME ": no index file for \"%s\" in \"%s\": no entry has "
                            "that attribute, or it is not indexed\n",
                    type, db->li->directory);
            return INSPECT_FAILED;
        case INDEX_FILE_UNSAFE:
            fprintf(stderr, INSPECT_NAME ": \"%s\" names no index file\n", type);
            return INSPECT_FAILED;
        default:
            fprintf(stderr, INSPECT_NAME ": the index file of \"%s\" cannot be read: not a "
                            "database file, or damaged\n",
                    type);
            return INSPECT_FAILED;
        }
    }
    KeyWalk w = {{db, place, 0, 0, 0, 0, 0, 0, std::string()}, prefix, strlen(prefix)};
    int rc = inspect_walk(place, print_key, &w);
    if (own)
        ldbm_cache_release(db->be, place);
    if (rc != 0) {
        fprintf(stderr, INSPECT_NAME ": read error in the index file of \"%s\"\n", type);
        return INSPECT_FAILED;
    }
    return w.stats.damaged > 0 ? INSPECT_FAILED : INSPECT_OK;
}
