// Attribute index files on a real database directory: the keys written for
// each syntax and index type, repeated values and runs, reads, whole entries
// and attribute changes.
#include "store/index.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/syntax.h"
#include "store/idl.h"
#include "store/ldbm_fixture.h"
#include "text/entry.h"

static BerValue bv(const char *text)
{
    return BerValue{(unsigned int)strlen(text), (char *)text};
}

// Indexes the values (one call) of type for entry id.
static int index_values(Backend *be, const char *type, std::vector<const char *> texts, ID id)
{
    std::vector<BerValue> values;
    for (const char *t : texts)
        values.push_back(bv(t));
    std::vector<BerValue *> array;
    for (BerValue &v : values)
        array.push_back(&v);
    array.push_back(nullptr);
    return index_add_values(be, type, array.data(), id);
}

static IdListDump dump(const TestDb &db, const std::string &type)
{
    return dump_idl_file(db.dir + "/" + type + ".dbb");
}

TEST(IndexFiles, WorkedExampleKeys)
{
    TestDb db = test_db_open({{"index", "cn", "pres,eq,approx,sub"}});
    ASSERT_EQ(index_values(db.be, "cn", {"Jean-Paul Sartre"}, 7), 0);
    IdListDump expected;
    for (const char *k : {"*", "=JEAN-PAUL SARTRE", "~JN", "~PL", "~SRTR", "*^JE", "*RE$",
                          "*JEA", "*EAN", "*AN-", "*N-P", "*-PA", "*PAU", "*AUL", "*UL ",
                          "*L S", "* SA", "*SAR", "*ART", "*RTR", "*TRE"})
        expected[k] = {7};
    EXPECT_EQ(dump(db, "cn"), expected);
    test_db_close(&db);
}

TEST(IndexFiles, RepeatedValuesAndRuns)
{
    TestDb db = test_db_open({{"index", "cn", "pres,eq,sub"}});
    // Two values with one normalized text, then the whole input once more.
    for (int run = 0; run < 2; run++) {
        index_values(db.be, "cn", {"Smith", "SMITH"}, 3);
        index_values(db.be, "cn", {"smith"}, 5);
    }
    IdListDump expected;
    for (const char *k : {"*", "=SMITH", "*^SM", "*TH$", "*SMI", "*MIT", "*ITH"})
        expected[k] = {3, 5};
    EXPECT_EQ(dump(db, "cn"), expected);
    test_db_close(&db);
}

TEST(IndexFiles, BinaryAndUnindexedTypes)
{
    char photo[] = "jpegphoto", bin[] = "bin";
    char *words[] = {photo, bin};
    syntax_directive("test", 1, 2, words);
    TestDb db = test_db_open({{"index", "jpegphoto", "pres,eq,sub"}});
    EXPECT_EQ(index_values(db.be, "jpegphoto", {"\x89PNG", "GIF89a", "abc"}, 4), 0);
    EXPECT_EQ(dump(db, "jpegphoto"), (IdListDump{{"*", {4}}}));

    // No index types: nothing opened, nothing written.
    EXPECT_EQ(index_values(db.be, "sn", {"x"}, 4), 0);
    EXPECT_FALSE(std::filesystem::exists(db.dir + "/sn.dbb"));
    test_db_close(&db);
}

TEST(IndexFiles, Read)
{
    TestDb db = test_db_open({{"index", "cn", "eq,sub"}});
    std::ofstream(db.dir + "/NEXTID") << "12\n";
    index_values(db.be, "cn", {"Smith"}, 3);
    index_values(db.be, "cn", {"Smyth"}, 9);

    char cn[] = "CN";
    IdList *l = index_read(db.be, cn, INDEX_EQUALITY, "SMITH");
    ASSERT_NE(l, nullptr);
    EXPECT_STREQ(cn, "cn");
    EXPECT_EQ(l->count, 1u);
    EXPECT_EQ(l->ids[0], 3u);
    idl_release(l);

    char cn2[] = "cn";
    l = index_read(db.be, cn2, INDEX_SUB, "^SM");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 2u);
    idl_release(l);

    // A key never written has no list; an index type not kept gives allids.
    EXPECT_EQ(index_read(db.be, cn2, INDEX_EQUALITY, "JONES"), nullptr);
    l = index_read(db.be, cn2, INDEX_APPROX, "SM0");
    ASSERT_NE(l, nullptr);
    EXPECT_TRUE(idl_is_allids(l));
    EXPECT_EQ(l->count, 12u);
    idl_release(l);
    test_db_close(&db);
}

