// Option scanner, option numbers, the driver's options and the progress
// meter's exact bytes.
#include "loader/driver.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files_test_util.h"
#include "support/trace.h"

namespace {

struct Step {
    int letter;
    const char *argument;  // null: none
    int index;             // option_index after the call
};

struct Vector {
    const char *options;
    std::vector<const char *> words;
    std::vector<Step> steps;
};

TEST(ScanOption, VectorsInSequence) {
    std::string dir = make_temp_dir();
    std::string trace = dir + "/t.trc";
    trace_enabled = 1;
    trace_init(trace.c_str());

    const char *o = "d:f:i:n:";
    const Vector vectors[] = {
        {o, {"p", "x"}, {{-1, nullptr, 1}}},
        {o, {"p", "-i", "in", "-f", "cf", "-n", "2", "-d", "8", "attr"},
         {{'i', "in", 3}, {'f', "cf", 5}, {'n', "2", 7}, {'d', "8", 9}, {-1, nullptr, 9}}},
        {o, {"p", "-dfx", "w"}, {{'d', "fx", 2}, {-1, nullptr, 2}}},
        {o, {"p", "-i"}, {{'i', nullptr, 3}, {-1, nullptr, 3}}},
        {o, {"p", "-", "-i", "x"}, {{-1, nullptr, 1}}},
        {o, {"p", "--", "-i", "x"}, {{-1, nullptr, 2}}},
        {o, {"p", "--x", "-i", "x"}, {{-1, nullptr, 2}}},
        {o, {"p", "-xd", "5"}, {{'x', nullptr, 1}, {'d', "5", 3}, {-1, nullptr, 3}}},
        {o, {"p", "-:"}, {{':', nullptr, 2}, {-1, nullptr, 2}}},
        {"ab:", {"p", "-aab", "v", "w"}, {{'a', nullptr, 1}, {'a', nullptr, 1}, {'b', "v", 3}, {-1, nullptr, 3}}},
        {"ab:", {"p", "-abv", "-a"}, {{'a', nullptr, 1}, {'b', "v", 2}, {'a', nullptr, 3}, {-1, nullptr, 3}}},
        {o, {"p"}, {{-1, nullptr, 1}}},
    };
    for (const Vector &v : vectors) {
        std::vector<char *> words;
        for (const char *w : v.words)
            words.push_back((char *)w);
        words.push_back(nullptr);
        option_index = 1;
        for (const Step &s : v.steps) {
            int letter = scan_option((int)v.words.size(), words.data(), v.options);
            SCOPED_TRACE(std::string(v.words.size() > 1 ? v.words[1] : "") + " step " + std::to_string(s.index));
            EXPECT_EQ(letter, s.letter);
            if (s.letter != -1) {
                EXPECT_EQ(option_letter, s.letter);
                if (s.argument == nullptr)
                    EXPECT_EQ(option_argument, nullptr);
                else
                    EXPECT_STREQ(option_argument, s.argument);
            }
            EXPECT_EQ(option_index, s.index);
        }
    }
    // The scanner's notes go to the trace log only, without letter or name.
    EXPECT_EQ(read_file(trace), "InitDebug\r\n: option requires an argument -- \n"
                                ": illegal option -- \n: illegal option -- \n");
    trace_enabled = 0;
    unlink(trace.c_str());
    rmdir(dir.c_str());
}

TEST(ScanOption, NumbersOfArguments) {
    struct Case {
        const char *text;
        int value;
    } cases[] = {
        {"8", 8},           {"-3", -3},          {"+7", 7},  {"abc", 0}, {"", 0},
        {"12abc", 12},      {"99999999999", INT_MAX}, {"-99999999999", INT_MIN + 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(option_number(c.text), c.value) << c.text;
}

TEST(DriverOptions, LaterOptionsOverrideEarlierOnes) {
    const char *words[] = {"dbforge", "-i", "a", "-f", "c1", "-i", "b", "-j", "4", "-e", "etc",
                           "-n", "2", "-d", "x", "-f", "c2", "rest", nullptr};
    option_index = 1;
    input_path = nullptr;
    driver_scan_options(18, (char **)words);
    EXPECT_STREQ(program_name, "dbforge");
    EXPECT_STREQ(input_path, "b");
    EXPECT_STREQ(config_path, "c2");
    EXPECT_STREQ(etc_directory, "etc");
    EXPECT_EQ(job_count, 4);
    EXPECT_EQ(database_number, 2);
    EXPECT_EQ(debug_level, 0);
    EXPECT_EQ(option_index, 17);

    // Without -n the number stays "not given"; the path has its default.
    const char *plain[] = {"dbforge", "-i", "in", nullptr};
    option_index = 1;
    database_number = DATABASE_NUMBER_NONE;
    driver_scan_options(3, (char **)plain);
    EXPECT_EQ(database_number, DATABASE_NUMBER_NONE);
    // Without -j, one thread per processor up to MAX_DEFAULT_JOBS (the -j 4 above is gone).
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(job_count, cpus < 1 ? 1 : cpus > MAX_DEFAULT_JOBS ? MAX_DEFAULT_JOBS : (int)cpus);
    EXPECT_STREQ(config_path, DEFAULT_CONFIG_PATH);
    EXPECT_EQ(quick_mode, 0);

    // -q takes no argument and may be grouped with other letters.
    const char *quick[] = {"dbforge", "-qi", "in", nullptr};
    option_index = 1;
    driver_scan_options(3, (char **)quick);
    EXPECT_EQ(quick_mode, 1);
    EXPECT_STREQ(input_path, "in");
    quick_mode = 0;
}

// What `meter` writes to standard output, with the meter reset to `total`.
static std::string meter_output(int total, const std::function<void()> &meter) {
    char path[] = "/tmp/driver_meter.XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    progress_total = total;
    progress_shown = 0;
    meter();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string bytes = read_file(path);
    unlink(path);
    return bytes;
}

// Runs show_progress on each n and returns what it wrote to standard output.
std::string meter_bytes(int total, const std::vector<int> &calls) {
    return meter_output(total, [&] {
        for (int n : calls)
            show_progress(n);
    });
}

// The same calls through show_progress_run, one run of consecutive n at a
// time (a single -1 stands alone).
std::string meter_run_bytes(int total, const std::vector<int> &calls) {
    return meter_output(total, [&] {
        for (size_t i = 0; i < calls.size();) {
            size_t j = i;
            while (calls[i] != -1 && j + 1 < calls.size() && calls[j + 1] == calls[j] + 1)
                j++;
            show_progress_run(calls[i], calls[j]);
            i = j + 1;
        }
    });
}

TEST(Progress, RunsGiveTheBytesOfSingleCalls) {
    std::vector<int> long_run;
    for (int n = 1; n <= 70000; n++)
        long_run.push_back(n);
    long_run.push_back(-1);
    struct Case {
        int total;
        std::vector<int> calls;
    } cases[] = {
        {1, {-1}}, {1, {-1, -1}}, {4, {0, 1, 2, 2, 1, 3, -1}}, {10, {1, 2, 3, 7, 8, 9, -1}},
        {70001, long_run},  // more than one buffer of bytes
    };
    for (const Case &c : cases)
        EXPECT_EQ(meter_run_bytes(c.total, c.calls), meter_bytes(c.total, c.calls)) << c.total;
}

TEST(Progress, ExactBytes) {
    const std::string back = "\b\b\b\b\b";
    struct Case {
        int total;
        std::vector<int> calls;
        std::string bytes;
    } cases[] = {
        // empty input: 100 % once, then back and the blank lines again
        {1, {-1}, "100 %\n\n"},
        {1, {-1, -1}, "100 %\n\n" + back + "\n\n"},
        // never goes down; a repeated value only moves back
        {4, {0, 1, 2, 2, 1, 3, -1},
         " 25 %" + back + " 50 %" + back + back + back + " 75 %" + back + "100 %\n\n"},
        {3, {0, 1, 2, -1}, " 33 %" + back + " 66 %" + back + "100 %\n\n"},
        // n * 100 beyond 32 bits
        {30000000, {29999999}, " 99 %"},
        {1000, {1}, ""},  // 0 % prints nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(meter_bytes(c.total, c.calls), c.bytes) << c.total;
}

}  // namespace
