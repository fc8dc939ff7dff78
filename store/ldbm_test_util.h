// Test helpers for the storage engine: a Backend with its LdbmInfo set up as
// the ldbm type's init leaves it, an in-memory stand-in for an open btree
// file with failure injection, and a reader of stored records.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "config/backend.h"
#include "store/ldbm.h"
#include "support/alloc.h"
#include "support/files_test_util.h"
#include "support/lock.h"

static inline Backend *test_backend(const std::string &dir)
{
    Backend *be = (Backend *)checked_calloc(1, sizeof(Backend));
    LdbmInfo *li = (LdbmInfo *)checked_calloc(1, sizeof(LdbmInfo));
    li->next_free_id = NOID;
    li->mode = 0600;
    li->directory = strdup(dir.c_str());
    li->dbcachesize = 100000;
    mutex_create(&li->next_id_lock, 0);
    mutex_create(&li->cache.lock, 0);
    mutex_create(&li->dbcache_lock, 0);
    event_create(&li->dbcache_event, 0);
    for (int i = 0; i < LDBM_CACHE_PLACES; i++)
        mutex_create(&li->dbcache[i].lock, 0);
    be->private_data = li;
    return be;
}

static inline LdbmInfo *test_info(Backend *be)
{
    return (LdbmInfo *)be->private_data;
}

// In-memory btree stand-in. Operations are counted from 1 across put and
// del; the one numbered fail_change fails with -1, and every sync fails
// while fail_sync is set.
typedef struct FakeFile {
    std::map<std::string, std::string> records;
    int changes;
    int fail_change;
    int fail_sync;
    int fail_close;
    int syncs;
} FakeFile;

static inline FakeFile *fake_of(const DB *db)
{
    return (FakeFile *)db->internal;
}

static inline std::string dbt_string(const DBT *d)
{
    return std::string((const char *)d->data, d->size);
}

static inline int fake_get(const DB *db, const DBT *key, DBT *data, u_int)
{
    FakeFile *f = fake_of(db);
    auto it = f->records.find(dbt_string(key));
    if (it == f->records.end())
        return 1;
    data->data = (void *)it->second.data();
    data->size = it->second.size();
    return 0;
}

static inline int fake_put(const DB *db, DBT *key, const DBT *data, u_int flags)
{
    FakeFile *f = fake_of(db);
    if (++f->changes == f->fail_change)
        return -1;
    std::string k = dbt_string(key);
    if ((flags & R_NOOVERWRITE) && f->records.count(k))
        return 1;
    f->records[k] = dbt_string(data);
    return 0;
}

static inline int fake_del(const DB *db, const DBT *key, u_int)
{
    FakeFile *f = fake_of(db);
    if (++f->changes == f->fail_change)
        return -1;
    return f->records.erase(dbt_string(key)) ? 0 : 1;
}

static inline int fake_sync(const DB *db, u_int)
{
    FakeFile *f = fake_of(db);
    f->syncs++;
    return f->fail_sync ? -1 : 0;
}

static inline int fake_close(DB *db)
{
    int rc = fake_of(db)->fail_close ? -1 : 0;
    delete fake_of(db);
    delete db;
    return rc;
}

// A new in-memory file; fake_close (through the handle's close) frees it.
static inline DbHandle fake_open(void)
{
    DB *db = new DB();
    db->type = DB_BTREE;
    db->close = fake_close;
    db->del = fake_del;
    db->get = fake_get;
    db->put = fake_put;
    db->sync = fake_sync;
    db->internal = new FakeFile();
    return db;
}

// A CachedDb place over a fresh in-memory file, with the usual limits.
static inline void fake_place(CachedDb *c)
{
    memset(c, 0, sizeof *c);
    mutex_create(&c->lock, 0);
    c->handle = fake_open();
    c->refcnt = 1;
    c->blksize = LDBM_BLKSIZE;
    c->maxids = LDBM_MAXIDS;
    c->maxindirect = LDBM_MAXINDIRECT;
}

// The library's command-line tools are required (scripts/setup.sh installs
// them): a test asserts their presence with this message.
static const char DB_TOOLS_MISSING[] =
    "db5.3_verify and db5.3_dump are missing: run scripts/setup.sh (package db5.3-util)";
static inline bool db_tools_present(void)
{
    return system("command -v db5.3_verify >/dev/null && command -v db5.3_dump >/dev/null") == 0;
}

static inline bool db_verify(const std::string &path)
{
    std::string cmd = "db5.3_verify -q '" + path + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

static inline std::string unhex(const std::string &line)
{
    std::string out;
    // " 3d3500": a space, then two hex digits per byte.
    for (size_t i = 1; i + 2 <= line.size(); i += 2)
        out += (char)std::stoi(line.substr(i, 2), nullptr, 16);
    return out;
}

// Every key and data of a file as the library's dump shows them; ok is
// false when the dump fails.
static inline std::map<std::string, std::string> db_dump(const std::string &path, bool *ok)
{
    std::map<std::string, std::string> records;
    std::string cmd = "db5.3_dump '" + path + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    *ok = p != nullptr;
    if (p == nullptr)
        return records;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    *ok = pclose(p) == 0;
    std::istringstream in(text);
    std::string line, key;
    bool body = false, have_key = false;
    while (std::getline(in, line)) {
        if (line == "HEADER=END") {
            body = true;
        } else if (line == "DATA=END") {
            body = false;
        } else if (body && !line.empty() && line[0] == ' ') {
            if (!have_key) {
                key = unhex(line);
            } else {
                records[key] = unhex(line);
            }
            have_key = !have_key;
        }
    }
    return records;
}
