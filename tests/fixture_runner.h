// Runs dbforge on a fixture and compares the result with the fixture's
// expectations. A fixture is a folder tests/fixtures/NAME holding
//
//   input.ldif, rosterd.conf   copied into the run's working directory
//                              (with any other top-level file)
//   args                       optional: extra words for the command line
//   dirs                       optional: directories to create (default "db")
//   expected/status            the exit status (required)
//   expected/stdout, stderr    the exact bytes, in the escaped form below
//                              (a missing stderr file means no output)
//   expected/trace             optional: dbforge.trc, escaped
//   expected/DIR/              for each directory of `dirs`: NEXTID as is,
//                              and NAME.dump, the dbforge-dump of NAME.dbb;
//                              the directory must hold exactly these files
//
// Escaped form: every byte as it is, except backslash (\\), backspace (\b),
// carriage return (\r) and any other byte below 0x20 but newline and tab, or
// of 0x7f and above (\xHH).
//
// The command is: dbforge -i input.ldif -f rosterd.conf ARGS EXTRA, so a test
// can run every fixture again with more options and expect the same result.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files_test_util.h"

// One run of a program.
typedef struct LoadRun {
    std::string root;      // temporary directory, removed by run_free
    std::string cwd;       // working directory of the program (root/run)
    std::string out;       // standard output
    std::string err;       // standard error
    int status;            // exit status; 128 + signal when killed
} LoadRun;

/* API */
// A text as a test name: every byte but letters and digits becomes "_".
std::string test_case_name(const std::string &text);
// Names the cases of a suite run over fixture names.
static inline std::string fixture_test_name(const ::testing::TestParamInfo<std::string> &info)
{
    return test_case_name(info.param);
}
// Source folder of a fixture.
std::string fixture_dir(const std::string &name);
// Every fixture that has an expected/ folder, sorted.
std::vector<std::string> fixture_names(void);
// The escaped form of the file comment above.
std::string escape_output(const std::string &bytes);
// Path of a program built in this tree (dbforge, dbforge-dump, ...).
std::string built_program(const std::string &name);
// A run in a new temporary directory: cwd is its "run" folder, which holds
// an empty "db" folder.
LoadRun load_run_new(void);
// Runs argv (argv[0] a path) in cwd with standard input from /dev/null.
void run_program(LoadRun *run, const std::vector<std::string> &argv);
// run_program with in_child called in the child just before the program
// starts (its descriptors already set); in_child ends the child with
// _exit(126) when what it sets up fails.
void run_program_with(LoadRun *run, const std::vector<std::string> &argv, void (*in_child)(void));
// In a child process: replaces it with argv (argv[0] a path), or ends it
// with status 127.
[[noreturn]] void exec_program(const std::vector<std::string> &argv);
// Copies the fixture's files into cwd and creates its directories.
void fixture_prepare(const std::string &name, const std::string &cwd);
// The fixture's command line with extra words appended.
std::vector<std::string> fixture_command(const std::string &name,
                                         const std::vector<std::string> &extra);
// Fresh temporary directory, fixture_prepare, run.
LoadRun run_fixture(const std::string &name, const std::vector<std::string> &extra);
// The same in an existing working directory (a second load into it).
void run_fixture_in(LoadRun *run, const std::string &name,
                    const std::vector<std::string> &extra);
// The exit status in the fixture's expected/status; a missing or malformed
// file fails the test and gives -1.
int fixture_status(const std::string &name);
// gtest expectations: the run matches every expectation of the fixture.
void expect_fixture_result(const std::string &name, const LoadRun &run);
// dbforge-dump of one database file.
std::string dump_file(const std::string &path);
// Names in a directory (no "." and ".."), sorted.
std::vector<std::string> list_dir(const std::string &path);
// Removes the run's temporary directory.
void run_free(LoadRun *run);
