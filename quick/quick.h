// Quick mode (-q): the same load, written much faster. The input is read
// once; records and lists are gathered in memory (spilled to temporary
// files above the budget) and every file is written once, in key order, by
// job_count worker threads, with one sync per file at the end. The files
// hold exactly the keys and data of a load without -q, and the console and
// trace output is the same.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

struct Backend;

#define QUICK_MEMORY_VARIABLE "DBFORGE_MEMORY"

enum {
    QUICK_DEFAULT_BUDGET_MB = 1024,
};

/* API */
// Runs the entry pass, the DN pass, the driver's scan and the index passes
// of the load in quick mode, on the database the driver selected (be,
// number K). The names of the index files written go into *written. Every
// open file of the database is synced on any way out of the program.
void quick_passes(Backend *be, int number, const char *input, const char *config,
                  std::unordered_set<std::string> *written);
// The list budget in bytes from a DBFORGE_MEMORY text ("64M", "1G", "512K"
// or bytes), or 0 when the text is not a size.
size_t quick_parse_budget(const char *text);
