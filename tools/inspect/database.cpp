// Opening the selected database for inspection: configuration, selection as
// the loader makes it, and the three stores opened read-only through the
// open-file cache; then the small readers the commands share.
#include "tools/inspect/inspect.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "config/config.h"
#include "loader/phase.h"
#include "store/dbcache.h"
#include "store/index_rule.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/nextid.h"
#include "support/dirlock.h"
#include "support/fatal.h"
#include "support/lock.h"
#include "support/quote.h"
#include "support/strhelp.h"
#include "text/entry.h"
#include "tools/filecheck/read_guard.h"
#include "tools/filecheck/structure_check.h"

// Builds the InspectDb that the other functions here work on, in a fixed order: inspect_select
// reads the configuration and picks the database, then inspect_open tests the directory, takes a
// shared lock on it and opens the three stores. A failure on the way to the open stores ends the
// program with a message, while the readers further down report theirs to the caller. The readers
// hand out copies that stay valid after the store's own data is released. inspect_close gives the
// three stores back and then lets the backend close.
static const char RANGE_TEXT[] = "Database number selected via -n is out of range\n";

// The configuration reader ends the program on a fatal problem with its
// message in the trace file only: say where to look.
static const char *config_in_progress;

static void config_guard(void)
{
    // Runs at every exit of the program; the pointer is set only while the configuration is being
    // read, so other exits print nothing here.
    if (config_in_progress != nullptr)
        fprintf(stderr, INSPECT_NAME ": the configuration file \"%s\" could not be read; "
                        "its messages are in " INSPECT_TRACE_FILE "\n",
                config_in_progress);
}

void inspect_path(const InspectDb *db, const char *name, char *buf, size_t size)
{
    // A path that does not fit is cut to size and still terminated.
    snprintf(buf, size, "%s/%s", db->li->directory, name);
}

static int file_exists(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

static CachedDb *open_store(InspectDb *db, const char *name)
{
    char path[PATH_MAX];
    char file[NAME_MAX];
    snprintf(file, sizeof file, "%s%s", name, LDBM_SUFFIX);
    inspect_path(db, file, path, sizeof path);
    if (!file_exists(path)) {
        fprintf(stderr, INSPECT_NAME ": \"%s\" is missing: database %d has not been loaded\n",
                path, db->number);
        exit(INSPECT_FAILED);
    }
    // Cleared so that a refusal without a failed system call is not explained with an old error.
    errno = 0;
    CachedDb *place = ldbm_cache_open(db->be, name, LDBM_SUFFIX, O_RDONLY);
    if (place == nullptr) {
        fprintf(stderr, INSPECT_NAME ": \"%s\" cannot be read: %s (not a database file, or damaged)\n",
                path, errno != 0 ? strerror(errno) : "open failed");
        exit(INSPECT_FAILED);
    }
    char reason[INSPECT_REASON_BYTES];
    // Opening alone does not prove the file sound, so its structure is checked before the caller
    // gets it. The function returns only with a usable store.
    if (structure_check(path, reason, sizeof reason) != 0) {
        fprintf(stderr, INSPECT_NAME ": \"%s\" is damaged: %s\n", path, reason);
        exit(INSPECT_FAILED);
    }
    return place;
}

// Returns 0 when the file is sound, otherwise nonzero with the text in reason. Unlike open_store,
// it takes the file name with its suffix.
int inspect_file_sound(InspectDb *db, const char *name, char *reason, size_t size)
{
    char path[PATH_MAX];
    inspect_path(db, name, path, sizeof path);
    return structure_check(path, reason, size);
}

int inspect_walk(CachedDb *place, LdbmWalkVisit visit, void *arg)
{
    read_guard_file(place->name);
    return ldbm_file_walk(place->handle, visit, arg);
}

void inspect_select(InspectDb *db, const char *config, int number)
{
    // The store pointers stay null until inspect_open sets them; this function alone opens no
    // store.
    memset(db, 0, sizeof *db);
    db->config = config;
    global_locks_create();
    config_in_progress = config;
    // Has to be registered before the reading starts, because the reader may end the program from
    // inside the call below.
    atexit(config_guard);
    fatal_program = INSPECT_NAME;
    Backend *current = nullptr;
    config_read_file(config, &current);
    // Without this reset a later exit for another cause would blame the configuration file.
    config_in_progress = nullptr;

    db->be = select_database(number, RANGE_TEXT, &db->number);
    db->li = (LdbmInfo *)db->be->private_data;
}

void inspect_open(InspectDb *db, const char *config, int number)
{
    inspect_select(db, config, number);
    struct stat st;
    if (stat(db->li->directory, &st) != 0) {
        fprintf(stderr, INSPECT_NAME ": database directory \"%s\" (database %d of \"%s\"): %s\n",
                db->li->directory, db->number, config, strerror(errno));
        exit(INSPECT_FAILED);
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, INSPECT_NAME ": database directory \"%s\" (database %d of \"%s\") "
                        "is not a directory\n",
                db->li->directory, db->number, config);
        exit(INSPECT_FAILED);
    }
    // Every command only reads: readers share the directory, a load excludes them.
    directory_lock_or_exit(INSPECT_NAME, db->li->directory, DIRECTORY_LOCK_SHARED);
    // The lock above is already held, so no load can change a store between its structure check
    // and its use.
    db->id2entry = open_store(db, ID2ENTRY_NAME);
    db->dn2id = open_store(db, DN2ID_NAME);
    db->id2children = open_store(db, ID2CHILDREN_NAME);
}

