// The counts of a writing, against a read of the file it wrote: the records
// whose key is not a continuation key, and of them the allids lists; and the
// same file whether the writer sorts the tables or is handed their sorts.
#include "quick/write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "quick/group.h"
#include "quick/sort.h"
#include "quick/table.h"
#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/ldbm_test_util.h"
#include "store/nextid.h"

namespace {

typedef struct FileCounts {
    long keys;
    long allids;
} FileCounts;

int count_record(Datum key, Datum data, void *arg)
{
    FileCounts *c = (FileCounts *)arg;
    if (key.size > 0 && ((const char *)key.data)[0] == IDL_CONT_CHAR)
        return 0;
    c->keys++;
    if (data.size >= IDL_HEADER_BYTES && ldbm_id_decode(data.data) == 0)
        c->allids++;
    return 0;
}

void add(QuickGroup *g, const std::string &key, ID id, uint32_t *rank)
{
    quick_group_add(g, key.data(), key.size(), QuickStamp{id, (*rank)++});
}

typedef struct FileImage {
    QuickWriteCounts counts;      // the writer's
    FileCounts file;              // a read's
    std::map<std::string, std::string> records;
} FileImage;

int keep_record(Datum key, Datum data, void *arg)
{
    FileImage *im = (FileImage *)arg;
    im->records[std::string((const char *)key.data, key.size)] =
        std::string((const char *)data.data, data.size);
    return count_record(key, data, &im->file);
}

FileImage write_and_read(Backend *be, const char *name, QuickTable **tables, bool presort)
{
    FileImage im = {{-1, -1}, {0, 0}, {}};
    std::vector<QuickSorted> sorted[2];
    if (presort)
        for (int k = 0; k < 2; k++)
            sorted[k] = quick_table_sorted(tables[k]);
    CachedDb *db = ldbm_cache_open(be, name, LDBM_SUFFIX, O_RDWR | O_CREAT | O_TRUNC);
    EXPECT_NE(db, nullptr);
    if (db == nullptr)
        return im;
    std::string failed;
    EXPECT_EQ(quick_write_parts_counted(tables, presort ? sorted : nullptr, 2, be, db, 5001,
                                        &failed, nullptr, &im.counts),
              0);
    EXPECT_EQ(ldbm_file_walk(db->handle, keep_record, &im), 0);
    ldbm_cache_discard(be, db);
    return im;
}

}  // namespace

TEST(QuickWrite, CountsAsAReadOfTheFileAndTakesSortsMadeAhead) {
    std::string dir = make_temp_dir();
    Backend *be = test_backend(dir);
    // Two parts: lists of one block, of a header and two blocks, allids by
    // size, "=1" made allids by the clash with "=120" (whose second block
    // holds \=12047 when "=1" splits), and a key that reads as a
    // continuation key, which a read of the file does not count either.
    QuickTable *tables[2];
    QuickGroup *groups[2];
    for (int k = 0; k < 2; k++) {
        tables[k] = new QuickTable();
        quick_table_init(tables[k], nullptr);
        groups[k] = new QuickGroup();
    }
    for (ID id = 1; id <= 5000; id++) {
        uint32_t rank[2] = {0, 0};
        add(groups[0], "*", id, &rank[0]);
        add(groups[1], "=e" + std::to_string(id), id, &rank[1]);
        if (id <= 3000)
            add(groups[1], "=split", id, &rank[1]);
        if (id >= 47 && id <= 2093)
            add(groups[0], "=120", id, &rank[0]);
        if (id >= 2047 && id <= 4093)
            add(groups[1], "=1", id, &rank[1]);
        if (id % 1000 == 0)
            add(groups[0], "\\ab", id, &rank[0]);
        if (id % 500 == 0)
            for (int k = 0; k < 2; k++)
                quick_group_flush(groups[k], tables[k]);
    }
    for (int k = 0; k < 2; k++)
        quick_group_flush(groups[k], tables[k]);
    // Written with the sorts made here and by the writer: the same records.
    FileImage plain = write_and_read(be, "plain", tables, false);
    FileImage presorted = write_and_read(be, "presorted", tables, true);
    EXPECT_EQ(presorted.records, plain.records);
    for (const FileImage *im : {&plain, &presorted}) {
        EXPECT_EQ(im->counts.keys, im->file.keys);
        EXPECT_EQ(im->counts.allids, im->file.allids);
    }
    EXPECT_EQ(plain.file.keys, 5000 + 4);     // "=e...", "*", "=split", "=120", "=1"
    EXPECT_EQ(plain.file.allids, 2);          // "*" and "=1"
    for (int k = 0; k < 2; k++) {
        quick_table_free(tables[k]);
        delete tables[k];
        delete groups[k];
    }
    remove_tree(dir);
}
