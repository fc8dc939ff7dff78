// dbforge-index: selects the database as dbforge does, takes the directory's
// exclusive lock, reads the stored entries once and rebuilds the index files
// of the types asked for (or of every indexed type the entries hold).
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config.h"
#include "loader/driver.h"
#include "loader/phase.h"
#include "quick/index_load.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/index_rule.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/alloc.h"
#include "support/dirlock.h"
#include "support/fatal.h"
#include "support/lock.h"
#include "support/std_descriptors.h"
#include "support/trace.h"
#include "text/entry.h"
#include "text/ldif.h"
#include "tools/filecheck/read_guard.h"
#include "tools/filecheck/structure_check.h"
#include "tools/index/index_tool.h"

static const char USAGE[] =
    "usage: " INDEX_NAME " [-f configfile] [-n databasenumber] [-j #jobs] [--remove-unindexed]\n"
    "                     [TYPE...]\n";

static const char HELP[] =
    "Rebuilds index files of a loaded database from the entries stored in its\n"
    "id2entry.dbb, as a load of those entries with the current configuration\n"
    "writes them.\n"
    "  -f configfile        configuration file (default " DEFAULT_CONFIG_PATH ")\n"
    "  -n databasenumber    the database, counted from 1 (default: the first ldbm one)\n"
    "  -j #jobs             worker threads (default: the processors, at most 8)\n"
    "  --remove-unindexed   remove the index files of types the configuration\n"
    "                       does not index (otherwise they are listed)\n"
    "  TYPE...              the types to rebuild (default: every type the entries\n"
    "                       hold and the configuration indexes)\n"
    "Memory for the lists: " QUICK_MEMORY_VARIABLE " (e.g. 512M), spilled beside the database above it.\n";

static const char RANGE_TEXT[] = "Database number selected via -n is out of range\n";

[[noreturn]] static void usage(void)
{
    fputs(USAGE, stderr);
    exit(1);
}

// The configuration reader ends the program with its message in the trace
// file only: say where to look.
static const char *config_in_progress;

static void config_guard(void)
{
    if (config_in_progress != nullptr)
        fprintf(stderr, INDEX_NAME ": the configuration file \"%s\" could not be read; "
                        "its messages are in " INDEX_TRACE_FILE "\n",
                config_in_progress);
}

typedef struct IndexOptions {
    const char *config;
    int number;
    int jobs;
    int remove_unindexed;
    std::vector<std::string> types;
} IndexOptions;

static int jobs_number(const char *text)
{
    char *end = nullptr;
    errno = 0;
    long n = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < 1 || n > INDEX_JOBS_MAX)
        usage();
    return (int)n;
}

static void scan_options(int argc, char **argv, IndexOptions *o)
{
    o->config = DEFAULT_CONFIG_PATH;
    o->number = DATABASE_NUMBER_NONE;
    o->jobs = default_job_count();
    o->remove_unindexed = 0;
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && strcmp(a, "--") == 0) {
            options = false;
        } else if (options && strcmp(a, "--help") == 0) {
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            exit(0);
        } else if (options && strcmp(a, "--remove-unindexed") == 0) {
            o->remove_unindexed = 1;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            char letter = a[1];
            if (letter != 'f' && letter != 'n' && letter != 'j')
                usage();
            const char *value = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr)
                usage();
            if (letter == 'f')
                o->config = value;
            else if (letter == 'n')
                o->number = option_number(value);
            else
                o->jobs = jobs_number(value);
        } else {
            o->types.push_back(a);
        }
    }
}

static Backend *select_or_exit(const IndexOptions *o, int *number)
{
    global_locks_create();
    config_in_progress = o->config;
    atexit(config_guard);
    Backend *current = nullptr;
    config_read_file(o->config, &current);
    config_in_progress = nullptr;
    return select_database(o->number, RANGE_TEXT, number);
}

// The types of the command line, each checked as a load would treat it.
static void choose_named(Rebuild *r, const std::vector<std::string> &types)
{
    for (const std::string &spelling : types) {
        const char *reason = index_pass_refusal(spelling.c_str());
        if (reason != nullptr)
            fatal_exit("attribute type \"%s\" %s: a load gives it no index file",
                       spelling.c_str(), reason);
        std::string name = spelling;
        ascii_lower(&name[0]);
        int mask = 0, syntax = 0;
        ldbm_index_lookup(r->li, name.c_str(), &mask, &syntax);
        if (mask == 0)
            fatal_exit("attribute type \"%s\" is not indexed by the configuration",
                       spelling.c_str());
        rebuild_choose(r, name, spelling);
    }
}

