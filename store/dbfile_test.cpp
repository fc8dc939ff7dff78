// Database file layer on real btree files and on an in-memory stand-in
// whose sync fails.
#include "store/dbfile.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "store/ldbm_test_util.h"

namespace {

// Checks the file layer on real btree files in a temporary directory, and on a fake handle where a
// failing sync or put is needed. The fixture gives a test a fresh, empty t.dbb through db and
// removes the directory afterwards; plain tests build their own directory or handle, since the
// open, the refusal or the file mode is itself under test. Keys and values made by text() carry
// their zero byte, so the expected lengths are one more than the visible characters. A test that
// closes db itself must set it to null, or TearDown closes it again.
struct DbFileTest : ::testing::Test {
    std::string dir;
    std::string path;
    DbHandle db = nullptr;
    void SetUp() override
    {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        path = dir + "/t.dbb";
        db = ldbm_file_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 100000);
        ASSERT_NE(db, nullptr);
    }
    void TearDown() override
    {
        if (db != nullptr)
            ldbm_file_close(db);
        remove_tree(dir);
    }
};

// The zero byte counts in the size, so text("k") is a 2-byte key. The bytes are borrowed: s must
// outlive the Datum.
Datum text(const char *s)
{
    return ldbm_datum_of(s, (unsigned)strlen(s) + 1);
}

// Goes by size and not by a terminator, so zero bytes survive: data stored as text("old") comes
// back as 4 characters.
std::string as_string(Datum d)
{
    return std::string((const char *)d.data, d.size);
}

TEST_F(DbFileTest, LookupGivesEmptyForAbsentAndZeroLengthData)
{
    Datum d = ldbm_lookup(db, text("absent"));
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
    // Storing zero bytes succeeds and the record exists, yet ldbm_lookup cannot show it:
    // ldbm_datum_copy turns size 0 into the empty Datum, the same answer as for an absent key.
    ASSERT_EQ(ldbm_store(db, text("empty"), ldbm_datum_of("", 0), LDBM_REPLACE), 0);
    d = ldbm_lookup(db, text("empty"));
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
}

TEST_F(DbFileTest, StoreFlagsAndDelete)
{
    ASSERT_EQ(ldbm_store(db, text("k"), text("old"), LDBM_REPLACE), 0);
    EXPECT_EQ(ldbm_store(db, text("k"), text("new"), LDBM_INSERT), 1);
    Datum d = ldbm_lookup(db, text("k"));
    EXPECT_EQ(as_string(d), std::string("old", 4));
    // The flag mask clears bit 31: 0x80000000 & 0x7fffffff is 0, which is LDBM_REPLACE, so the
    // existing key is overwritten.
    EXPECT_EQ(ldbm_store(db, text("k"), text("newer"), (int)LDBM_FLAG_BIT31), 0);
    Datum e = ldbm_lookup(db, text("k"));
    EXPECT_EQ(as_string(e), std::string("newer", 6));
    // The first copy belongs to the caller and is unaffected by the store.
    EXPECT_EQ(as_string(d), std::string("old", 4));
    ldbm_datum_release(db, d);
    ldbm_datum_release(db, e);
    EXPECT_EQ(ldbm_delete(db, text("k")), 0);
    EXPECT_EQ(ldbm_delete(db, text("k")), 1);
}

TEST_F(DbFileTest, CopyOfEmptyIsEmpty)
{
    char byte = 'x';
    // The size alone decides: a non-null pointer with size 0 still gives a null copy, which may be
    // released like any other.
    Datum d = ldbm_datum_copy(db, ldbm_datum_of(&byte, 0));
    EXPECT_EQ(d.data, nullptr);
    EXPECT_EQ(d.size, 0u);
    ldbm_datum_release(db, d);
}

