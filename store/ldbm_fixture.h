// Test fixture of the store tests: an ldbm database in a fresh temporary
// directory, set up through the database's own directives, and a dump of
// one of its files read straight through the btree library.
#pragma once

#include <fcntl.h>
#include <stdlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/backend.h"
#include "store/dbcache.h"
#include "store/ldbm.h"
#include "store/ldbm_config.h"
#include "support/alloc.h"
#include "support/files_test_util.h"
#include "support/strarray.h"

typedef struct TestDb {
    Backend *be;
    std::string dir;
} TestDb;

// A database with the given directive lines (tokens), e.g. {"index", "cn", "eq"}.
inline TestDb test_db_open(const std::vector<std::vector<std::string>> &directives = {})
{
    TestDb db;
    db.dir = make_temp_dir();
    db.be = (Backend *)checked_calloc(1, sizeof(Backend));
    ldbm_backend_init(db.be);
    std::vector<std::vector<std::string>> all = {{"directory", db.dir}};
    all.insert(all.end(), directives.begin(), directives.end());
    for (auto &line : all) {
        std::vector<char *> tokens;
        for (auto &t : line)
            tokens.push_back(t.data());
        ldbm_backend_config(db.be, "test", 1, (int)tokens.size(), tokens.data());
    }
    return db;
}

inline void test_db_close(TestDb *db)
{
    if (db->be->private_data != nullptr)
        ldbm_backend_close(db->be);
    strarray_free(db->be->suffixes);
    free(db->be);
    remove_tree(db->dir);
}

// Every record of a file as key text (without its NUL) -> ids of the
// stored block; an allids record gives {0, count}.
typedef std::map<std::string, std::vector<ID>> IdListDump;

inline IdListDump dump_idl_file(const std::string &path)
{
    IdListDump out;
    DB *file = dbopen(path.c_str(), O_RDONLY, 0, DB_BTREE, nullptr);
    if (file == nullptr)
        return out;
    DBT key, data;
    for (int rc = file->seq(file, &key, &data, R_FIRST); rc == 0;
         rc = file->seq(file, &key, &data, R_NEXT)) {
        std::string k((const char *)key.data, key.size);
        EXPECT_TRUE(!k.empty() && k.back() == '\0') << "key without its NUL";
        if (!k.empty() && k.back() == '\0')
            k.pop_back();
        std::vector<ID> ids;
        std::vector<ID> words(data.size / 4);
        memcpy(words.data(), data.data, words.size() * 4);
        if (data.size >= 8) {
            ID max = words[0], count = words[1];
            if (max == 0)
                ids = {0, count};
            for (ID i = 0; max != 0 && i < count && 8 + 4 * (i + 1) <= data.size; i++)
                ids.push_back(words[2 + i]);
        }
        out[k] = ids;
    }
    file->close(file);
    return out;
}