// The library's check of the whole entry store, on a thread of its own while
// the entries are read: a damaged file ends the run with a message before
// any file is replaced, even when the library would loop on it.
// The thread is detached, so that a fatal exit of the run while it checks
// leaves nothing to join; main waits for `done` before any file is replaced.
typedef struct EntryCheck {
    std::string path;
    std::mutex lock;
    std::condition_variable finished;
    bool done;                // under lock: set by the checking thread
} EntryCheck;

static void check_entries(EntryCheck *c)
{
    char reason[512];
    if (structure_check(c->path.c_str(), reason, sizeof reason) != 0)
        fatal_exit("\"%s\" is damaged: %s; no index file was replaced", c->path.c_str(), reason);
    std::lock_guard<std::mutex> hold(c->lock);
    c->done = true;
    c->finished.notify_all();
}

static void check_entries_wait(EntryCheck *c)
{
    std::unique_lock<std::mutex> hold(c->lock);
    c->finished.wait(hold, [c] { return c->done; });
}

static CachedDb *open_entries(Rebuild *r, int number, EntryCheck **check)
{
    std::string path = std::string(r->li->directory) + "/" ID2ENTRY_NAME LDBM_SUFFIX;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        fatal_exit("\"%s\" is missing: database %d has not been loaded", path.c_str(), number);
    // Never freed: the detached thread may still use it while the program ends.
    *check = new EntryCheck();
    (*check)->path = path;
    (*check)->done = false;
    try {
        std::thread(check_entries, *check).detach();
    } catch (const std::system_error &) {
        check_entries(*check);   // no thread to be had: the check comes first
    }
    read_guard_file(path.c_str());
    errno = 0;
    CachedDb *entries = ldbm_cache_open(r->be, ID2ENTRY_NAME, LDBM_SUFFIX, O_RDONLY);
    if (entries == nullptr)
        fatal_exit("\"%s\" cannot be read: %s", path.c_str(),
                   errno != 0 ? strerror(errno) : "not a database file");
    return entries;
}

// NEXTID as the load left it: the end of the ids and the count of allids lists.
static ID next_id_or_exit(Rebuild *r, CachedDb *entries)
{
    std::string path = std::string(r->li->directory) + "/" NEXTID_NAME;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        fatal_exit("\"%s\" is missing: the load of this database did not end", path.c_str());
    ID next = next_id_peek(r->be);
    if (next == 0 || next == NOID || (long)next > (long)INT32_MAX)
        fatal_exit("\"%s\" does not hold a next id", path.c_str());
    unsigned char key_bytes[LDBM_ID_BYTES];
    ldbm_id_encode(next, key_bytes);
    Datum key = ldbm_datum_of(key_bytes, sizeof key_bytes);
    Datum d = cached_fetch(entries, key);
    if (d.data != nullptr) {
        ldbm_datum_release(nullptr, d);
        fatal_exit("\"%s\" holds %u, but an entry has that id: the database is damaged",
                   path.c_str(), next);
    }
    return next;
}

int main(int argc, char **argv)
{
    std_descriptors_open();
    alloc_failure_exit_install();
    ldbm_type_register();
    fatal_program = INDEX_NAME;
    read_guard_install(INDEX_NAME);
    IndexOptions o;
    scan_options(argc, argv, &o);
    trace_init(INDEX_TRACE_FILE);

    int number = 0;
    Rebuild r = {};
    r.be = select_or_exit(&o, &number);
    r.li = (LdbmInfo *)r.be->private_data;
    // Held until exit, before anything of the directory is read or removed.
    directory_lock_or_exit(INDEX_NAME, r.li->directory, DIRECTORY_LOCK_EXCLUSIVE);
    EntryCheck *check = nullptr;
    CachedDb *entries = open_entries(&r, number, &check);
    r.next = next_id_or_exit(&r, entries);
    // the walk reads through handles of its own
    ldbm_cache_discard(r.be, entries);
    rebuild_remove_leftovers(r.li->directory);

    r.load = quick_index_load_start(r.be, o.jobs);
    r.named = !o.types.empty();
    choose_named(&r, o.types);
    rebuild_gather(&r);
    quick_index_load_stop(r.load);
    check_entries_wait(check);
    rebuild_replace_files(&r);
    rebuild_unindexed_files(&r, o.remove_unindexed);

    std::string directory = r.li->directory;
    if (r.be->op_close != nullptr && r.be->op_close(r.be) != 0)
        fatal_exit("the database files in \"%s\" could not all be closed", directory.c_str());
    if (fflush(stdout) != 0 || ferror(stdout))
        fatal_exit("standard output: %s", strerror(errno));
    return 0;
}
