// ID lists: block growth and splits in memory, the stored records that
// insertions leave (checked byte for byte), reads of every form, key clashes,
// damaged records, failures, and random insertion orders against a model.
#include "store/idl.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/ldbm_test_util.h"
#include "support/trace.h"

namespace {

// A record or block is compared as a flat run of 32-bit words, max first, then count, then the
// slots, so {1, 1, 7} is a block with one slot holding id 7.
typedef std::vector<ID> Words;
// Keys are held with their trailing NUL, the way key_of and cont build them; a key without it
// would not match a stored one.
typedef std::map<std::string, std::string> Records;

// Copies the words in memory order, so the result equals a stored record because memory and disk
// share one block layout.
std::string bytes_of(const Words &w)
{
    return std::string((const char *)w.data(), w.size() * sizeof(ID));
}

// The division drops a trailing partial word, so a damaged length does not show here; tests of
// damaged records compare the raw strings instead.
Words words_of(const std::string &s)
{
    Words w(s.size() / sizeof(ID));
    memcpy(w.data(), s.data(), w.size() * sizeof(ID));
    return w;
}

// The record of a plain block {max, count, ids..., zero slots}.
Words block(ID max, const Words &ids)
{
    Words w = {max, (ID)ids.size()};
    w.insert(w.end(), ids.begin(), ids.end());
    // Pads the unused slots with zeros up to 2 + max words: block(4, {10, 20, 30}) gives {4, 3,
    // 10, 20, 30, 0}. The ids must number at most max, or the resize would cut some off.
    w.resize(2 + max, 0);
    return w;
}

// Both ends are included when the step reaches them: range(2, 4092, 2) gives 2046 ids, exactly one
// full block. A from above to gives an empty run.
Words range(ID from, ID to, ID step = 1)
{
    Words w;
    for (ID i = from; i <= to; i += step)
        w.push_back(i);
    return w;
}

std::string key_of(const char *text)
{
    // The + 1 takes the NUL into the string, since key sizes count it.
    return std::string(text, strlen(text) + 1);
}

// Builds the continuation key independently of idl_cont_key, so that a change of the stored key
// format shows up as a failed comparison.
std::string cont(const char *key, ID first)
{
    return key_of(("\\" + std::string(key) + std::to_string(first)).c_str());
}

// Null and an empty list both give no words, so a test that must tell them apart has to check the
// pointer. Do not pass an allids list: its count is the next id, while it has no slots to read.
Words list_words(const IdList *l)
{
    return l == nullptr ? Words{} : Words(l->ids, l->ids + l->count);
}

// Runs each test on a fake file held in memory, whose records can be read, planted or erased
// directly. The backend's next id is 5000, which is why allids records are expected as {0, 5000}.
struct IdlTest : ::testing::Test {
    std::string dir;
    std::string trace;
    Backend *be = nullptr;
    CachedDb db;
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        trace = dir + "/t.trc";
        trace_init(trace.c_str());
        debug_level = 0;
        be = test_backend(dir);
        write_file(dir + "/NEXTID", "5000\n");
        fake_place(&db);
    }
    // The handle and its lock go before the backend, and the directory goes last because the trace
    // and NEXTID files are in it.
    void TearDown() override
    {
        ldbm_file_close(db.handle);
        mutex_destroy(&db.lock);
        ldbm_backend_close(be);
        free(be);
        debug_level = 0;
        remove_tree(dir);
    }
    // A reference to the live map, not a copy: tests damage or erase stored records through it,
    // and must copy it to keep a state for comparison.
    Records &records() { return fake_of(db.handle)->records; }
    int insert(const char *key, ID id)
    {
        return insert_key(be, &db, key, (int)strlen(key) + 1, id);
    }
    // A failed ASSERT here leaves this helper but not the calling test, which goes on with a
    // shorter list.
    void insert_all(const char *key, const Words &ids)
    {
        for (ID id : ids)
            ASSERT_EQ(insert(key, id), 0) << id;
    }
    IdList *fetch(const char *key) { return idl_fetch(be, &db, key, (int)strlen(key) + 1); }
    // For lists with real ids; a test expecting allids calls fetch and looks at the form itself.
    Words fetched(const char *key)
    {
        IdList *l = fetch(key);
        Words w = list_words(l);
        idl_release(l);
        return w;
    }
};

