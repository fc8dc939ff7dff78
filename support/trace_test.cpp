// Trace log: the gate of trace_message, the header, appending, cut messages
// and names, an unopenable file, errno left as the caller had it.
#include "support/trace.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/files_test_util.h"

namespace {

// Runs the trace log against a real file in a fresh temporary directory and compares the whole
// content byte for byte. The tests point trace_init at a path, send text through the message
// functions and read the file back. The trace state is global and outlives a test, so TearDown
// sets trace_enabled back to 0 for the next one.
struct TraceTest : ::testing::Test {
    std::string dir = make_temp_dir();
    std::string path = dir + "/t.trc";
    void TearDown() override {
        trace_enabled = 0;
        std::string command = "rm -rf " + dir;
        ASSERT_EQ(system(command.c_str()), 0);
    }
};

TEST_F(TraceTest, GateAndHeaderFollowTraceEnabled) {
    trace_enabled = 0;
    trace_init(path.c_str());
    EXPECT_EQ(read_file(path), "");
    // With trace_enabled at 0 this text vanishes, while the next two calls still append theirs,
    // with no newline added.
    trace_message("gated %d", 1);
    trace_write("w%d;", 2);
    trace_error("e%s;", "3");
    EXPECT_EQ(read_file(path), "w2;e3;");

    trace_enabled = 1;
    trace_init(path.c_str());  // truncates
    trace_message("line %s", "one");
    // The newline is added even after one in the text, hence the empty line in the expected
    // content.
    trace_message("ends in newline\n");
    trace_write("%3d|%c|%x|%ld", 7, 'z', 255, 100000L);
    EXPECT_EQ(read_file(path), "InitDebug\r\nline one\nends in newline\n\n  7|z|ff|100000");
}

TEST_F(TraceTest, LongMessageIsCutAtTheBuffer) {
    trace_enabled = 1;
    trace_init(path.c_str());
    // 6,000 bytes go in and 4,999 come out; the newline of trace_message is added after the cut,
    // so it survives.
    std::string big(TRACE_MESSAGE_SIZE + 1000, 'x');
    trace_message("%s", big.c_str());
    trace_write("%s", big.c_str());
    std::string cut(TRACE_MESSAGE_SIZE - 1, 'x');
    EXPECT_EQ(read_file(path), "InitDebug\r\n" + cut + "\n" + cut);
}

TEST_F(TraceTest, NameBuffersTakeNoLongerText) {
    std::string long_name(TRACE_FILE_NAME_SIZE + 500, 'n');
    // 1,524 characters go in and 1,023 are kept, which leaves room for the terminating zero.
    trace_init(long_name.c_str());
    EXPECT_EQ(std::string(trace_file_name), long_name.substr(0, TRACE_FILE_NAME_SIZE - 1));

    std::string module(TRACE_MODULE_NAME_SIZE + 50, 'm');
    trace_set_module_name(module.c_str());
    EXPECT_EQ(std::string(trace_module_name), module.substr(0, TRACE_MODULE_NAME_SIZE - 1));

    // Without a name the file is the module name with ".trc"; empty: ".trc".
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    trace_set_module_name("mod");
    trace_init(nullptr);
    EXPECT_STREQ(trace_file_name, "mod.trc");
    trace_set_module_name(nullptr);
    trace_enabled = 1;
    trace_init(nullptr);
    EXPECT_STREQ(trace_file_name, ".trc");
    trace_message("x");
    EXPECT_EQ(read_file(dir + "/.trc"), "InitDebug\r\nx\n");
    // The working directory belongs to the whole process, and TearDown is about to remove this
    // one.
    ASSERT_EQ(chdir(here), 0);
}

TEST_F(TraceTest, UnopenableFileIsIgnoredAndErrnoKept) {
    trace_enabled = 1;
    std::string missing = dir + "/no/such/dir/t.trc";
    // Opening a path below a missing directory fails with ENOENT, so a different value is planted
    // to make a leaked errno visible.
    errno = EACCES;
    trace_init(missing.c_str());
    EXPECT_EQ(errno, EACCES);
    trace_message("lost");
    trace_write("lost");
    trace_error("lost");
    EXPECT_EQ(errno, EACCES);

    // A failed call, then a trace that succeeds: the caller still sees ENOENT.
    trace_init(path.c_str());
    FILE *f = fopen((dir + "/absent").c_str(), "r");
    ASSERT_EQ(f, nullptr);
    ASSERT_EQ(errno, ENOENT);
    trace_message("after failure");
    trace_write("after failure\n");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(path), "InitDebug\r\nafter failure\nafter failure\n");
}

}  // namespace
