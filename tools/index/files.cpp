// The files of a rebuild: the temporary files and what a killed run left of
// them, the writing of each new file on its type's chain, the replacement of
// the old files once all new ones are complete, and the index files of types
// the configuration no longer indexes.
//
// A new file reaches its final name only by a rename after its sync, so a
// kill at any moment leaves, for each type, the old file or the new complete
// one; the exit handler removes the temporary files of a run that fails, and
// the next run removes those of a run that was killed.
#include "tools/index/index_tool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "quick/sort.h"
#include "quick/write.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/index_rule.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/fatal.h"
#include "support/lock.h"

// Temporary paths of this run for the exit handler: published once by main
// before the first is created, never changed after; the first `temp_renamed`
// of them have their final names or were never made (main, atomic).
static std::atomic<const std::vector<std::string> *> temp_paths;
static std::atomic<size_t> temp_renamed;

static void remove_temp_files(void)
{
    const std::vector<std::string> *paths = temp_paths.load();
    if (paths == nullptr)
        return;
    for (size_t i = temp_renamed.load(); i < paths->size(); i++)
        unlink((*paths)[i].c_str());
}

static bool ends_with(const std::string &name, const char *suffix)
{
    size_t n = strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

static std::vector<std::string> directory_names(const char *directory)
{
    std::vector<std::string> names;
    DIR *dir = opendir(directory);
    if (dir == nullptr)
        return names;
    struct dirent *d;
    while ((d = readdir(dir)) != nullptr)
        names.push_back(d->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

void rebuild_remove_leftovers(const char *directory)
{
    for (const std::string &name : directory_names(directory)) {
        if (!ends_with(name, INDEX_TEMP_SUFFIX))
            continue;
        std::string path = std::string(directory) + "/" + name;
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            fatal_exit("\"%s\", left by an earlier run, cannot be removed: %s", path.c_str(),
                       strerror(errno));
    }
}


// The file's bytes on the disk: the library's sync may leave them to the
// system, and the rename must not reach the disk before them.
static int fsync_path(const char *path, int flags)
{
    int fd = open(path, flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

// The writing of one target: each part but the first is ended and sorted on
// its own chain, then the first part's chain ends and sorts it and writes
// the file (so that the sorts of a big type's parts run side by side).
typedef struct WriteJob {
    Rebuild *r;
    RebuildTarget *t;
    std::vector<QuickSorted> sorted[QUICK_MAX_PARTS];  // part k's, by part k's chain
} WriteJob;

typedef struct PartSort {
    WriteJob *job;
    int part;
} PartSort;

// The end of part k's gathering and the sort of its table (one that never
// spilled: the writing merges the runs of the others).
static void part_sort(WriteJob *job, int k)
{
    QuickPart *p = &job->t->type->part[k];
    quick_part_end(p);
    if (p->table->runs == 0)
        job->sorted[k] = quick_table_sorted(p->table);
}

static void part_sort_job(void *arg)
{
    PartSort *ps = (PartSort *)arg;
    part_sort(ps->job, ps->part);
    delete ps;
}

static void fail(RebuildTarget *t, const char *what, int err)
{
    t->failed = 1;
    t->failure = std::string(what) + ": " + (err != 0 ? strerror(err) : "the database library failed");
}

static void write_file(WriteJob *job)
{
    Rebuild *r = job->r;
    RebuildTarget *t = job->t;
    QuickType *type = t->type;
    errno = 0;
    CachedDb *db = ldbm_cache_open(r->be, type->name.c_str(), INDEX_TEMP_SUFFIX,
                                   O_RDWR | O_CREAT | O_TRUNC);
    if (db == nullptr) {
        fail(t, "cannot be created", errno);
        return;
    }
    std::string failed_key;
    QuickTable *tables[QUICK_MAX_PARTS];
    for (int k = 0; k < type->parts; k++)
        tables[k] = type->part[k].table;
    // The summary's counts come from the writer, as it puts each record.
    QuickWriteCounts counts = {0, 0};
    if (quick_write_parts_counted(tables, job->sorted, (size_t)type->parts, r->be, db, r->next,
                                  &failed_key, r->load->pool, &counts) != 0) {
        fail(t, ("a list (" + failed_key + ") could not be stored").c_str(), errno);
    } else {
        t->keys = counts.keys;
        t->allids = counts.allids;
        mutex_lock(&db->lock);
        int rc = ldbm_file_sync(db->handle);
        mutex_unlock(&db->lock);
        if (rc != 0)
            fail(t, "cannot be synced", errno);
    }
    ldbm_cache_discard(r->be, db);
    if (!t->failed && fsync_path(t->temp_path.c_str(), O_RDONLY | O_NOFOLLOW) != 0)
        fail(t, "cannot be synced", errno);
}

static void write_job(void *arg)
{
    WriteJob *job = (WriteJob *)arg;
    QuickType *type = job->t->type;
    part_sort(job, 0);
    write_file(job);
    for (int k = 0; k < type->parts; k++) {
        quick_table_free(type->part[k].table);
        delete type->part[k].table;
        type->part[k].table = nullptr;
    }
    type->table = nullptr;
    type->group = nullptr;
    delete job;
}

void rebuild_writings_begin(Rebuild *r)
{
    for (const RebuildTarget *t : r->targets) {
        ldbm_file_check_or_exit(t->path.c_str());
        ldbm_file_check_or_exit(t->temp_path.c_str());
        if (t->temp_path.size() > LDBM_PATH_MAX)
            fatal_exit("%s: path longer than %d characters", t->temp_path.c_str(),
                       LDBM_PATH_MAX);
    }
    // Every target's, in the targets' order: the writings come in any order,
    // and the path of a target no entry holds is never made.
    std::vector<std::string> *paths = new std::vector<std::string>();
    for (RebuildTarget *t : r->targets)
        paths->push_back(t->temp_path);
    temp_paths.store(paths);
    atexit(remove_temp_files);
    r->writing = 1;
}

void rebuild_queue_writing(Rebuild *r, RebuildTarget *t)
{
    if (!t->met || t->queued)
        return;
    t->queued = 1;
    QuickType *type = t->type;
    WriteJob *job = new WriteJob();
    job->r = r;
    job->t = t;
    if (type->parts == 1) {
        quick_chain_push(type->part[0].chain, write_job, job);
        return;
    }
    QuickChain *after[QUICK_MAX_PARTS];
    for (int k = 1; k < type->parts; k++) {
        after[k - 1] = type->part[k].chain;
        quick_chain_push(after[k - 1], part_sort_job, new PartSort{job, k});
    }
    quick_chain_push_joined(type->part[0].chain, after, (size_t)type->parts - 1, write_job, job,
                            0);
}

static void sync_directory(const char *directory)
{
    if (fsync_path(directory, O_RDONLY | O_DIRECTORY) != 0)
        fatal_exit("the database directory \"%s\" cannot be synced: %s", directory,
                   strerror(errno));
}

// An old file's blocks and pages are freed when its last name and its last
// descriptor are gone, by whoever lets the last one go: a rename over a big
// file waits for that. Held open across the renames, the old files are let
// go here side by side (while the directory is synced).
static std::vector<std::thread> release_side_by_side(const std::vector<int> &fds)
{
    std::vector<std::thread> closing;
    for (int fd : fds) {
        try {
            closing.emplace_back([fd] { close(fd); });
        } catch (const std::system_error &) {
            close(fd);
        }
    }
    return closing;
}

void rebuild_replace_files(Rebuild *r)
{
    for (RebuildTarget *t : r->targets)
        if (t->met && t->failed)
            fatal_exit("the new \"%s\" %s; no index file was replaced", t->path.c_str(),
                       t->failure.c_str());
    // (never waiting on what may have come in a file's place meanwhile)
    std::vector<int> old_files;
    for (RebuildTarget *t : r->targets) {
        int fd = open(t->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0)
            old_files.push_back(fd);
    }
    size_t renamed = 0;
    for (RebuildTarget *t : r->targets) {
        if (t->met && rename(t->temp_path.c_str(), t->path.c_str()) != 0)
            fatal_exit("\"%s\" cannot be renamed to \"%s\": %s", t->temp_path.c_str(),
                       t->path.c_str(), strerror(errno));
        temp_renamed.store(++renamed);
    }
    // A type no entry holds has no index file after a load.
    for (RebuildTarget *t : r->targets)
        if (!t->met && unlink(t->path.c_str()) == 0)
            printf("Removed \"%s\": no entry holds %s\n", t->path.c_str(),
                   t->type->name.c_str());
    std::vector<std::thread> closing = release_side_by_side(old_files);
    sync_directory(r->li->directory);
    for (std::thread &c : closing)
        c.join();
    for (RebuildTarget *t : r->targets)
        if (t->met)
            printf("\"%s\": %ld keys, %ld allids lists\n", t->path.c_str(), t->keys, t->allids);
}

void rebuild_unindexed_files(Rebuild *r, int remove)
{
    const char *directory = r->li->directory;
    int removed = 0;
    for (const std::string &name : directory_names(directory)) {
        if (!ends_with(name, LDBM_SUFFIX))
            continue;
        std::string type = name.substr(0, name.size() - strlen(LDBM_SUFFIX));
        if (index_file_refusal(type.c_str()) != nullptr)
            continue;   // a store, or no type's file
        int mask = 0, syntax = 0;
        ldbm_index_lookup(r->li, type.c_str(), &mask, &syntax);
        if (mask != 0)
            continue;
        std::string path = std::string(directory) + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!remove) {
            fflush(stdout);
            fprintf(stderr, "Warning: \"%s\": the configuration does not index %s "
                            "(--remove-unindexed removes it)\n", path.c_str(), type.c_str());
            continue;
        }
        if (unlink(path.c_str()) != 0)
            fatal_exit("\"%s\" cannot be removed: %s", path.c_str(), strerror(errno));
        printf("Removed \"%s\": the configuration does not index %s\n", path.c_str(),
               type.c_str());
        removed = 1;
    }
    if (removed)
        sync_directory(directory);
}
