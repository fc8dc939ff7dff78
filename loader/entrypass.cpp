// Entry pass: every record of the input gets its id, in input order from 1,
// and is stored unparsed, behind its id line, in id2entry.dbb. The DN and
// index passes count records the same way, so all files agree on the ids.
// At the end NEXTID receives the next free id; a database without a correct
// NEXTID would make the server hand out ids that exist, so failing to write
// it ends the run.
#include "loader/entrypass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>

#include "config/backend.h"
#include "loader/console.h"
#include "loader/phase.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/nextid.h"
#include "support/fatal.h"
#include "text/ldif.h"

enum { ID_LINE_SIZE = 16 };   // a decimal 32-bit id, "\n" and the NUL

int write_next_id(const char *dir, long next)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/%s", dir, NEXTID_NAME);
    FILE *f = ldbm_text_file_rewrite(path);
    if (f == nullptr)
        return -1;
    int failed = fprintf(f, "%ld\n", next) < 0;
    int saved = errno;
    if (fclose(f) != 0)
        return -1;
    if (failed) {
        errno = saved;
        return -1;
    }
    return 0;
}

int entrypass(int argc, char **argv)
{
    announce_file(ID2ENTRY_NAME LDBM_SUFFIX);
    Backend *be = phase_prologue(argc, argv, PHASE_ENTRYPASS, nullptr);
    LdbmInfo *li = (LdbmInfo *)be->private_data;

    CachedDb *db = ldbm_cache_open(be, ID2ENTRY_NAME, LDBM_SUFFIX,
                                   O_RDWR | O_CREAT | O_TRUNC);
    if (db == nullptr)
        report_open_failure(be, ID2ENTRY_NAME, "error open id2entry file\n");

    LdifReader reader;
    ldif_reader_init(&reader);
    char id_line[ID_LINE_SIZE];
    reader.prefix = id_line;
    int count = 0;
    for (;;) {
        // the id line of the next id goes in front of the record as it is read
        snprintf(id_line, sizeof id_line, "%d\n", count + 1);
        char *text = read_ldif_record(&reader);
        check_input_read(&reader);
        if (text == nullptr)
            break;
        if (!ldif_record_is_blank(&reader)) {
            count++;
            unsigned char id_key[LDBM_ID_BYTES];
            ldbm_id_encode((ID)count, id_key);
            Datum key = ldbm_datum_of(id_key, sizeof id_key);
            Datum data = ldbm_datum_of(text, (unsigned int)strlen(text) + 1);
            if (ldbm_store(db->handle, key, data, LDBM_INSERT) != 0) {
                fprintf(stderr, "error on ldbm_store:\n%s\n", text);
                report_store_failure(li->directory, "an entry", ID2ENTRY_NAME LDBM_SUFFIX);
            }
        }
        ldif_reader_clear(&reader);
    }
    ldif_reader_free(&reader);

    long next = (long)count + 1;
    if (write_next_id(li->directory, next) != 0) {
        int err = errno;
        fprintf(stderr, "%s/%s: %s\n", li->directory, NEXTID_NAME, strerror(err));
        fprintf(stderr, "Could not write next id %ld\n", next);
        fatal_exit("Could not write next id %ld to %s/%s: %s", next, li->directory, NEXTID_NAME,
                   strerror(err));
    }
    report_objects(count);
    return (int)next;
}