TEST(IdlBlock, GrowthByDoublingAndResults)
{
    IdList *b = idl_create(1);
    std::vector<ID> maxes;
    // Even ids leave gaps, so that 4093 below is a new id for the full block. Each id lands behind
    // the others, so just the first call returns 1.
    for (ID id = 1; id <= 2046; id++) {
        ID before = b->max;
        ASSERT_EQ(idl_add_id(&b, id * 2, LDBM_MAXIDS), id == 1 ? 1 : 0);
        if (b->max != before || id == 1)
            maxes.push_back(b->max);
    }
    // Capacity doubles until 1024, where 2048 would pass the limit and is capped at 2046.
    EXPECT_EQ(maxes, (std::vector<ID>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2046}));
    EXPECT_EQ(idl_add_id(&b, 4093, LDBM_MAXIDS), 3);
    // Membership is tested before fullness: a full block still answers 2 for an id it holds, and 3
    // just for a new one.
    EXPECT_EQ(idl_add_id(&b, 4092, LDBM_MAXIDS), 2);
    idl_release(b);

    // Insertion in the middle keeps the slots behind the ids zero.
    b = idl_create(4);
    idl_add_id(&b, 30, LDBM_MAXIDS);
    idl_add_id(&b, 10, LDBM_MAXIDS);
    EXPECT_EQ(idl_add_id(&b, 20, LDBM_MAXIDS), 0);
    // Reads the whole block from its max word on, two header words and four slots, so stale data
    // behind the third id would be seen.
    EXPECT_EQ(Words(&b->max, &b->max + 6), block(4, {10, 20, 30}));
    EXPECT_EQ(idl_add_id(&b, 5, LDBM_MAXIDS), 1);
    idl_release(b);

    // An allids list covers whatever id is asked for and has no slots, so the call must return
    // before it touches any.
    IdList *all = idl_create(0);
    all->count = 7;
    EXPECT_EQ(idl_add_id(&all, 3, LDBM_MAXIDS), 2);
    idl_release(all);
}

// The three cases put the new id inside, above and below the ids. For 25 the position is 2, giving
// {10, 20} and {25, 30}; at either end the new id gets a block of its own.
TEST(IdlBlock, SplitAt)
{
    struct Case {
        ID id;
        Words lower, upper;
    } cases[] = {
        {25, {10, 20}, {25, 30}},
        {40, {10, 20, 30}, {40}},
        {5, {5}, {10, 20, 30}},
    };
    for (const Case &c : cases) {
        IdList *b = idl_create(3);
        for (ID id : {10, 20, 30})
            idl_add_id(&b, id, 3);
        IdList *lo, *up;
        idl_split_at(b, c.id, &lo, &up);
        // Both halves are allocated without spare slots, so the next id added to either makes it
        // grow first.
        EXPECT_EQ(lo->max, lo->count);
        EXPECT_EQ(up->max, up->count);
        EXPECT_EQ(list_words(lo), c.lower) << c.id;
        EXPECT_EQ(list_words(up), c.upper) << c.id;
        // The split copies; the source block stays unchanged and still belongs to the caller.
        EXPECT_EQ(list_words(b), (Words{10, 20, 30}));
        idl_release(lo);
        idl_release(up);
        idl_release(b);
    }
}

