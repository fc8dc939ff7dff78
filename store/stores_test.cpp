// Entry, DN and children stores on a real database directory.
#include "store/stores.h"

#include <gtest/gtest.h>

#include "store/entry_cache.h"
#include "store/idl.h"
#include "store/index.h"
#include "store/ldbm_fixture.h"
#include "support/strarray.h"
#include "text/entry.h"

// Reaches the entry cache inside the backend's private data, so that tests can drop the references
// that the store calls hand out.
static EntryCache *cache_of(const TestDb &db)
{
    return &((LdbmInfo *)db.be->private_data)->cache;
}

// A new entry parsed from "dn: <dn>\ncn: <cn>\n" with the given id.
static Entry *new_entry(ID id, const std::string &dn)
{
    // The id goes into the cn value as well, so id 4 gives "x4" and a re-read entry can be told by
    // its content. The text itself carries no entry id, which is why it is set by hand below.
    std::string text = "dn: " + dn + "\ncn: x" + std::to_string(id) + "\n";
    Entry *e = str2entry(text.data());
    EXPECT_NE(e, nullptr);
    e->entry_id = id;
    return e;
}

// Stores e in id2entry and dn2id; the caller keeps its cache reference.
static void store_entry(const TestDb &db, Entry *e)
{
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(id2entry_add(db.be, e), 0);
    ASSERT_EQ(dn2id_add(db.be, e->dn_text, e->entry_id), 0);
}

TEST(Stores, EntriesByIdThroughCacheAndDisk)
{
    TestDb db = test_db_open();
    Entry *e = new_entry(4, "cn=Ann,o=X");
    store_entry(db, e);
    // The same pointer shows that nothing was parsed anew.
    EXPECT_EQ(id2entry(db.be, 4), e);   // from the cache, second reference
    cache_unref_entry(cache_of(db), e);

    // Out of the cache, the entry is parsed again from its stored text.
    ASSERT_EQ(cache_remove_entry(cache_of(db), e), 0);
    // Drops the reference kept since id2entry_add; e is not used after this.
    cache_unref_entry(cache_of(db), e);
    Entry *again = id2entry(db.be, 4);
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->dn_text, "cn=Ann,o=X");
    EXPECT_EQ(again->entry_id, 4u);
    ASSERT_NE(attr_lookup(again->attribute_list, "cn"), nullptr);
    EXPECT_STREQ(attr_lookup(again->attribute_list, "cn")->attr_values[0]->value_bytes, "x4");
    // One reference, the one id2entry just gave: the re-read entry starts its own count.
    EXPECT_EQ(again->ref_count, 1);

    EXPECT_EQ(id2entry_delete(db.be, again), 0);
    cache_unref_entry(cache_of(db), again);
    // Null here means that neither the cache nor the file still answers for id 4; id 99 was never
    // stored.
    EXPECT_EQ(id2entry(db.be, 4), nullptr);
    EXPECT_EQ(id2entry(db.be, 99), nullptr);
    test_db_close(&db);
}

TEST(Stores, DnLookupsAddAndDelete)
{
    TestDb db = test_db_open();
    EXPECT_EQ(dn2id_add(db.be, "cn=Ann Lee, o=X", 2), 0);
    // Differs from the first DN only in case and spacing, so both normalize to one key and the
    // insert is refused.
    EXPECT_EQ(dn2id_add(db.be, "CN=ANN LEE,O=X", 3), 1);   // present: first id kept
    for (const char *dn : {"cn=Ann Lee,o=X", "CN=ann lee ,  O = x", "cn=ann lee;o=x"})
        EXPECT_EQ(dn2id(db.be, dn), 2u) << dn;
    EXPECT_EQ(dn2id(db.be, "cn=Bob,o=X"), NOID);

    // An array, not a literal, because dn2id_delete rewrites the text.
    char dn[] = "cn = Ann Lee , o=x";
    EXPECT_EQ(dn2id_delete(db.be, dn), 0);
    EXPECT_STREQ(dn, "CN=ANN LEE,O=X");                    // normalized in place
    EXPECT_EQ(dn2id(db.be, "cn=Ann Lee,o=X"), NOID);
    char again[] = "cn=ann lee,o=x";
    EXPECT_EQ(dn2id_delete(db.be, again), 1);
    test_db_close(&db);
}