TEST_F(DbFileTest, FileHoldsExactlyTheStoredRecords)
{
    ASSERT_TRUE(db_tools_present()) << DB_TOOLS_MISSING;
    unsigned char id[4] = {1, 0, 0, 0};
    ASSERT_EQ(ldbm_store(db, ldbm_datum_of(id, 4), text("1\ndn: o=X\n"), LDBM_INSERT), 0);
    ASSERT_EQ(ldbm_store(db, text("=5"), text("a"), LDBM_REPLACE), 0);
    ASSERT_EQ(ldbm_store(db, text("gone"), text("b"), LDBM_REPLACE), 0);
    ASSERT_EQ(ldbm_delete(db, text("gone")), 0);
    // Closed so that the tools read a finished file; the null keeps TearDown from closing the
    // handle a second time.
    ASSERT_EQ(ldbm_file_close(db), 0);
    db = nullptr;
    EXPECT_TRUE(db_verify(path));
    bool ok;
    auto records = db_dump(path, &ok);
    ASSERT_TRUE(ok);
    // Explicit lengths are needed because a string built from a bare literal ends at its first
    // zero byte: the id key would shrink from 4 bytes to 1. The 11 is ten characters plus the
    // stored zero byte.
    std::map<std::string, std::string> want = {
        {std::string("\x01\0\0\0", 4), std::string("1\ndn: o=X\n", 11)},
        {std::string("=5", 3), std::string("a", 2)},
    };
    EXPECT_EQ(records, want);
}

int collect(Datum key, Datum data, void *arg)
{
    auto *seen = (std::vector<std::string> *)arg;
    seen->push_back(as_string(key) + "|" + as_string(data));
    return 0;
}

// Counts its calls through arg. The 7 differs from the walk's own results 0 and -1, so seeing it
// returned proves that the visitor's value is passed on.
int stop_at_b(Datum key, Datum, void *arg)
{
    ++*(int *)arg;
    return as_string(key) == std::string("b", 2) ? 7 : 0;
}

TEST_F(DbFileTest, WalkVisitsRecordsInKeyOrder)
{
    std::vector<std::string> seen;
    // On an empty tree the first seq reports no record (1), which the walk turns into 0 without
    // calling the visitor.
    EXPECT_EQ(ldbm_file_walk(db, collect, &seen), 0);
    EXPECT_TRUE(seen.empty());
    for (const char *k : {"b", "a", "c"})
        ASSERT_EQ(ldbm_store(db, text(k), text("v"), LDBM_REPLACE), 0);
    EXPECT_EQ(ldbm_file_walk(db, collect, &seen), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{std::string("a\0|v", 5), std::string("b\0|v", 5),
                                              std::string("c\0|v", 5)}));
    int visits = 0;
    EXPECT_EQ(ldbm_file_walk(db, stop_at_b, &visits), 7);
    // Key order gives "a", then "b", where the visitor stops; "c" is not reached.
    EXPECT_EQ(visits, 2);
}

TEST(DbFileSync, FailedSyncFailsTheChange)
{
    DbHandle fake = fake_open();
    fake_of(fake)->fail_sync = 1;
    // The sync result wins over that of the put or delete: any failed sync gives -1.
    EXPECT_EQ(ldbm_store(fake, text("k"), text("v"), LDBM_REPLACE), -1);
    EXPECT_EQ(ldbm_delete(fake, text("k")), -1);
    fake_of(fake)->fail_sync = 0;
    EXPECT_EQ(ldbm_store(fake, text("k"), text("v"), LDBM_REPLACE), 0);
    // A failed put is synced all the same.
    fake_of(fake)->fail_change = fake_of(fake)->changes + 1;
    int syncs = fake_of(fake)->syncs;
    EXPECT_EQ(ldbm_store(fake, text("k"), text("w"), LDBM_REPLACE), -1);
    EXPECT_EQ(fake_of(fake)->syncs, syncs + 1);
    EXPECT_EQ(ldbm_file_close(fake), 0);
}

TEST(DbFileOpen, MissingFileWithoutCreateFails)
{
    std::string dir = make_temp_dir();
    // Cleared first, so a non-zero value afterwards comes from the failed open.
    errno = 0;
    EXPECT_EQ(ldbm_file_open((dir + "/none.dbb").c_str(), O_RDWR, 0600, 100000), nullptr);
    EXPECT_NE(errno, 0);
    remove_tree(dir);
}