// The threshold example on a real file, checked with the library's tools.
TEST_F(IdlTest, ThresholdsOnARealFile)
{
    CachedDb *f = ldbm_cache_open(be, "cn", ".dbb", O_RDWR | O_CREAT);
    ASSERT_NE(f, nullptr);
    // Reads the stored bytes past the list code. The fetched data is owned here and freed after
    // the copy; an absent record gives no words.
    auto raw = [&](const std::string &k) {
        Datum d = cached_fetch(f, ldbm_datum_of(k.data(), (unsigned)k.size()));
        std::string s = d.data ? std::string((char *)d.data, d.size) : "";
        free(d.data);
        return words_of(s);
    };
    const char *k = "=5";
    ASSERT_EQ(insert_key(be, f, k, 3, 1), 0);
    EXPECT_EQ(raw(key_of(k)), (Words{1, 1, 1}));
    for (ID id = 2; id <= 2046; id++)
        ASSERT_EQ(insert_key(be, f, k, 3, id), 0);
    EXPECT_EQ(raw(key_of(k)), block(2046, range(1, 2046)));
    // Id 2047 is one more than a block holds, so the key record turns into a header: max 3 for two
    // first ids and NOID, with count 0 marking the indirect form.
    ASSERT_EQ(insert_key(be, f, k, 3, 2047), 0);
    EXPECT_EQ(raw(key_of(k)), (Words{3, 0, 1, 2047, NOID}));
    EXPECT_EQ(raw(cont(k, 1)), block(2046, range(1, 2046)));
    EXPECT_EQ(raw(cont(k, 2047)), (Words{1, 1, 2047}));
    EXPECT_EQ(cont(k, 2047), std::string("\\=52047", 8));
    for (ID id = 2048; id <= 4092; id++)
        ASSERT_EQ(insert_key(be, f, k, 3, id), 0);
    EXPECT_EQ(raw(cont(k, 2047)), block(2046, range(2047, 4092)));
    // Both blocks are full at 4092, so 4093 would need a third one and the list becomes allids.
    // 4094 is then covered already and changes nothing.
    ASSERT_EQ(insert_key(be, f, k, 3, 4093), 0);
    ASSERT_EQ(insert_key(be, f, k, 3, 4094), 0);
    EXPECT_EQ(raw(key_of(k)), (Words{0, 5000}));
    // The file must be released and the backend closed before the tools read it. A new backend
    // takes its place because TearDown closes and frees one.
    ldbm_cache_release(be, f);
    ASSERT_EQ(ldbm_backend_close(be), 0);
    free(be);
    be = test_backend(dir);
    ASSERT_TRUE(db_tools_present()) << DB_TOOLS_MISSING;
    EXPECT_TRUE(db_verify(dir + "/cn.dbb"));
    bool ok;
    Records dump = db_dump(dir + "/cn.dbb", &ok);
    ASSERT_TRUE(ok);
    // One record is left in the whole file, which shows that the change to allids also deleted the
    // header's continuation blocks.
    EXPECT_EQ(dump, (Records{{key_of(k), bytes_of({0, 5000})}}));
}

TEST_F(IdlTest, SplitBelowEveryIdThenRekey)
{
    // Ids 100 to 2145 fill one block of 2046. Id 5 lies below them all, so the split gives it a
    // block of its own and keeps the full one whole.
    insert_all("=k", range(100, 2145));
    ASSERT_EQ(insert("=k", 5), 0);
    EXPECT_EQ(records(), (Records{{key_of("=k"), bytes_of({3, 0, 5, 100, NOID})},
                                  {cont("=k", 5), bytes_of({1, 1, 5})},
                                  {cont("=k", 100), bytes_of(block(2046, range(100, 2145)))}}));
    // The first block has room: it takes the new first id under a new key.
    ASSERT_EQ(insert("=k", 3), 0);
    EXPECT_EQ(records(), (Records{{key_of("=k"), bytes_of({3, 0, 3, 100, NOID})},
                                  {cont("=k", 3), bytes_of({2, 2, 3, 5})},
                                  {cont("=k", 100), bytes_of(block(2046, range(100, 2145)))}}));
    // The first id of the next block is never added to the block before.
    Records before = records();
    // Both ids are members, one as a block's first id and one further in; neither insertion may
    // change a stored byte.
    ASSERT_EQ(insert("=k", 100), 0);
    ASSERT_EQ(insert("=k", 5), 0);
    EXPECT_EQ(records(), before);
    Words want = {3, 5};
    Words tail = range(100, 2145);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(fetched("=k"), want);
}

TEST_F(IdlTest, FullBlockPassesTheIdToTheNextBlock)
{
    // Turns on the trace class that writes the message looked for at the end.
    debug_level = 0x100;
    insert_all("=k", range(1, 2046));
    // The gap between 2046 and 5000 is what the test needs: 3000 belongs after the full first
    // block and before the first id of the second, so it becomes the second block's new first id
    // and that block's key changes.
    insert_all("=k", {5000});
    ASSERT_EQ(insert("=k", 3000), 0);
    EXPECT_EQ(records(), (Records{{key_of("=k"), bytes_of({3, 0, 1, 3000, NOID})},
                                  {cont("=k", 1), bytes_of(block(2046, range(1, 2046)))},
                                  {cont("=k", 3000), bytes_of({2, 2, 3000, 5000})}}));
    Records before = records();
    ASSERT_EQ(insert("=k", 3000), 0);
    EXPECT_EQ(records(), before);
    EXPECT_NE(read_file(trace).find("id 3000 already in next block\n"), std::string::npos);
}

