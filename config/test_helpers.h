// Helpers of the configuration tests: running a reading in a child process
// so that exits and process-wide settings stay out of the test process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "config/backend.h"
#include "config/config.h"
#include "support/files_test_util.h"
#include "support/trace.h"

// Outcome of a child run: its exit status (-1 when killed by a signal),
// the trace file and what the probe reported.
typedef struct ChildRun {
    int status;
    std::string trace;
    std::string report;
} ChildRun;

// Runs body in a child whose trace file is dir/trace and whose debug_level
// is debug; body's result is the report. A body that exits leaves no report.
inline ChildRun run_child(const std::string &dir, const std::function<std::string()> &body,
                          int debug = 0)
{
    std::string trace_path = dir + "/trace";
    std::string report_path = dir + "/report";
    remove(report_path.c_str());
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        trace_init(trace_path.c_str());
        debug_level = debug;
        std::string report = body();
        write_file(report_path, report);
        fflush(nullptr);
        _exit(0);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    ChildRun run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.trace = read_file(trace_path);
    run.report = read_file(report_path);
    return run;
}

// backend_count when run_config began its reading, in the child.
inline int first_backend_of_run = 0;

// Writes text to dir/rosterd.conf, reads it in a child and runs probe
// (which may be empty) on what was stored.
inline ChildRun run_config(const std::string &dir, const std::string &text,
                           const std::function<std::string()> &probe = nullptr, int debug = 0)
{
    std::string path = dir + "/rosterd.conf";
    write_file(path, text);
    return run_child(dir, [&]() {
        Backend *current = nullptr;
        first_backend_of_run = backend_count;
        config_read_file(path.c_str(), &current);
        return probe ? probe() : std::string();
    }, debug);
}

// Every "@" of pattern replaced by text.
inline std::string expand(const std::string &pattern, const std::string &text)
{
    std::string out;
    for (char c : pattern)
        if (c == '@')
            out += text;
        else
            out += c;
    return out;
}

// Points the trace log of this process at a fresh file; returns its path.
inline std::string trace_to_temp_file(void)
{
    std::string path = make_temp_dir() + "/trace";
    trace_init(path.c_str());
    return path;
}