TEST(Stores, ChildrenLists)
{
    TestDb db = test_db_open();
    Entry *parent = new_entry(1, "o=X");
    Entry *kids[3];
    store_entry(db, parent);
    for (int i = 0; i < 3; i++) {
        kids[i] = new_entry(2 + i, "cn=k" + std::to_string(i) + ",o=X");
        store_entry(db, kids[i]);
        EXPECT_EQ(id2children_add(db.be, parent, kids[i]), 0);
    }
    EXPECT_EQ(id2children_add(db.be, nullptr, parent), 0);   // filed under parent id 0

    EXPECT_EQ(has_children(db.be, parent), 1);
    EXPECT_EQ(has_children(db.be, kids[0]), 0);
    EXPECT_EQ(id2children_delete_one_id(db.be, parent, kids[1]), 0);
    // Keys are "=" and the parent id in decimal. Taking out kids[1], id 3, leaves 2 and 4 under
    // parent 1, and the list of parent 0 stays as it was.
    IdListDump expected = {{"=0", {1}}, {"=1", {2, 4}}};
    EXPECT_EQ(dump_idl_file(db.dir + "/id2children.dbb"), expected);

    EXPECT_EQ(id2children_delete(db.be, parent), 0);
    EXPECT_EQ(has_children(db.be, parent), 0);
    // Each entry still holds the reference from store_entry, which goes back before the database
    // closes.
    for (Entry *e : {parent, kids[0], kids[1], kids[2]})
        cache_unref_entry(cache_of(db), e);
    test_db_close(&db);
}

TEST(Stores, EntryByDnAndMatched)
{
    TestDb db = test_db_open();
    // Registers the suffix without storing an entry for it, so the first look-up has no ancestor
    // to report.
    strarray_add(&db.be->suffixes, strdup("o=X"));
    // A non-null start value shows whether the call wrote to matched: a miss must replace it, with
    // null if need be, and a hit must leave it alone.
    char *matched = (char *)"untouched";

    // Not even the suffix entry exists.
    EXPECT_EQ(entry_by_dn(db.be, "cn=a,ou=b,o=X", &matched), nullptr);
    EXPECT_EQ(matched, nullptr);

    Entry *top = new_entry(1, "o=X");
    store_entry(db, top);
    cache_unref_entry(cache_of(db), top);
    // Neither the name nor ou=b,o=X exists, so the search climbs two levels to the suffix entry.
    EXPECT_EQ(entry_by_dn(db.be, "cn=a,ou=b,o=X", &matched), nullptr);
    ASSERT_NE(matched, nullptr);
    EXPECT_STREQ(matched, "o=X");
    free(matched);

    matched = (char *)"untouched";
    Entry *found = entry_by_dn(db.be, "O=x", &matched);
    EXPECT_EQ(found, top);
    EXPECT_STREQ(matched, "untouched");
    cache_unref_entry(cache_of(db), found);
    // Reading top is still possible because the cache keeps an entry whose count has dropped to 0.
    EXPECT_EQ(top->ref_count, 0);

    // A name far below the suffix finds the suffix entry all the same.
    std::string deep;
    // Builds ou=l0,ou=l1,...,ou=l499,o=X: 500 missing levels to climb before o=X is found.
    for (int i = 0; i < 500; i++)
        deep += "ou=l" + std::to_string(i) + ",";
    deep += "o=X";
    EXPECT_EQ(entry_by_dn(db.be, deep.c_str(), &matched), nullptr);
    ASSERT_NE(matched, nullptr);
    EXPECT_STREQ(matched, "o=X");
    free(matched);
    test_db_close(&db);
}
