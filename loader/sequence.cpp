// The load sequence: lock set, configuration, database selection, the entry
// and DN passes, the scan of the input for attribute types with one index
// pass for every indexed type, and the database close. Every pass runs by
// name with its own argument vector, in this process.
#include "loader/sequence.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <strings.h>
#include <unordered_set>
#include <vector>

#include "config/backend.h"
#include "config/config.h"
#include "loader/console.h"
#include "loader/driver.h"
#include "loader/entrypass.h"
#include "loader/phase.h"
#include "quick/quick.h"
#include "store/index_rule.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/avl.h"
#include "support/debug.h"
#include "support/dirlock.h"
#include "support/fatal.h"
#include "support/lock.h"
#include "support/strhelp.h"
#include "support/trace.h"
#include "text/entry.h"
#include "text/ldif.h"

// The driver's paths, kept apart from the ones each prologue sets again,
// and the number K of the selected database.
static char *load_input;
static char *load_config;
static int load_number;

// Types already met by the scan, compared ignoring ASCII case; lives for the
// whole run.
static TreeNode *seen_types;

// Files of the database directory that this load wrote.
static std::unordered_set<std::string> written_files;

static int type_cmp(const void *key, const void *item)
{
    return strcasecmp((const char *)key, (const char *)item);
}

static void run_pass(const char *name, int number, const char *attr)
{
    PhaseVector v;
    phase_vector_build(&v, name, load_input, load_config, number, debug_level, attr);
    run_phase(name, v.words);
}

// A type met for the first time gets its index pass, if it has an index;
// 1 when a pass ran (standard input is then back at the start of the file).
static int consider_type(Backend *be, int number, const char *type)
{
    char *copy = string_copy(type);
    if (tree_insert(&seen_types, copy, type_cmp, tree_dup_refuse) != 0) {
        free(copy);
        return 0;
    }
    int mask = 0;
    int syntax = 0;
    ldbm_index_lookup((LdbmInfo *)be->private_data, copy, &mask, &syntax);
    if (mask == 0)
        return 0;
    const char *reason = index_pass_refusal(copy);
    if (reason != nullptr) {
        fprintf(stderr, "Warning: attribute type \"%s\" %s: not indexed\n", copy, reason);
        trace_error("Warning: attribute type \"%s\" %s: not indexed\n", copy, reason);
        return 0;
    }
    // the pass lower-cases its own copy of the type in place
    char *attr = string_copy(copy);
    run_pass("indexpass", number, attr);
    written_files.insert(std::string(ascii_lower(attr)) + LDBM_SUFFIX);
    free(attr);
    reopen_input_or_exit(load_input);
    return 1;
}

// Reads the input for attribute types. Each index pass sends standard input
// back to the start of the file: the scan finishes the record in hand and
// goes on from the first line, skipping the types already met.
static void scan_types(Backend *be, int number, LdifReader *reader)
{
    char *text;
    while ((text = read_ldif_record(reader)) != nullptr) {
        for_each_ldif_line(text, &reader->line_number, [&](char *type, char *, int) {
            if (ldif_scan_refusal(type) == nullptr && consider_type(be, number, type))
                ldif_reader_restart(reader);
            return 0;
        });
        ldif_reader_clear(reader);
    }
}

// Warns about every ".dbb" file of the directory that this load did not
// write: it may hold keys of another input.
static void warn_stale_files(const std::string &directory)
{
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr)
        return;
    std::vector<std::string> stale;
    struct dirent *d;
    const size_t suffix_length = strlen(LDBM_SUFFIX);
    while ((d = readdir(dir)) != nullptr) {
        std::string name = d->d_name;
        if (name.size() > suffix_length &&
            name.compare(name.size() - suffix_length, suffix_length, LDBM_SUFFIX) == 0 &&
            written_files.count(name) == 0)
            stale.push_back(name);
    }
    closedir(dir);
    std::sort(stale.begin(), stale.end());
    for (const std::string &name : stale)
        fprintf(stderr, "Warning: \"%s/%s\" was not written by this load and may be stale\n",
                directory.c_str(), name.c_str());
}

void close_database(Backend *be)
{
    std::string directory = ((LdbmInfo *)be->private_data)->directory;
    if (be->op_close != nullptr && be->op_close(be) != 0) {
        fatal_exit("the database files in \"%s\" could not all be synced and closed; "
                   "the load is not complete",
                   directory.c_str());
    }
}

// The entry and DN passes, then the scan with its index passes.
static void default_passes(Backend *be, int number)
{
    run_pass("entrypass", number, nullptr);
    run_pass("dnpass", number, nullptr);

    reopen_input_or_exit(load_input);
    LdifReader reader;
    ldif_reader_init(&reader);
    scan_types(be, number, &reader);
    check_input_read(&reader);
    ldif_reader_free(&reader);
}

// The quick passes' prologue: the same phase vector as run_pass builds.
static Backend *quick_prologue(QuickPass pass, char *attr, char **type)
{
    static const char *const names[] = {"entrypass", "dnpass", "indexpass"};
    static const PhaseKind kinds[] = {PHASE_ENTRYPASS, PHASE_DNPASS, PHASE_INDEXPASS};
    PhaseVector v;
    phase_vector_build(&v, names[pass], load_input, load_config, load_number, debug_level, attr);
    return phase_prologue(v.count, v.words, kinds[pass], type);
}

static void quick_reopen_input(void)
{
    reopen_input_or_exit(load_input);
}

static void quick_meter_restart(void)
{
    progress_shown = 0;
}

static void quick_set_meter_total(int total)
{
    progress_total = total;
}

// What the quick passes use of the loader: they print exactly what the
// passes print.
static const QuickLoaderOps quick_loader_ops = {
    .prologue = quick_prologue,
    .reopen_input = quick_reopen_input,
    .check_input_read = check_input_read,
    .next_counted_record = next_counted_record,
    .meter = show_progress,
    .meter_run = show_progress_run,
    .meter_restart = quick_meter_restart,
    .set_meter_total = quick_set_meter_total,
    .announce_file = announce_file,
    .report_duplicate_dn = report_duplicate_dn,
    .report_missing_father = report_missing_father,
    .report_no_dn = report_no_dn,
    .report_objects = report_objects,
    .report_open_failure = report_open_failure,
    .report_store_failure = report_store_failure,
    .write_next_id = write_next_id,
};

void load_sequence(void)
{
    load_input = string_copy(input_path);
    load_config = string_copy(config_path);

    global_locks_create();
    Backend *current = nullptr;
    config_read_file(load_config, &current);
    int number = 0;
    Backend *be = select_database(database_number, nullptr, &number);
    load_number = number;
    // Held until exit, before any file of the directory is made.
    directory_lock_or_exit("dbforge", ((LdbmInfo *)be->private_data)->directory,
                           DIRECTORY_LOCK_EXCLUSIVE);

    written_files.insert(ID2ENTRY_NAME LDBM_SUFFIX);
    written_files.insert(DN2ID_NAME LDBM_SUFFIX);
    written_files.insert(ID2CHILDREN_NAME LDBM_SUFFIX);
    if (quick_mode)
        quick_passes(be, &quick_loader_ops, job_count, &written_files);
    else
        default_passes(be, number);

    std::string directory = ((LdbmInfo *)be->private_data)->directory;
    close_database(be);
    warn_stale_files(directory);
}
