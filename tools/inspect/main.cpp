// dbforge-inspect: reads, searches, exports and verifies a database that
// dbforge has loaded, selecting it from the configuration file as dbforge
// does. The commands live in the other files of this folder.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loader/driver.h"
#include "store/ldbm_config.h"
#include "support/alloc.h"
#include "support/std_descriptors.h"
#include "support/trace.h"
#include "text/ldif_modern.h"
#include "tools/inspect/inspect.h"
#include "tools/filecheck/read_guard.h"

// Parses the command line, checks it against a table of commands and carries out one command per
// run. Options and plain words are separated first; the first word names the command and the rest
// are its arguments. Nothing of the database is touched until the word count and the option
// combinations have passed, since every misuse ends in the usage text. The check command only
// selects the database, while the others run between opening and closing its stores. The command's
// result becomes the exit status unless standard output could not be written.
static const char USAGE[] =
    "usage: " INSPECT_NAME " [-f configfile] [-n databasenumber] [-d debuglevel] [-v] [-s] [-r]\n"
    "                       command [arguments]\n"
    "commands:\n"
    "  stats                 entries, records per file, index keys and file sizes\n"
    "  entry DN              the entry with that DN, in LDIF\n"
    "  id N                  the entry with that id, in LDIF\n"
    "  children DN           the DNs of its children (\"\" for the entries without parent)\n"
    "  keys ATTR [PREFIX]    the index keys of an attribute, with their lists\n"
    "  search FILTER         the DNs of the entries matching an LDAP filter\n"
    "                        (-v whole entries, -s check every entry without the indexes)\n"
    "  export                every entry as LDIF, in id order\n"
    "  verify [LDIF]         the consistency of the database, and with LDIF whether\n"
    "                        it holds what a load of that file writes\n"
    "  check [--schema] [--max N] LDIF\n"
    "                        what a load of LDIF would drop or warn about, without\n"
    "                        loading it (--schema: the schema check of the server)\n"
    "  (-r: check and verify read LDIF as dbforge -r does)\n";

typedef struct Command {
    const char *name;
    int min_words;   // arguments after the command's name
    int max_words;
} Command;

// A new command needs a row here and a branch in run: a name listed here without a branch would be
// carried out as verify.
static const Command COMMANDS[] = {
    {"stats", 0, 0},    {"entry", 1, 1},  {"id", 1, 1},     {"children", 1, 1},
    {"keys", 1, 2},     {"search", 1, 1}, {"export", 0, 0}, {"verify", 0, 1},
    {"check", 1, 1},
};

// Goes to standard error, so that redirected output such as an export never receives the usage
// text.
[[noreturn]] static void usage(void)
{
    fputs(USAGE, stderr);
    exit(INSPECT_USAGE);
}

// Here w still holds the command's name at index 0, so its arguments start at 1. The pointers
// taken from w stay valid only while the caller keeps the vector unchanged.
static int run(InspectDb *db, const std::string &name, const std::vector<std::string> &w,
               int verbose, int scan)
{
    const char *a1 = w.size() > 1 ? w[1].c_str() : nullptr;
    const char *a2 = w.size() > 2 ? w[2].c_str() : nullptr;
    if (name == "stats")
        return inspect_stats(db);
    if (name == "entry")
        return inspect_entry(db, a1);
    if (name == "id")
        return inspect_id(db, a1);
    if (name == "children")
        return inspect_children(db, a1);
    // The prefix is optional: without one an empty text is passed, not null.
    if (name == "keys")
        return inspect_keys(db, a1, a2 != nullptr ? a2 : "");
    if (name == "search")
        return inspect_search(db, a1, verbose, scan);
    if (name == "export")
        return inspect_export(db);
    // Reached for verify only, as main has matched the name against the table and handles check
    // itself. Without an LDIF argument a1 is null here.
    return inspect_verify(db, a1);
}

int main(int argc, char **argv)
{
    std_descriptors_open();
    read_guard_install(INSPECT_NAME);
    alloc_failure_exit_install();
    ldbm_type_register();
    const char *config = DEFAULT_CONFIG_PATH;
    int number = DATABASE_NUMBER_NONE;
    int verbose = 0;
    int scan = 0;
    int schema = 0;
    long max_problems = 0;   // 0: --max not given
    std::vector<std::string> words;
    // Options may come before or after the command; "--" ends them.
    bool options = true;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (options && strcmp(a, "--") == 0) {
            options = false;
        } else if (options && strcmp(a, "--schema") == 0) {
            schema = 1;
        } else if (options && strcmp(a, "--max") == 0) {
            char *end = nullptr;
            // strtol reports overflow only through errno and does not reset it on success, so an
            // older error has to be cleared first.
            errno = 0;
            max_problems = i + 1 < argc ? strtol(argv[++i], &end, 10) : 0;
            // With no argument left, end is still null and the test stops before reading it. "10x"
            // leaves end at the x, an empty text leaves end at its start, and 0 or less is refused
            // too.
            if (end == nullptr || *end != '\0' || end == argv[i] || errno != 0 ||
                max_problems <= 0)
                usage();
        } else if (options && a[0] == '-' && a[1] != '\0') {
            char letter = a[1];
            // Flags cannot be joined: "-vs" fails the test for a lone letter and ends in the usage
            // text.
            if (letter == 'v' && a[2] == '\0') {
                verbose = 1;
            } else if (letter == 's' && a[2] == '\0') {
                scan = 1;
            } else if (letter == 'r' && a[2] == '\0') {
                ldif_modern_enabled = 1;
            } else if (letter == 'f' || letter == 'n' || letter == 'd') {
                // The value may be attached or follow as its own argument: "-n2" and "-n 2" give
                // the same number, the second form also consuming the next argument.
                const char *value = a[2] != '\0' ? a + 2 : (i + 1 < argc ? argv[++i] : nullptr);
                if (value == nullptr)
                    usage();
                if (letter == 'f')
                    config = value;
                else if (letter == 'n')
                    number = option_number(value);
                else
                    debug_level = option_number(value);
            } else {
                usage();
            }
        } else {
            words.push_back(a);
        }
    }
    if (words.empty())
        usage();
    const Command *command = nullptr;
    for (const Command &c : COMMANDS)
        if (words[0] == c.name)
            command = &c;
    // The name itself is not counted: "keys cn ab" has three words and gives 2, the most that keys
    // accepts.
    int given = (int)words.size() - 1;
    if (command == nullptr || given < command->min_words || given > command->max_words)
        usage();
    // Since --max accepts only values above 0, a non-zero limit proves that the option was given.
    if ((schema || max_problems != 0) && words[0] != "check")
        usage();
    if (ldif_modern_enabled && words[0] != "check" && !(words[0] == "verify" && given == 1))
        usage();

    trace_init(INSPECT_TRACE_FILE);
    InspectDb db;
    int status;
    if (words[0] == "check") {
        // the file is checked before any load: the database need not exist
        inspect_select(&db, config, number);
        status = inspect_check(&db, words[1].c_str(), schema, max_problems);
    } else {
        // Needs no status test: when the database cannot be opened, the call ends the program with
        // exit 1.
        inspect_open(&db, config, number);
        status = run(&db, words[0], words, verbose, scan);
        inspect_close(&db);
    }
    // Output is buffered, so a full disk may show only at this flush; ferror also catches a write
    // that failed earlier. Either one replaces the command's own status, so a cut-off export does
    // not pass as complete.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        perror(INSPECT_NAME ": standard output");
        return INSPECT_FAILED;
    }
    return status;
}