void inspect_close(InspectDb *db)
{
    // The stores go back to the cache before the backend closes. All three must have been opened,
    // so this pairs with inspect_open and not with inspect_select alone.
    ldbm_cache_release(db->be, db->id2entry);
    ldbm_cache_release(db->be, db->dn2id);
    ldbm_cache_release(db->be, db->id2children);
    if (db->be->op_close != nullptr)
        db->be->op_close(db->be);
}

int inspect_type_unsafe(const char *type)
{
    return index_file_refusal(type) != nullptr;
}

// Never ends the program: the result tells an unsafe type, a missing file and a broken one apart,
// and *place is null unless the result is INDEX_FILE_OPEN. The opened index is not among the
// stores that inspect_close releases.
int inspect_open_index(InspectDb *db, const char *type, CachedDb **place)
{
    *place = nullptr;
    // Tested before the type becomes part of a path.
    if (inspect_type_unsafe(type))
        return INDEX_FILE_UNSAFE;
    std::string name = type;
    // Index files are looked up under the lower-cased type, so the caller may use any letter case.
    ascii_lower(&name[0]);
    char path[PATH_MAX];
    inspect_path(db, (name + LDBM_SUFFIX).c_str(), path, sizeof path);
    if (!file_exists(path))
        return INDEX_FILE_MISSING;
    char reason[INSPECT_REASON_BYTES];
    if (structure_check(path, reason, sizeof reason) != 0)
        return INDEX_FILE_BROKEN;
    *place = ldbm_cache_open(db->be, name.c_str(), LDBM_SUFFIX, O_RDONLY);
    // A file that passes the structure check but still cannot be opened counts as broken.
    return *place != nullptr ? INDEX_FILE_OPEN : INDEX_FILE_BROKEN;
}

static ID word_at(const unsigned char *bytes, size_t i)
{
    return ldbm_id_decode(bytes + LDBM_ID_BYTES * i);
}

// Reads a stored id list as words: max, count, then max slots. The words 4, 2, 3, 9, 0, 0 are a
// plain list of two ids with two free slots. The form starts as damaged, so each early return with
// a problem only has to name it.
ListShape inspect_list_shape(const void *data, size_t size)
{
    ListShape s = {LIST_DAMAGED, 0, nullptr};
    const unsigned char *b = (const unsigned char *)data;
    // Must come first: it ensures that both header words can be read and that the slot count below
    // does not wrap.
    if (size < IDL_HEADER_BYTES || size % LDBM_ID_BYTES != 0) {
        s.problem = "its size is not that of an id list";
        return s;
    }
    ID max = word_at(b, 0);
    ID count = word_at(b, 1);
    size_t slots = size / LDBM_ID_BYTES - 2;
    const unsigned char *ids = b + IDL_HEADER_BYTES;
    if (slots != max) {
        s.problem = "its size does not match its max word";
        return s;
    }
    // With no slots the list stands for all ids, and the count word is passed on as it is.
    if (max == 0) {
        s.form = LIST_ALLIDS;
        s.count = count;
        return s;
    }
    // A zero count with slots present marks an indirect list. Slots of 1, 500 and NOID have max 3
    // and give two blocks; fewer than two slots could not hold a block id and the closing NOID.
    if (count == 0) {
        // header: first ids of the blocks, ascending, then NOID
        if (max < 2 || word_at(ids, max - 1) != NOID) {
            s.problem = "its indirect header does not end with NOID";
            return s;
        }
        // Stops one short of the end, where the closing NOID was already tested.
        for (ID i = 0; i + 1 < max; i++)
            if (word_at(ids, i) == NOID || (i > 0 && word_at(ids, i) <= word_at(ids, i - 1))) {
                s.problem = "its indirect header is not in ascending order";
                return s;
            }
        s.form = LIST_INDIRECT;
        s.count = max - 1;
        return s;
    }
    if (count > max) {
        s.problem = "its count is above its max";
        return s;
    }
    // Each id must be greater than the one before, so duplicates are refused as well; 0 and NOID
    // are not valid ids.
    for (ID i = 0; i < count; i++)
        if (word_at(ids, i) == 0 || word_at(ids, i) == NOID ||
            (i > 0 && word_at(ids, i) <= word_at(ids, i - 1))) {
            s.problem = "its ids are not in ascending order";
            return s;
        }
    for (ID i = count; i < max; i++)
        if (word_at(ids, i) != 0) {
            s.problem = "its unused slots are not zero";
            return s;
        }
    s.form = LIST_PLAIN;
    s.count = count;
    return s;
}

