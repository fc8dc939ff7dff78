// The database table and the record tests.
#include <gtest/gtest.h>

#include <vector>

#include "config/backend.h"
#include "config/config.h"
#include "config/test_helpers.h"
#include "store/dbcache.h"
#include "store/ldbm_config.h"
#include "support/strhelp.h"

// Every program registers the ldbm type before it reads a configuration.
static const int ldbm_type_ready = (ldbm_type_register(), 0);

TEST(Backend, RecordsKeepTheirPlaceWhenTheTableGrows)
{
    trace_to_temp_file();
    // The table may already hold records, so positions and counts are taken relative to its size
    // at the start.
    int first = backend_count;
    std::vector<Backend *> made;
    for (int i = 0; i < 2 * BACKEND_TABLE_STEP + 1; i++) {
        Backend *be = backend_new(i % 2 ? "LDBM" : "ldbm");
        // The limit doubles as a serial number: record i carries i, which shows later whether its
        // contents survived the table's growth.
        be->size_limit = i;
        made.push_back(be);
    }
    EXPECT_EQ(backend_count, first + 2 * BACKEND_TABLE_STEP + 1);
    EXPECT_GE(backend_capacity, backend_count);
    for (int i = 0; i < (int)made.size(); i++) {
        // Pointers are compared, not contents: a Backend handed out earlier must stay valid while
        // later ones are added.
        EXPECT_EQ(backend_table[first + i], made[i]);
        EXPECT_EQ(made[i]->size_limit, i);
        EXPECT_STREQ(made[i]->type_name, "ldbm");
    }
}

TEST(Backend, LdbmRecord)
{
    trace_to_temp_file();
    int saved = global_size_limit;
    // The global is changed only around the creation, so finding 50 afterwards shows that the
    // record took its own copy of the limit.
    global_size_limit = 50;
    Backend *be = backend_new("ldbm");
    global_size_limit = saved;
    EXPECT_EQ(be->size_limit, 50);
    EXPECT_EQ(be->time_limit, global_time_limit);
    EXPECT_EQ(be->suffixes, nullptr);
    EXPECT_EQ(be->op_config, ldbm_backend_config);
    EXPECT_EQ(be->op_init, ldbm_backend_init);
    EXPECT_EQ(be->op_close, ldbm_backend_close);
    EXPECT_EQ(be->op_bind, op_noop);
    EXPECT_EQ(be->op_abandon, op_noop);
    ASSERT_NE(be->private_data, nullptr);
    // NOID means that NEXTID has not been read: creating the record alone does not load the
    // counter.
    EXPECT_EQ(((LdbmInfo *)be->private_data)->next_free_id, NOID);
}

TEST(Backend, SuffixAndRootDnTests)
{
    trace_to_temp_file();
    Backend *be = backend_new("ldbm");
    // With no suffix and no root DN set yet, both tests must answer 0, for a null DN too.
    EXPECT_EQ(backend_has_suffix(be, "o=A"), 0);
    EXPECT_EQ(backend_is_rootdn(be, "cn=root"), 0);
    EXPECT_EQ(backend_is_rootdn(be, nullptr), 0);
    strarray_add(&be->suffixes, string_copy("o=A"));
    strarray_add(&be->suffixes, string_copy("o=B"));
    be->root_dn = string_copy("cn=root,o=A");
    // Both tests want the whole DN, ignoring case: "O=b" matches the suffix o=B, but "ou=x,o=a"
    // gives 0 although it lies below o=A.
    struct {
        const char *dn;
        int suffix;
        int root;
    } cases[] = {
        {"o=A", 1, 0}, {"O=b", 1, 0}, {"ou=x, o=a", 0, 0}, {"ou=x,o=a", 0, 0},
        {"CN=ROOT,O=A", 0, 1}, {"cn=root", 0, 0}, {"", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(backend_has_suffix(be, c.dn), c.suffix) << c.dn;
        EXPECT_EQ(backend_is_rootdn(be, c.dn), c.root) << c.dn;
    }
    // The null DN is tried again because there is now a root DN to compare it with.
    EXPECT_EQ(backend_is_rootdn(be, nullptr), 0);
}

TEST(Backend, EveryReadingAppends)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/rosterd.conf";
    ChildRun run = run_config(dir, "database ldbm\ndatabase ldbm\n", [&]() {
        // Counted inside the callback, so that only records added by the two readings enter the
        // difference.
        int before = backend_count;
        Backend *current = nullptr;
        config_read_file(path.c_str(), &current);
        config_read_file(path.c_str(), &current);
        return std::to_string(backend_count - before) + " " +
               std::to_string(current == backend_table[backend_count - 1]);
    });
    // Two database lines read twice give 2 + 2 = 4 records, and the 1 says that current ends at
    // the last of them.
    EXPECT_EQ(run.report, "4 1");
}
