// A generated directory of a few thousand entries whose keys pass the limits
// of an ID list: a full single block (2046 ids), an indirect list (2047 to
// 4092 ids) and allids (more). The expected record of every checked key is
// computed from the ids the generator gave it.
#include <gtest/gtest.h>

#include <db_185.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/fixture_runner.h"

// Loads one generated directory with the built program and checks the index records in the
// resulting btree files. The ids picked for each value drive both the input text and the expected
// records, so the two sides cannot drift apart. expect_id_list chooses the expected form from the
// length of a list, block lays out the words of one block, and fetch_words reads what was stored.
// The fixed seed makes each run of a build use the same data.
enum {
    ENTRIES = 4300,        // o=x and its children cn=uNNNN,o=x
    MAXIDS = 2046,
    NOID_WORD = -1,
    SEED = 20240601,
};

typedef std::vector<uint32_t> Words;

// The record of a key, as 32-bit words; empty when the key is absent.
static Words fetch_words(DB *db, const std::string &key)
{
    // Keys are stored with their terminating zero byte, hence the extra 1; without it no lookup
    // would match.
    DBT k = {(void *)key.c_str(), key.size() + 1};
    DBT d;
    Words words;
    if (db->get(db, &k, &d, 0) != 0)
        return words;
    words.resize(d.size / 4);
    // The data belongs to the library and may be replaced by its next call, so it is copied out.
    memcpy(words.data(), d.data, words.size() * 4);
    return words;
}

// Capacity of a block that doubles from 1 as ids arrive, capped at MAXIDS: 3 ids give 4, 1025 give
// 2046. A count above MAXIDS would never end the loop.
static uint32_t grown_max(size_t count)
{
    uint32_t max = 1;
    while (max < count)
        max = std::min<uint32_t>(max * 2, MAXIDS);
    return max;
}

// A block is its capacity, the number of ids in use, the ids, then zeros up to the capacity: ids
// 5, 6, 7 give {4, 3, 5, 6, 7, 0}.
static Words block(const std::vector<uint32_t> &ids)
{
    Words w = {grown_max(ids.size()), (uint32_t)ids.size()};
    w.insert(w.end(), ids.begin(), ids.end());
    w.resize(2 + w[0], 0);
    return w;
}

// Checks the records a key must have after its ids were inserted in
// ascending order into a database whose next id is `next`.
static void expect_id_list(DB *db, const std::string &key, std::vector<uint32_t> ids,
                           uint32_t next)
{
    // pick returns ids in random order, but the load meets the entries by rising id. The list must
    // not be empty, as ids[0] is read next.
    std::sort(ids.begin(), ids.end());
    // A continuation block is keyed by a backslash, the key and the block's first id: "=BIG"
    // starting at id 2 gives "\=BIG2".
    std::string low = "\\" + key + std::to_string(ids[0]);
    std::string high = ids.size() > MAXIDS ? "\\" + key + std::to_string(ids[MAXIDS]) : "";
    if (ids.size() <= MAXIDS) {
        EXPECT_EQ(fetch_words(db, key), block(ids)) << key;
    } else if (ids.size() <= 2 * MAXIDS) {
        // The header names the first id of both blocks and ends with NOID_WORD. For 3000 ids the
        // low block is full with 2046, and the high one holds 954 with capacity 1024.
        Words header = {3, 0, ids[0], ids[MAXIDS], (uint32_t)NOID_WORD};
        EXPECT_EQ(fetch_words(db, key), header) << key;
        EXPECT_EQ(fetch_words(db, low),
                  block(std::vector<uint32_t>(ids.begin(), ids.begin() + MAXIDS)))
            << low;
        EXPECT_EQ(fetch_words(db, high),
                  block(std::vector<uint32_t>(ids.begin() + MAXIDS, ids.end())))
            << high;
    } else {
        // Past 4092 ids the key keeps only this two-word record, and both former blocks must be
        // gone.
        EXPECT_EQ(fetch_words(db, key), (Words{0, next})) << key;
        EXPECT_TRUE(fetch_words(db, low).empty()) << low;
        EXPECT_TRUE(fetch_words(db, high).empty()) << high;
    }
}

static long count_records(DB *db)
{
    DBT k;
    DBT d;
    long n = 0;
    for (unsigned flag = R_FIRST; db->seq(db, &k, &d, flag) == 0; flag = R_NEXT)
        n++;
    return n;
}

static DB *open_db(const std::string &path)
{
    DB *db = dbopen(path.c_str(), O_RDONLY, 0, DB_BTREE, nullptr);
    // ASSERT_NE cannot be used in a function that returns a value, so each caller asserts the
    // pointer again, and closes it.
    EXPECT_NE(db, nullptr) << path;
    return db;
}

// Picks `n` distinct ids out of 2 .. ENTRIES.
static std::vector<uint32_t> pick(std::mt19937 &rng, size_t n)
{
    std::vector<uint32_t> ids;
    // Id 1 is left out because it belongs to o=x. With 4299 ids to choose from, n must not exceed
    // that, or resize would add zeros.
    for (uint32_t id = 2; id <= ENTRIES; id++)
        ids.push_back(id);
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(n);
    return ids;
}