char *inspect_quoted(const void *bytes, size_t size)
{
    // The caller owns the copy and frees it, as inspect_put_quoted does.
    return string_copy(quote_bytes(bytes, size, &QUOTE_INSPECT).c_str());
}

void inspect_put_quoted(FILE *out, const void *bytes, size_t size)
{
    char *q = inspect_quoted(bytes, size);
    fputs(q, out);
    free(q);
}

static int collect_id(Datum key, Datum, void *arg)
{
    // A key of any other length cannot be an id and is passed over.
    if (key.size == LDBM_ID_BYTES)
        ((std::vector<ID> *)arg)->push_back(ldbm_id_decode(key.data));
    return 0;
}

// Gives the ids in ascending order, whatever order the walk meets them in. When the walk fails the
// result is -1, but the ids found so far are still handed over, so the caller has an array to free
// either way. The extra element keeps the allocation above zero bytes for an empty store.
int inspect_entry_ids(InspectDb *db, ID **ids, size_t *count)
{
    std::vector<ID> found;
    int rc = inspect_walk(db->id2entry, collect_id, &found);
    std::sort(found.begin(), found.end());
    *count = found.size();
    *ids = (ID *)checked_malloc(sizeof(ID) * (found.size() + 1));
    std::copy(found.begin(), found.end(), *ids);
    return rc < 0 ? -1 : 0;
}

// Returns a terminated copy that the caller frees, or null when there is no such record. *length
// leaves the terminator out.
char *inspect_record_text(InspectDb *db, ID id, size_t *length)
{
    unsigned char key[LDBM_ID_BYTES];
    ldbm_id_encode(id, key);
    Datum d = cached_fetch(db->id2entry, ldbm_datum_of(key, sizeof key));
    if (d.data == nullptr)
        return nullptr;
    const char *text = (const char *)d.data;
    size_t size = d.size;
    if (size > 0 && text[size - 1] == '\0')
        size--;
    // the id line the store puts in front of the record
    size_t start = 0;
    // For the stored bytes "12", newline, "dn: x", zero, the size first drops to 8, the digits end
    // at 2, the newline moves start to 3 and 5 bytes remain. Digits not followed by a newline
    // belong to the record, and start goes back to 0.
    while (start < size && text[start] >= '0' && text[start] <= '9')
        start++;
    if (start > 0 && start < size && text[start] == '\n')
        start++;
    else
        start = 0;
    *length = size - start;
    char *copy = (char *)checked_malloc(*length + 1);
    memcpy(copy, text + start, *length);
    copy[*length] = '\0';
    // Only after the copy, as text points into this data.
    ldbm_datum_release(db->id2entry->handle, d);
    return copy;
}

// The names keep their suffix and come out sorted. A directory that cannot be opened gives an
// empty set, the same as one without such files.
std::set<std::string> inspect_dbb_files(InspectDb *db)
{
    std::set<std::string> names;
    DIR *dir = opendir(db->li->directory);
    if (dir == nullptr)
        return names;
    const size_t n = strlen(LDBM_SUFFIX);
    for (struct dirent *d; (d = readdir(dir)) != nullptr;) {
        std::string name = d->d_name;
        // The strict comparison leaves out a file whose whole name is the suffix.
        if (name.size() > n && name.compare(name.size() - n, n, LDBM_SUFFIX) == 0)
            names.insert(name);
    }
    closedir(dir);
    return names;
}
