// DN pass. The first sweep maps every entry's upper-cased normalized DN to
// its id in dn2id.dbb and warns about DNs met twice and about entries whose
// parent was not met earlier in the file. The second sweep, with every DN in
// dn2id.dbb, lists each entry under its parent's id in id2children.dbb.
// Records are counted as the entry pass counts them, so the ids agree.
#include "loader/dnpass.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unordered_set>

#include "config/backend.h"
#include "loader/console.h"
#include "loader/driver.h"
#include "loader/phase.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/nextid.h"
#include "support/debug.h"
#include "support/fatal.h"
#include "support/trace.h"
#include "text/dn.h"
#include "text/ldif.h"


static CachedDb *open_truncated(Backend *be, const char *name, const char *message)
{
    CachedDb *db = ldbm_cache_open(be, name, LDBM_SUFFIX, O_RDWR | O_CREAT | O_TRUNC);
    if (db == nullptr)
        report_open_failure(be, name, message);
    return db;
}

// First sweep. The set of the DNs met so far answers the two membership
// tests in constant time.
static void dn_sweep(const char *directory, CachedDb *dn2id, LdifReader *reader)
{
    std::unordered_set<std::string> met;
    int count = 0;
    char *text;
    while ((text = next_counted_record(reader, &count)) != nullptr) {
        char *dn = ldif_record_dn(text, reader->line_number);
        if (dn == nullptr) {
            report_no_dn(count);
            ldif_reader_clear(reader);
            continue;
        }
        dn_normalize_upper(dn);
        if (met.count(dn) != 0)
            report_duplicate_dn(dn);
        if (count > 1) {
            const char *comma = strchr(dn, ',');
            if (comma == nullptr || met.count(comma + 1) == 0)
                report_missing_father(dn);
        }
        met.insert(dn);

        unsigned char id_data[LDBM_ID_BYTES];
        ldbm_id_encode((ID)count, id_data);
        Datum key = ldbm_datum_of(dn, (unsigned int)strlen(dn) + 1);
        Datum data = ldbm_datum_of(id_data, sizeof id_data);
        if (ldbm_store(dn2id->handle, key, data, LDBM_REPLACE) != 0) {
            fprintf(stderr, "id2dn : error on ldbm_store : %s\n", dn);
            report_store_failure(directory, "a DN", DN2ID_NAME LDBM_SUFFIX);
        }
        ldif_reader_clear(reader);
    }
}

// The id2children key of the entry's parent into `key`; 0, or -1 when the
// parent is in no store (the entry then gets no key).
static int parent_key(Backend *be, CachedDb *dn2id, char *dn, char *key)
{
    char *parent = dn_get_parent(be, dn);
    if (parent == nullptr) {
        id2children_key(key, 0);
        return 0;
    }
    dn_normalize_upper(parent);
    Datum data = ldbm_lookup(dn2id->handle,
                             ldbm_datum_of(parent, (unsigned int)strlen(parent) + 1));
    if (data.data != nullptr && data.size >= LDBM_ID_BYTES) {
        id2children_key(key, ldbm_id_decode(data.data));
        ldbm_datum_release(dn2id->handle, data);
        free(parent);
        return 0;
    }
    ldbm_datum_release(dn2id->handle, data);
    dn_normalize(dn);
    if (!backend_has_suffix(be, dn) && (debug_level & DEBUG_PARSE))
        trace_write("no parent \"%s\" of \"%s\"\n", parent, dn);
    free(parent);
    return -1;
}

// Second sweep: every entry's id goes into its parent's children list.
static void children_sweep(Backend *be, CachedDb *dn2id, CachedDb *children,
                           LdifReader *reader)
{
    int count = 0;
    char *text;
    while ((text = next_counted_record(reader, &count)) != nullptr) {
        char *dn = ldif_record_dn(text, LDIF_LINE_UNKNOWN);
        char key[CHILDREN_KEY_MAX];
        if (dn == nullptr)
            report_no_dn(count);
        else if (parent_key(be, dn2id, dn, key) == 0 &&
                 insert_key(be, children, key, (int)strlen(key) + 1, (ID)count) != 0) {
            fprintf(stderr, "error on insert_key (%s)\n", key);
            report_store_failure(((LdbmInfo *)be->private_data)->directory, "a children list",
                                 ID2CHILDREN_NAME LDBM_SUFFIX);
        }
        ldif_reader_clear(reader);
    }
}

void dnpass(int argc, char **argv)
{
    Backend *be = phase_prologue(argc, argv, PHASE_DNPASS, nullptr);
    announce_file(DN2ID_NAME LDBM_SUFFIX);
    CachedDb *dn2id = open_truncated(be, DN2ID_NAME, "error open dn2id file\n");
    progress_shown = 0;

    LdifReader reader;
    ldif_reader_init(&reader);
    dn_sweep(((LdbmInfo *)be->private_data)->directory, dn2id, &reader);

    check_input_read(&reader);
    CachedDb *children = open_truncated(be, ID2CHILDREN_NAME, "error open id2children file\n");
    show_progress(-1);
    announce_file(ID2CHILDREN_NAME LDBM_SUFFIX);
    rewind(stdin);
    progress_shown = 0;
    ldif_reader_clear(&reader);
    ldif_reader_restart(&reader);

    children_sweep(be, dn2id, children, &reader);
    check_input_read(&reader);
    show_progress(-1);
    ldif_reader_free(&reader);
}