// The library's temporary file left by a killed creation would make it wait
// forever: a creating open removes it (the alarm turns a hang into a failure).
TEST(DbFileOpen, CreationRemovesALeftoverTemporaryFile)
{
    std::string dir = make_temp_dir();
    // The prefix goes between the directory and the file name: x.dbb becomes __db.x.dbb in the
    // same directory.
    std::string temp = dir + "/__db.x.dbb";
    FILE *f = fopen(temp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    alarm(60);
    DbHandle db = ldbm_file_open((dir + "/x.dbb").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 0);
    alarm(0);
    ASSERT_NE(db, nullptr);
    EXPECT_NE(access(temp.c_str(), F_OK), 0);
    EXPECT_EQ(ldbm_file_close(db), 0);
    remove_tree(dir);
}

// What stands under a database file name before it is written: only a
// missing name or a regular file may be written; a link (dangling or not),
// a FIFO or a directory is refused.
TEST(DbFileRefusal, OnlyMissingOrRegularFilesMayBeWritten)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string regular = dir + "/regular";
    ASSERT_EQ(close(open(regular.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(symlink("regular", (dir + "/link").c_str()), 0);
    // The refusal check looks at the link itself and does not follow it, so a missing target does
    // not make the name count as missing.
    ASSERT_EQ(symlink("nowhere", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    struct Case {
        const char *name;
        const char *reason;
    } cases[] = {
        {"missing", nullptr},
        {"regular", nullptr},
        {"link", "is a symbolic link"},
        {"dangling", "is a symbolic link"},
        {"fifo", "is not a regular file"},
        {"sub", "is not a regular file"},
    };
    for (const Case &c : cases) {
        const char *reason = ldbm_file_refusal((dir + "/" + c.name).c_str());
        EXPECT_STREQ(reason, c.reason) << c.name;
    }
    remove_tree(dir);
}

// The mode setting gives permission bits only: no set-id or sticky file.
TEST(DbFileMode, CreatedFilesKeepThePermissionBitsOnly)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    // With no umask the created file shows exactly the mode passed to the open. The mask belongs
    // to the whole process, so it is put back at the end.
    mode_t old_mask = umask(0);
    // Masked with 0777, these give 0777, 0777 and 0600.
    for (int mode : {07777, -1, 04600}) {
        std::string path = dir + "/m.dbb";
        // A mode takes effect only when a file is created; one left from the previous round would
        // keep its old bits.
        unlink(path.c_str());
        DbHandle db = ldbm_file_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode, 100000);
        ASSERT_NE(db, nullptr) << mode;
        ldbm_file_close(db);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, (mode_t)(mode & 0777)) << std::oct << mode;
    }
    umask(old_mask);
    remove_tree(dir);
}

// NEXTID is rewritten from empty, and never through a link or into a FIFO.
TEST(DbFileRefusal, TextFileRewriteEmptiesAndRefuses)
{
    std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string path = dir + "/NEXTID";
    for (const char *text : {"123456\n", "7\n"}) {
        FILE *f = ldbm_text_file_rewrite(path.c_str());
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        ASSERT_EQ(fclose(f), 0);
    }
    FILE *f = fopen(path.c_str(), "r");
    char line[16] = {0};
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "7\n");

    std::string link = dir + "/link";
    ASSERT_EQ(symlink("NEXTID", link.c_str()), 0);
    // The refusal ends the process, so the call runs in a child whose exit status and standard
    // error are checked.
    EXPECT_EXIT(ldbm_text_file_rewrite(link.c_str()), ::testing::ExitedWithCode(1),
                "database file \".*/link\" is a symbolic link: refused");
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EXIT(ldbm_text_file_rewrite(fifo.c_str()), ::testing::ExitedWithCode(1),
                "database file \".*/fifo\" is not a regular file: refused");
    // a directory stays a failure of the open, reported by the caller
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    errno = 0;
    EXPECT_EQ(ldbm_text_file_rewrite((dir + "/sub").c_str()), nullptr);
    EXPECT_EQ(errno, EISDIR);
    remove_tree(dir);
}

}  // namespace