TEST_F(IdlTest, IdInsideAFullBlockKeepsTheListAscending)
{
    struct Case {
        int maxindirect;
        Records want;
    } cases[] = {
        {2, {{key_of("=k"), bytes_of({0, 5000})}}},
        {3,
         {{key_of("=k"), bytes_of({4, 0, 2, 3, 5000, NOID})},
          {cont("=k", 2), bytes_of({1, 1, 2})},
          {cont("=k", 3), bytes_of([] {
               Words ids = range(4, 4092, 2);
               ids.insert(ids.begin(), 3);
               return block(2046, ids);
           }())},
          {cont("=k", 5000), bytes_of({1, 1, 5000})}}},
    };
    for (const Case &c : cases) {
        records().clear();
        db.maxindirect = c.maxindirect;
        insert_all("=k", range(2, 4092, 2));
        insert_all("=k", {5000});
        ASSERT_EQ(insert("=k", 3), 0);
        EXPECT_EQ(records(), c.want) << c.maxindirect;
    }
}

TEST_F(IdlTest, SingleBlockBecomesAllidsWithoutIndirection)
{
    // With a limit of one block no header is made: the id that overflows the block turns the list
    // straight into allids.
    db.maxindirect = 1;
    insert_all("=k", range(1, 2047));
    EXPECT_EQ(records(), (Records{{key_of("=k"), bytes_of({0, 5000})}}));
}

// "=1" with first id 2047 and "=120" with first id 47 share a continuation key.
TEST_F(IdlTest, ClashingContinuationKeysMakeAllids)
{
    struct Case {
        const char *first, *second;
        Words first_ids, second_ids;
    } cases[] = {
        {"=1", "=120", range(1, 2047), range(47, 2093)},
        {"=120", "=1", range(47, 2093), range(1, 2047)},
    };
    for (const Case &c : cases) {
        records().clear();
        insert_all(c.first, c.first_ids);
        insert_all(c.second, c.second_ids);
        EXPECT_EQ(cont("=1", 2047), cont("=120", 47));
        EXPECT_EQ(fetched(c.first), c.first_ids);
        IdList *l = fetch(c.second);
        ASSERT_NE(l, nullptr);
        EXPECT_TRUE(idl_is_allids(l));
        idl_release(l);
        // The first list's header and two blocks, plus the allids record; no continuation block of
        // the second list is left behind.
        EXPECT_EQ(records().size(), 4u);
    }
}

// In order: a length that is no whole number of words, four bytes more than max 1 allows, a count
// above max, and a record shorter than the two header words. Insertion must fail and leave the
// bytes as they are rather than start a new list over them.
TEST_F(IdlTest, DamagedRecordsAreRefused)
{
    struct Case {
        std::string bytes;
    } cases[] = {
        {bytes_of({1, 1, 7}).substr(0, 10)},
        {bytes_of({1, 1, 7, 0})},
        {bytes_of({1, 2, 7})},
        {bytes_of({1}).substr(0, 3)},
    };
    for (const Case &c : cases) {
        records()[key_of("=k")] = c.bytes;
        EXPECT_EQ(fetch("=k"), nullptr);
        EXPECT_EQ(insert("=k", 9), -1);
        EXPECT_EQ(records()[key_of("=k")], c.bytes);
    }
    EXPECT_NE(read_file(trace).find("idl: damaged id list record (=k)"), std::string::npos);
}

