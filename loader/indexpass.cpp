// Index pass: reads the whole input, numbering records as the entry pass
// does, and hands every value of one attribute type with its entry id to the
// index code, which writes the type's keys into "<type>.dbb". The file is
// opened with truncation first, so keys of an earlier load never survive
// into this one.
#include "loader/indexpass.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <strings.h>

#include "config/backend.h"
#include "loader/console.h"
#include "loader/driver.h"
#include "loader/phase.h"
#include "store/dbcache.h"
#include "store/index.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/alloc.h"
#include "text/ldif.h"

// Starts the type's index file empty; the index code then finds it open in
// the open-file cache. A file that cannot be opened so would leave the keys
// of an earlier load, or none, under a successful load: the run ends.
static void truncate_index_file(Backend *be, const char *type)
{
    CachedDb *db = ldbm_cache_open(be, type, LDBM_SUFFIX, O_RDWR | O_CREAT | O_TRUNC);
    if (db == nullptr)
        report_open_failure(be, type, "error open %s.dbb file\n");
    ldbm_cache_release(be, db);
}

// Hands every value of `type` in one record to the index code.
static void index_record(Backend *be, const char *type, char *text, int last_line, ID id)
{
    for_each_ldif_line(text, &last_line, [&](char *line_type, char *value, int length) {
        if (strcasecmp(line_type, type) != 0)
            return 0;
        BerValue bv;
        bv.value_length = (unsigned int)length;
        bv.value_bytes = value;
        BerValue *values[] = {&bv, nullptr};
        if (index_add_values(be, type, values, id) != 0) {
            fprintf(stderr, "error on index_add_values (%s)\n", type);
            report_store_failure(((LdbmInfo *)be->private_data)->directory, "a value",
                                 (std::string(type) + LDBM_SUFFIX).c_str());
        }
        return 0;
    });
}

void indexpass(int argc, char **argv)
{
    char *type = nullptr;
    Backend *be = phase_prologue(argc, argv, PHASE_INDEXPASS, &type);
    int mask = 0;
    int syntax = 0;
    ldbm_index_lookup((LdbmInfo *)be->private_data, type, &mask, &syntax);
    if (mask == 0)
        exit(0);

    announce_file((std::string(type) + LDBM_SUFFIX).c_str());
    truncate_index_file(be, type);
    progress_shown = 0;

    LdifReader reader;
    ldif_reader_init(&reader);
    int count = 0;
    char *text;
    while ((text = next_counted_record(&reader, &count)) != nullptr) {
        index_record(be, type, text, reader.line_number, (ID)count);
        ldif_reader_clear(&reader);
    }
    check_input_read(&reader);
    show_progress(-1);
    ldif_reader_free(&reader);
}