TEST(GeneratedLoad, IdListsPassTheirLimits)
{
    std::mt19937 rng(SEED);
    // value -> ids of the entries that hold it, per indexed type
    std::map<std::string, std::map<std::string, std::vector<uint32_t>>> holders;
    // The sizes straddle both limits: 2046 and 2047 around the single block, 4092 and 4093 around
    // the indirect list, with 3000 well inside it.
    holders["l"]["BIG"] = pick(rng, 3000);
    holders["st"]["FULL"] = pick(rng, MAXIDS);
    holders["st"]["OVER"] = pick(rng, MAXIDS + 1);
    holders["sn"]["HUGE"] = pick(rng, 2 * MAXIDS + 1);
    holders["sn"]["EDGE"] = pick(rng, 2 * MAXIDS);
    std::map<uint32_t, std::vector<std::string>> lines;
    for (const auto &type : holders)
        for (const auto &value : type.second)
            for (uint32_t id : value.second) {
                std::string v = value.first;
                // Written in lower case while the expected keys are upper case, so the test also
                // covers the folding of values.
                std::transform(v.begin(), v.end(), v.begin(), ::tolower);
                lines[id].push_back(type.first + ": " + v);
            }

    std::string ldif = "dn: o=x\nobjectclass: top\n\n";
    // Ids follow the order of the input, so the entry written for id 2 must be the second one.
    for (uint32_t id = 2; id <= ENTRIES; id++) {
        char dn[32];
        snprintf(dn, sizeof dn, "cn=u%04u,o=x", id);
        ldif += std::string("dn: ") + dn + "\nobjectclass: person\n";
        std::vector<std::string> &mine = lines[id];
        std::shuffle(mine.begin(), mine.end(), rng);
        for (const std::string &line : mine)
            ldif += line + "\n";
        ldif += "\n";
    }

    LoadRun run;
    run.root = make_temp_dir();
    run.cwd = run.root;
    ASSERT_TRUE(write_file(run.cwd + "/in.ldif", ldif));
    ASSERT_TRUE(write_file(run.cwd + "/rosterd.conf",
                           "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex l,st,sn eq\n"));
    // The load does not create its database directory.
    ASSERT_EQ(mkdir((run.cwd + "/db").c_str(), 0755), 0);
    run_program(&run, {built_program("dbforge"), "-i", "in.ldif", "-f", "rosterd.conf"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("\t 4300 objects in database\n"), std::string::npos);
    EXPECT_EQ(read_file(run.cwd + "/db/NEXTID"), "4301\n");

    const uint32_t next = ENTRIES + 1;
    for (const auto &type : holders) {
        DB *db = open_db(run.cwd + "/db/" + type.first + ".dbb");
        ASSERT_NE(db, nullptr);
        for (const auto &value : type.second)
            expect_id_list(db, "=" + value.first, value.second, next);
        db->close(db);
    }
    std::vector<uint32_t> all;
    for (uint32_t id = 1; id <= ENTRIES; id++)
        all.push_back(id);
    std::vector<uint32_t> children(all.begin() + 1, all.end());

    DB *oc = open_db(run.cwd + "/db/objectclass.dbb");
    ASSERT_NE(oc, nullptr);
    // All 4300 entries have an object class, and 4299 of them are persons; both lists pass 4092
    // and collapse.
    expect_id_list(oc, "*", all, next);
    expect_id_list(oc, "=PERSON", children, next);
    expect_id_list(oc, "=TOP", {1}, next);
    oc->close(oc);

    DB *kids = open_db(run.cwd + "/db/id2children.dbb");
    ASSERT_NE(kids, nullptr);
    expect_id_list(kids, "=0", {1}, next);
    expect_id_list(kids, "=1", children, next);
    // Only the keys "=0" and "=1" may remain, without leftover blocks of the long list.
    EXPECT_EQ(count_records(kids), 2);
    kids->close(kids);

    DB *dns = open_db(run.cwd + "/db/dn2id.dbb");
    ASSERT_NE(dns, nullptr);
    EXPECT_EQ(count_records(dns), ENTRIES);
    EXPECT_EQ(fetch_words(dns, "CN=U2047,O=X"), (Words{2047}));
    dns->close(dns);

    DB *dn = open_db(run.cwd + "/db/dn.dbb");
    ASSERT_NE(dn, nullptr);
    expect_id_list(dn, "*O=X", all, next);
    // a substring piece: every entry whose upper-cased DN holds it
    std::vector<uint32_t> holding;
    for (uint32_t id = 2; id <= ENTRIES; id++) {
        char dn[32];
        snprintf(dn, sizeof dn, "CN=U%04u,O=X", id);
        // 15 names match, such as U0204, U1204 and U2040 to U2049, so this list is a single block
        // of capacity 16.
        if (strstr(dn, "204") != nullptr)
            holding.push_back(id);
    }
    expect_id_list(dn, "*204", holding, next);
    dn->close(dn);
    run_free(&run);
}