TEST_F(IdlTest, FetchOfAllidsAndOfABrokenIndirectList)
{
    debug_level = 0x100;
    records()[key_of("=a")] = bytes_of({0, 7});
    IdList *l = fetch("=a");
    EXPECT_EQ(l->max, 0u);
    // The stored 7 is replaced by the current next id, so ids given out since the record was
    // written are covered too. idl_fetch_one below returns the record as stored.
    EXPECT_EQ(l->count, 5000u);
    idl_release(l);
    l = idl_fetch_one(be, &db, "=a", 3);
    EXPECT_EQ(l->count, 7u);
    idl_release(l);

    insert_all("=k", range(1, 2047));
    // With one continuation block gone, reading still returns the ids of the remaining block, but
    // inserting an id that belongs in the missing one must fail.
    records().erase(cont("=k", 2047));
    l = fetch("=k");
    EXPECT_EQ(l->max, 2046u);
    EXPECT_EQ(list_words(l), range(1, 2046));
    idl_release(l);
    EXPECT_EQ(insert("=k", 2048), -1);
    std::string log = read_file(trace);
    EXPECT_NE(log.find("idl_fetch of (\\=k2047) returns NULL\n"), std::string::npos);
    EXPECT_NE(log.find("nonexistent continuation block (\\=k2047)\n"), std::string::npos);
    EXPECT_EQ(fetch("=none"), nullptr);
}

TEST_F(IdlTest, InsertReportsTheFirstFailedStore)
{
    FakeFile *f = fake_of(db.handle);
    // The split: header, lower, upper; the header store fails.
    insert_all("=k", range(1, 2046));
    // Makes the very next change to the file fail, counted from the changes made so far.
    f->fail_change = f->changes + 1;
    EXPECT_EQ(insert("=k", 2047), -1);
    // Passing an id to the next block: the rekey's delete fails.
    records().clear();
    insert_all("=k", range(1, 2047));
    f->fail_change = f->changes + 1;
    EXPECT_NE(insert("=k", 2000 + 2048), 0);
    f->fail_change = 0;
    // A failed sync must reach the caller as well, even though the store itself went through.
    f->fail_sync = 1;
    EXPECT_EQ(insert("=new", 1), -1);
}

TEST_F(IdlTest, EncodingMatchesAscendingInsertions)
{
    // The sizes sit on both sides of each limit: 1024 and 1025 for the last growth step, 2046 and
    // 2047 for a second block, 4092 and 4093 for a third.
    const int sizes[] = {1, 2, 3, 5, 1024, 1025, 2046, 2047, 2048, 3000, 4092, 4093, 5000};
    for (int maxindirect : {1, 2, 3}) {
        for (int n : sizes) {
            records().clear();
            db.maxindirect = maxindirect;
            // Exactly n ids, three apart from 7 on, so that ids and slot positions cannot be
            // mistaken for each other.
            Words ids = range(7, 7 + 3 * (n - 1), 3);
            insert_all("=x", ids);
            // Room for the key record and maxindirect continuation blocks, the most the encoder
            // writes.
            std::vector<IdlRecord> out(maxindirect + 1);
            int count = idl_encode_ascending("=x", ids.data(), n, LDBM_MAXIDS, maxindirect, 5000,
                                             out.data());
            Records encoded;
            // Copies each block with its unused slots, so capacities and zero filling must match
            // those left by single insertions. With 5000 ids and a limit of 3 the last block holds
            // 908 ids in 1024 slots.
            for (int i = 0; i < count; i++)
                encoded[std::string(out[i].key, out[i].size)] =
                    std::string((char *)out[i].block, idl_bytes(out[i].block));
            idl_records_release(out.data(), count);
            EXPECT_EQ(encoded, records()) << n << " ids, maxindirect " << maxindirect;
        }
    }
}