TEST(IndexFiles, WholeEntryAndChanges)
{
    TestDb db = test_db_open({{"index", "cn", "eq"}, {"index", "mail", "eq"}});
    char text[] = "6\ndn: cn=A b, o=X\ncn: A b\nobjectclass: person\n";
    Entry *e = str2entry(text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(index_add(db.be, e), 0);
    entry_destroy(e);
    EXPECT_EQ(dump(db, "cn"), (IdListDump{{"=A B", {6}}}));
    EXPECT_EQ(dump(db, "objectclass"), (IdListDump{{"*", {6}}, {"=PERSON", {6}}}));
    // The DN is normalized before its substring pieces are cut.
    IdListDump dn = dump(db, "dn");
    EXPECT_EQ(dn.size(), 2u + 8u);
    EXPECT_EQ(dn.count("*^CN"), 1u);
    EXPECT_EQ(dn.count("*=X$"), 1u);
    EXPECT_EQ(dn.count("*B,O"), 1u);

    // Added and replaced values are indexed, deleted ones leave the keys.
    BerValue a = bv("a@x"), r = bv("r@x"), d = bv("Gone");
    BerValue *av[] = {&a, nullptr}, *rv[] = {&r, nullptr}, *dv[] = {&d, nullptr};
    char mail[] = "mail", cn[] = "cn";
    AttrChange del = {CHANGE_DELETE | CHANGE_BVALUES, cn, dv, nullptr};
    AttrChange rep = {CHANGE_REPLACE | CHANGE_BVALUES, mail, rv, &del};
    AttrChange add = {CHANGE_ADD, mail, av, &rep};
    EXPECT_EQ(index_add_changes(db.be, &add, 6), 0);
    EXPECT_EQ(dump(db, "mail"), (IdListDump{{"=A@X", {6}}, {"=R@X", {6}}}));
    EXPECT_EQ(dump(db, "cn"), (IdListDump{{"=A B", {6}}}));
    test_db_close(&db);
}

TEST(IndexFiles, ChangeFailureStopsTheWalk)
{
    TestDb db = test_db_open({{"index", "default", "eq"}});
    BerValue v = bv("x");
    BerValue *values[] = {&v, nullptr};
    char ok[] = "sn", bad[] = "no/such", later[] = "title";
    AttrChange third = {CHANGE_ADD, later, values, nullptr};
    AttrChange second = {CHANGE_ADD, bad, values, &third};
    AttrChange first = {CHANGE_ADD, ok, values, &second};
    EXPECT_EQ(index_add_changes(db.be, &first, 2), -1);
    EXPECT_EQ(dump(db, "sn"), (IdListDump{{"=X", {2}}}));
    EXPECT_FALSE(std::filesystem::exists(db.dir + "/title.dbb"));

    char bad_read[] = "no/such";
    EXPECT_EQ(index_read(db.be, bad_read, INDEX_EQUALITY, "X"), nullptr);
    test_db_close(&db);
}

// A key whose record is damaged (an indirect header without its
// continuation blocks) cannot take the id: the value's other keys are still
// stored, and the call reports the loss instead of passing for complete.
TEST(IndexFiles, FailedKeyInsertionIsReported)
{
    TestDb db = test_db_open({{"index", "cn", "pres,eq"}});
    std::string path = db.dir + "/cn.dbb";
    DB *file = dbopen(path.c_str(), O_RDWR | O_CREAT, 0600, DB_BTREE, nullptr);
    ASSERT_NE(file, nullptr);
    const ID header[] = {3, 0, 10, 20, NOID};
    DBT key = {(void *)"=X", 3}, data = {(void *)header, sizeof header};
    ASSERT_EQ(file->put(file, &key, &data, 0), 0);
    file->close(file);

    EXPECT_EQ(index_values(db.be, "cn", {"x"}, 7), -1);
    EXPECT_EQ(dump(db, "cn"), (IdListDump{{"*", {7}}, {"=X", {}}}));
    EXPECT_EQ(index_values(db.be, "cn", {"y"}, 8), 0);
    test_db_close(&db);
}
