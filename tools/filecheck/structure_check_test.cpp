/*
 * Builds a btree file through the store's own calls, plus an eight-byte text file and a path never
 * created, and runs structure_check on each by path.
 */
#include "tools/filecheck/structure_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "store/dbfile.h"
#include "support/files_test_util.h"

// A file written through the 1.85 interface, as the loader writes them,
// passes; a file that is not one fails with the library's reason.
TEST(StructureCheck, SoundFilePassesForeignFileFails)
{
    std::string dir = make_temp_dir();
    std::string good = dir + "/good.dbb";
    DbHandle db = ldbm_file_open(good.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 0);
    ASSERT_NE(db, nullptr);
    for (int i = 0; i < 2000; i++) {
        std::string key = "=" + std::to_string(i);
        // The size counts the terminating NUL, so "=0" is stored as 3 bytes and "=1999" as 6.
        ASSERT_EQ(ldbm_store(db, ldbm_datum_of(key.c_str(), (unsigned)key.size() + 1),
                             ldbm_datum_of("abcd", 4), LDBM_REPLACE), 0);
    }
    // Closed before the check, which reads the file by its path and would miss pages still held in
    // the handle's cache.
    ldbm_file_close(db);
    char reason[256] = "unchanged";
    EXPECT_EQ(structure_check(good.c_str(), reason, sizeof reason), 0) << reason;

    std::string foreign = dir + "/foreign.dbb";
    int fd = open(foreign.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "dn: o=t\n", 8), 8);
    close(fd);
    std::string missing = dir + "/missing.dbb";
    for (const std::string &path : {foreign, missing}) {
        // Emptied for each path, so that the message for the first cannot satisfy the second's
        // test.
        reason[0] = '\0';
        EXPECT_EQ(structure_check(path.c_str(), reason, sizeof reason), -1) << path;
        EXPECT_NE(reason[0], '\0') << path;
    }
    unlink(good.c_str());
    unlink(foreign.c_str());
    // rmdir takes only an empty directory, so both files go first; the missing one was never made.
    rmdir(dir.c_str());
}