// Every record reachable from the keys, checked against the stored forms.
void check_lists(Records &recs, const std::map<std::string, std::set<ID>> &model,
                 std::set<std::string> &allids, int maxids)
{
    // Collects each key reached from a list; the final size comparison then finds leftover
    // continuation records.
    std::set<std::string> seen;
    for (const auto &[key, ids] : model) {
        std::string k = key_of(key.c_str());
        ASSERT_TRUE(recs.count(k)) << key;
        seen.insert(k);
        Words w = words_of(recs[k]);
        ASSERT_EQ(w.size(), 2 + w[0]) << key;
        if (w[0] == 0) {
            // Remembered across calls in a round: once a list is allids it has lost its ids, so a
            // later return to a plain or indirect form would be wrong.
            allids.insert(key);
            continue;
        }
        ASSERT_EQ(allids.count(key), 0u) << key << " left the allids form";
        Words got;
        if (w[1] != 0) {
            got.assign(w.begin() + 2, w.begin() + 2 + w[1]);
        } else {
            // The header ends at NOID, not at a count, which is 0 in this form.
            for (size_t j = 2; w[j] != NOID; j++) {
                std::string ck = cont(key.c_str(), w[j]);
                ASSERT_TRUE(recs.count(ck)) << ck;
                seen.insert(ck);
                Words b = words_of(recs[ck]);
                ASSERT_GE(b[0], b[1]);
                ASSERT_LE(b[0], (ID)maxids);
                ASSERT_GE(b[1], 1u);
                // The first id is part of the block's key and of the header slot, so all three
                // must agree or the block could not be found.
                ASSERT_EQ(b[2], w[j]) << ck;
                got.insert(got.end(), b.begin() + 2, b.begin() + 2 + b[1]);
                ASSERT_TRUE(std::all_of(b.begin() + 2 + b[1], b.end(), [](ID x) { return x == 0; }));
            }
        }
        // The set iterates in ascending order, so equality also proves that the blocks are in
        // order and share no id.
        EXPECT_EQ(got, Words(ids.begin(), ids.end())) << key;
    }
    EXPECT_EQ(seen.size(), recs.size()) << "records no list refers to";
}

TEST_F(IdlTest, AnyInsertionOrderKeepsValidLists)
{
    // A fixed seed makes each run repeat the same insertions, so the round and step in a failure
    // message can be reached again.
    std::mt19937 rng(12345);
    // "=1" with first id 21 and "=12" with first id 1 share the key "\=121", so clashes can occur
    // among these ids.
    const char *keys[] = {"=1", "=12", "=2"};
    for (int round = 0; round < 1000; round++) {
        records().clear();
        // Tiny limits make splits, key changes and allids frequent: the largest setting holds 5 *
        // 4 = 20 ids, fewer than the 40 to draw from.
        db.maxids = 1 + (int)(rng() % 5);
        db.maxindirect = 1 + (int)(rng() % 4);
        std::map<std::string, std::set<ID>> model;
        std::set<std::string> allids;
        for (int step = 0; step < 60; step++) {
            const char *key = keys[rng() % 3];
            ID id = 1 + rng() % 40;
            ASSERT_EQ(insert(key, id), 0);
            model[key].insert(id);
            check_lists(records(), model, allids, db.maxids);
            // A failed ASSERT in check_lists returns just from that function, so the test has to
            // look for the failure itself before it goes on.
            if (HasFatalFailure() || HasFailure())
                FAIL() << "round " << round << " step " << step << " key " << key << " id " << id;
        }
    }
}

IdList *make(const Words &ids)
{
    // At least one slot, because max 0 would turn an empty list into allids.
    IdList *l = idl_create(std::max(1, (int)ids.size()));
    l->count = (ID)ids.size();
    std::copy(ids.begin(), ids.end(), l->ids);
    return l;
}

// Takes the count from the test, unlike idl_make_allids, which reads the backend's next id. The
// list stands for ids 1 to count - 1.
IdList *allids(ID count)
{
    IdList *l = idl_create(0);
    l->count = count;
    return l;
}

