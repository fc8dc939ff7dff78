// The database type table: a registered row fills the slots of the records
// of its type, and a record leaving the table has its type free what it made.
#include "config/backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config/test_helpers.h"

static int probe_inits = 0;
static int probe_releases = 0;

static int probe_init(Backend *be)
{
    probe_inits++;
    be->private_data = &probe_inits;
    return 0;
}

static void probe_release(Backend *be)
{
    probe_releases++;
    be->private_data = nullptr;
}

static const BackendType probe_type = {
    "probe", op_noop, op_noop, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, op_noop, nullptr, probe_init, op_noop, probe_release,
};
// Same name in other letters, no slots at all.
static const BackendType other_probe_type = {
    "PROBE", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST(BackendTypes, RegisteredRowFillsAndFreesItsRecords)
{
    trace_to_temp_file();
    ASSERT_EQ(backend_type_register(&probe_type), 0);
    EXPECT_EQ(backend_type_register(&other_probe_type), 0);
    int first = backend_count;
    Backend *be = backend_new("Probe");
    EXPECT_STREQ(be->type_name, "probe");
    EXPECT_EQ(be->op_init, probe_init);
    EXPECT_EQ(be->op_close, op_noop);
    EXPECT_EQ(be->private_data, &probe_inits);
    backend_new("probe");
    EXPECT_EQ(probe_inits, 2);
    backend_truncate(first);
    EXPECT_EQ(backend_count, first);
    EXPECT_EQ(probe_releases, 2);
}

// Rows past the table's room are refused, and their name stays unknown.
TEST(BackendTypes, FullTableRefusesARow)
{
    std::string dir = make_temp_dir();
    ChildRun run = run_child(dir, []() {
        static BackendType rows[BACKEND_TYPES_MAX + 1];
        static char names[BACKEND_TYPES_MAX + 1][8];
        int n = 0;
        for (; n <= BACKEND_TYPES_MAX; n++) {
            snprintf(names[n], sizeof names[n], "t%d", n);
            rows[n].name = names[n];
            if (backend_type_register(&rows[n]) != 0)
                break;
        }
        if (n > BACKEND_TYPES_MAX)
            return std::string("every row taken");
        backend_new(names[0]);
        backend_new(names[n]);
        return std::string("refused row made a record");
    });
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.report, "");
    EXPECT_EQ(run.trace.rfind("Unrecognized database type (t", 0), 0u) << run.trace;
    remove_tree(dir);
}