// want_max follows from how each result is allocated: idl_and copies the list with the smaller
// count, idl_or makes room for both counts, and idl_and_not keeps a's capacity or takes 4000 slots
// for allids. An empty intersection is null, but an empty difference is a list with count 0.
TEST_F(IdlTest, SetOperations)
{
    enum Op { AND, OR, AND_NOT };
    // A form of 0 builds the list from the words, and a positive form is itself the allids count.
    // Count 4001 stands for exactly 4000 ids, enough to fill the slots and give allids again; 4002
    // without id 7 also leaves 4000.
    enum { NONE = -1, ALL = -2 };  // the argument is null, or allids(101 / 5001)
    struct Case {
        Op op;
        Words a;
        int a_form;
        Words b;
        int b_form;
        bool null_result, allids_result;
        Words want;
        ID want_max;
    } cases[] = {
        {AND, {1, 3, 5, 7}, 0, {3, 4, 5}, 0, false, false, {3, 5}, 3},
        {AND, {1, 3}, 0, {2, 4}, 0, true, false, {}, 0},
        {AND, {1}, NONE, {1}, 0, true, false, {}, 0},
        {AND, {}, ALL, {2, 4}, 0, false, false, {2, 4}, 2},
        {AND, {2, 4}, 0, {}, ALL, false, false, {2, 4}, 2},
        {OR, {1, 3}, 0, {2, 3}, 0, false, false, {1, 2, 3}, 4},
        {OR, {}, NONE, {1}, 0, false, false, {1}, 1},
        {OR, {}, NONE, {}, NONE, true, false, {}, 0},
        {OR, {1}, 0, {}, ALL, false, true, {}, 0},
        {AND_NOT, {1, 2, 3}, 0, {2}, 0, false, false, {1, 3}, 3},
        {AND_NOT, {1, 2}, 0, {1, 2}, 0, false, false, {}, 2},
        {AND_NOT, {}, NONE, {1}, 0, true, false, {}, 0},
        {AND_NOT, {4}, 0, {}, NONE, false, false, {4}, 1},
        {AND_NOT, {4}, 0, {}, ALL, true, false, {}, 0},
        {AND_NOT, {}, 101, range(1, 10), 0, false, false, range(11, 100), 4000},
        {AND_NOT, {}, 5001, range(1, 10), 0, false, true, {}, 0},
        {AND_NOT, {}, 4001, {}, 0, false, true, {}, 0},
        {AND_NOT, {}, 4002, {7}, 0, false, true, {}, 0},
    };
    auto arg = [](const Words &w, int form) -> IdList * {
        if (form == NONE)
            return nullptr;
        if (form == ALL)
            return allids(101);
        if (form > 0)
            return allids((ID)form);
        return make(w);
    };
    int i = 0;
    for (const Case &c : cases) {
        IdList *a = arg(c.a, c.a_form), *b = arg(c.b, c.b_form);
        IdList *r = c.op == AND ? idl_and(be, a, b) : c.op == OR ? idl_or(be, a, b)
                                                                 : idl_and_not(be, a, b);
        if (c.null_result) {
            EXPECT_EQ(r, nullptr) << "case " << i;
        } else if (c.allids_result) {
            ASSERT_NE(r, nullptr) << "case " << i;
            EXPECT_EQ(r->max, 0u) << "case " << i;
            // An allids result carries the backend's next id, not an argument's count:
            // allids(5001) goes in and 5000 comes out.
            EXPECT_EQ(r->count, 5000u) << "case " << i;
        } else {
            ASSERT_NE(r, nullptr) << "case " << i;
            EXPECT_EQ(list_words(r), c.want) << "case " << i;
            EXPECT_EQ(r->max, c.want_max) << "case " << i;
            EXPECT_TRUE(std::all_of(r->ids + r->count, r->ids + r->max, [](ID x) { return x == 0; }))
                << "case " << i;
        }
        // The arguments remain the caller's and results are separate lists, so all three are
        // released; null is allowed.
        idl_release(a);
        idl_release(b);
        idl_release(r);
        i++;
    }
}

TEST(IdlIterate, FirstNextCopySmaller)
{
    // A next id of 1 means that no id has been given out, so even allids has no first member.
    IdList *one = allids(1);
    EXPECT_EQ(idl_first(one), NOID);
    IdList *four = allids(4);
    Words got;
    for (ID id = idl_first(four); id != NOID; id = idl_next(four, id))
        got.push_back(id);
    EXPECT_EQ(got, (Words{1, 2, 3}));
    IdList *l = make({5, 9, 12});
    got.clear();
    for (ID id = idl_first(l); id != NOID; id = idl_next(l, id))
        got.push_back(id);
    EXPECT_EQ(got, (Words{5, 9, 12}));
    EXPECT_EQ(idl_first(nullptr), NOID);
    IdList *c = idl_copy(l);
    EXPECT_EQ(memcmp(c, l, idl_bytes(l)), 0);
    // Equal counts give the first argument.
    EXPECT_EQ(idl_smaller(l, c), l);
    // The raw count words are compared: allids(4) stands for three ids, as many as l holds, but
    // its count is 4 against 3.
    EXPECT_EQ(idl_smaller(four, l), l);
    EXPECT_EQ(idl_copy(nullptr), nullptr);
    for (IdList *x : {one, four, l, c})
        idl_release(x);
}

}  // namespace
