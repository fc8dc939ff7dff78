// Configuration file reader: reads a file's logical lines and acts on each
// directive, global or of the current database section, handing the lines
// of other modules (database types, attributes, access, object classes) to
// them. Include files are read by a nested call sharing the current database.
#include "config/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/access.h"
#include "config/objectclass.h"
#include "config/syntax.h"
#include "support/debug.h"
#include "support/fatal.h"
#include "support/strarray.h"
#include "support/strhelp.h"
#include "support/trace.h"
#include "text/dn.h"

enum {
    DEFAULT_SIZE_LIMIT = 500,
    DEFAULT_TIME_LIMIT = 3600,
};

// backend_new copies this limit and the time limit into each new record, so a change made here
// later does not reach databases that already exist.
int global_size_limit = DEFAULT_SIZE_LIMIT;
int global_time_limit = DEFAULT_TIME_LIMIT;
int global_default_access = ACCESS_READ;
struct AccessRule *global_access_rules = nullptr;
// Starts as a string literal, so it must not be freed or written to before a srvtab line has
// replaced it with an allocated copy.
char *srvtab_path = (char *)"";
int log_level = 0;
int schema_check = 0;
char *default_referral = nullptr;
char *global_replication_log = nullptr;
// 0 until a lastmod line outside a database sets it to 1 for on or -1 for off.
int global_lastmod = 0;
char *attributes_path = nullptr;
char *object_classes_path = nullptr;
int max_sockets = 0;
int pool_threads = 0;
// 0 means not set yet; do_port fills it only in that state.
int port = 0;

// Files being read at this moment, the outermost included.
static int include_depth = 0;

// What a directive handler sees of its line.
typedef struct Directive {
    const char *path;
    int line;
    // Counts the keyword too, so a line with one argument has 2.
    int count;
    // tokens[0] is the keyword and the arguments start at 1. The handlers here copy a token before
    // storing it in a record or a global.
    char **tokens;
    // Points at the caller's variable rather than at a record, so a database line can change it
    // for the lines that follow, in this file and in the one including it.
    Backend **current;
} Directive;

// Called by dispatch only, after the argument check that the table row asks for.
typedef void (*DirectiveHandler)(const Directive *d);

typedef struct DirectiveEntry {
    const char *keyword;
    // Text after "<path>: line <n>: " written when the argument is missing
    // (then exit 1); null when the handler checks its own arguments.
    const char *missing;
    // False leaves out the "<path>: line <n>: " part; not looked at when missing is null.
    bool missing_has_location;
    DirectiveHandler handler;
} DirectiveEntry;

// Words other than "on" all count as off, with no message.
static bool is_on(const char *word)
{
    return strcasecmp(word, "on") == 0;
}

// Writes the warning itself; a caller that gets true only has to drop the line, and reading goes
// on.
static bool is_outside(const Directive *d, const char *keyword)
{
    if (*d->current != nullptr)
        return false;
    trace_error("%s: line %d: %s line must appear inside a database definition (ignored)\n",
                d->path, d->line, keyword);
    return true;
}

// Works on a copy, so the token keeps its spelling for messages. The result is allocated and
// belongs to whoever stores it.
static char *normalized_copy(const char *dn)
{
    return dn_normalize(string_copy(dn));
}

// An unknown type exits inside backend_new, so what is stored is a usable record. No handler sets
// the current database back to null: global limits have to come before the first database line.
static void do_database(const Directive *d)
{
    *d->current = backend_new(d->tokens[1]);
}

// atoi reports no error: a word without leading digits gives 0.
static void do_sizelimit(const Directive *d)
{
    int n = atoi(d->tokens[1]);
    if (*d->current != nullptr)
        (*d->current)->size_limit = n;
    else
        global_size_limit = n;
}

static void do_timelimit(const Directive *d)
{
    int n = atoi(d->tokens[1]);
    if (*d->current != nullptr)
        (*d->current)->time_limit = n;
    else
        global_time_limit = n;
}

// Outside a database the line is dropped without a warning, unlike those checked by is_outside.
// The word that counts is "yes", not "on".
static void do_client(const Directive *d)
{
    if (*d->current != nullptr)
        (*d->current)->client = strcasecmp(d->tokens[1], "yes") == 0 ? 1 : 0;
}

static void do_suffix(const Directive *d)
{
    // Comes before the section check, so one line can draw both warnings. Only the first argument
    // is used.
    if (d->count > 2)
        trace_error("%s: line %d: extra cruft after <dn> in \"suffix %s\" line (ignored)\n",
                    d->path, d->line, d->tokens[1]);
    if (is_outside(d, "suffix"))
        return;
    // Added to the list, so a database may have several suffix lines.
    strarray_add(&(*d->current)->suffixes, normalized_copy(d->tokens[1]));
}

static void do_rootdn(const Directive *d)
{
    if (!is_outside(d, "rootdn"))
        (*d->current)->root_dn = normalized_copy(d->tokens[1]);
}

static void do_rootpw(const Directive *d)
{
    if (!is_outside(d, "rootpw"))
        (*d->current)->root_password = string_copy(d->tokens[1]);
}

static void do_readonly(const Directive *d)
{
    if (!is_outside(d, "readonly"))
        (*d->current)->read_only = is_on(d->tokens[1]) ? 1 : 0;
}

static void do_referral(const Directive *d)
{
    // string_append may move the text, so its return value is what must be kept. The setting is
    // global even when the line stands inside a database section.
    default_referral = string_append(string_copy("Referral:\n"), d->tokens[1]);
}

static void do_objectclass(const Directive *d)
{
    objectclass_parse(*d->current, d->path, d->line, d->count, d->tokens);
}

// Hands over the line without its keyword: of three tokens, "attribute" and two more,
// syntax_directive gets the last two and a count of 2.
static void do_attribute(const Directive *d)
{
    syntax_directive(d->path, d->line, d->count - 1, d->tokens + 1);
}

static void do_schemacheck(const Directive *d)
{
    schema_check = is_on(d->tokens[1]) ? 1 : 0;
}

// With no current database the null pointer sends the rule to global_access_rules.
static void do_access(const Directive *d)
{
    access_parse(*d->current, d->path, d->line, d->count, d->tokens);
}

static void do_defaultaccess(const Directive *d)
{
    int level = access_level_parse(d->tokens[1]);
    if (*d->current != nullptr) {
        // -1 has all bits set and would read as every access level at once, so it must not be
        // stored. The lowest valid level is 1, which leaves 0 free in a record to mean that none
        // was set.
        if (level == -1) {
            trace_fatal(" %s: line %d: bad access \"%s\" expecting [self]{none|compare|read|write}\n",
                        d->path, d->line, d->tokens[1]);
        }
        (*d->current)->default_access = level;
    } else {
        if (level == -1) {
            trace_fatal("%s: line %d: bad access \"%s\" expecting [self]{none|compare|read|write}\n",
                        d->path, d->line, d->tokens[1]);
        }
        global_default_access = level;
    }
}

static void do_loglevel(const Directive *d)
{
    log_level = atoi(d->tokens[1]);
}

static void do_replica(const Directive *d)
{
    if (is_outside(d, "replica"))
        return;
    // The first "host=" token wins and the others are ignored. Adding 5 skips "host=", so
    // "host=a:389" is stored as "a:389", port included.
    for (int i = 1; i < d->count; i++)
        if (strncasecmp(d->tokens[i], "host=", 5) == 0) {
            strarray_add(&(*d->current)->replicas, string_copy(d->tokens[i] + 5));
            return;
        }
    trace_error("%s: line %d: missing host in \"replica\" line (ignored)\n", d->path, d->line);
}

static void do_updatedn(const Directive *d)
{
    if (!is_outside(d, "updatedn"))
        (*d->current)->update_dn = normalized_copy(d->tokens[1]);
}

static void do_replogfile(const Directive *d)
{
    if (*d->current != nullptr)
        (*d->current)->replication_log = string_copy(d->tokens[1]);
    else
        global_replication_log = string_copy(d->tokens[1]);
}

static void do_lastmod(const Directive *d)
{
    // Off is -1 rather than 0, because 0 stands for a missing lastmod line.
    int value = is_on(d->tokens[1]) ? 1 : -1;
    if (*d->current != nullptr)
        (*d->current)->lastmod = value;
    else
        global_lastmod = value;
}

// The included file shares the current database; the including file goes
// on with whatever database is current at the end of it.
static void read_included(const Directive *d)
{
    // The name has to last for the whole nested read, where it is the path shown in messages, and
    // is freed after it.
    char *name = string_copy(d->tokens[1]);
    // The outermost file counts as 1. With a limit of 3, that file, its include and the include of
    // that one are read, and a fourth level exits. This is also what ends a file that includes
    // itself.
    if (include_depth >= CONFIG_MAX_INCLUDE_DEPTH) {
        trace_fatal("%s: line %d: include files nested deeper than %d, \"%s\" not read (include loop?)\n",
                    d->path, d->line, CONFIG_MAX_INCLUDE_DEPTH, name);
    }
    config_read_file(name, d->current);
    free(name);
}

// The path is kept for later use and the file is read at once, under the same depth limit and
// current database as an include line.
static void do_pathattributs(const Directive *d)
{
    attributes_path = string_copy(d->tokens[1]);
    read_included(d);
}

static void do_pathobjectclass(const Directive *d)
{
    object_classes_path = string_copy(d->tokens[1]);
    read_included(d);
}

static void do_srvtab(const Directive *d)
{
    srvtab_path = string_copy(d->tokens[1]);
}

static void do_sockets(const Directive *d)
{
    int n = atoi(d->tokens[1]);
    // Only negative numbers are refused; 0, the starting value, is accepted.
    if (n < 0) {
        trace_fatal("invalid number of sockets\n");
    }
    max_sockets = n;
}

static void do_poolthread(const Directive *d)
{
    int n = atoi(d->tokens[1]);
    if (n < 0) {
        trace_fatal("invalid number of of thread in pool\n");
    }
    pool_threads = n;
}

static void do_port(const Directive *d)
{
    // The first nonzero value stays, be it from an earlier line or set before reading began; later
    // port lines change nothing.
    if (port == 0)
        port = atoi(d->tokens[1]);
}

// A handler that reads tokens[1] needs a message in its row, because dispatch checks the argument
// count only where there is one. Rows with null get lines of the keyword alone. Keywords are
// matched ignoring case, so two rows must not differ by case only.
static const DirectiveEntry directives[] = {
    {"database", "missing type in \"database <type>\" line\n", true, do_database},
    {"sizelimit", "missing limit in \"sizelimit <limit>\" line\n", true, do_sizelimit},
    {"timelimit", "missing limit in \"timelimit <limit>\" line\n", true, do_timelimit},
    {"client", "missing limit in \"client <yes/no>\" line\n", true, do_client},
    {"suffix", "missing dn in \"suffix <dn>\" line\n", true, do_suffix},
    {"rootdn", "missing dn in \"rootdn <dn>\" line\n", true, do_rootdn},
    {"rootpw", "missing passwd in \"rootpw <passwd>\" line\n", true, do_rootpw},
    {"readonly", "missing on|off in \"readonly <on|off>\" line\n", true, do_readonly},
    {"referral", "missing URL in \"referral <URL>\" line\n", true, do_referral},
    {"objectclass", nullptr, false, do_objectclass},
    {"attribute", nullptr, false, do_attribute},
    {"schemacheck", "missing on|off in \"schemacheck <on|off>\" line\n", true, do_schemacheck},
    {"access", nullptr, false, do_access},
    {"defaultaccess", "missing limit in \"defaultaccess <access>\" line\n", true, do_defaultaccess},
    {"loglevel", "missing level in \"loglevel <level>\" line\n", true, do_loglevel},
    {"replica", "missing host in \"replica <host[:port]>\" line\n", true, do_replica},
    {"updatedn", "missing dn in \"updatedn <dn>\" line\n", true, do_updatedn},
    {"replogfile", "missing dn in \"replogfile <filename>\" line\n", true, do_replogfile},
    {"lastmod", "missing on|off in \"lastmod <on|off>\" line\n", true, do_lastmod},
    {"include", "missing filename in \"include <filename>\" line\n", true, read_included},
    {"PathAttributs", "missing filename in \"PathAttributs <filename>\" line\n", true, do_pathattributs},
    {"PathObjectclass", "missing filename in \"PathObjectclass <filename>\" line\n", true,
     do_pathobjectclass},
    {"srvtab", "missing filename in \"srvtab <filename>\" line\n", true, do_srvtab},
    {"sockets", "missing maximum number of sockets allowed\n", false, do_sockets},
    {"PoolThread", "missing maximum number of thread in pool\n", false, do_poolthread},
    {"port", "missing filename in \"port <port number>\" line \n", true, do_port},
};

static const DirectiveEntry *find_directive(const char *keyword)
{
    for (const DirectiveEntry &e : directives)
        if (strcasecmp(e.keyword, keyword) == 0)
            return &e;
    return nullptr;
}

static void dispatch(const Directive *d)
{
    // The table is searched first, so a database type's op_config sees only keywords that have no
    // row here and cannot take over one that has.
    const DirectiveEntry *e = find_directive(d->tokens[0]);
    if (e == nullptr) {
        Backend *be = *d->current;
        if (be != nullptr && be->op_config != nullptr)
            be->op_config(be, d->path, d->line, d->count, d->tokens);
        else if (be != nullptr)
            trace_error("%s: line %d: unknown directive \"%s\" inside database definition (ignored)\n",
                        d->path, d->line, d->tokens[0]);
        else
            trace_error("%s: line %d: unknown directive \"%s\" outside database definition (ignored)\n",
                        d->path, d->line, d->tokens[0]);
        return;
    }
    // This is what lets the handlers use tokens[1] without a check of their own.
    if (e->missing != nullptr && d->count < 2) {
        // trace_fatal exits, so the second call is reached only when the location is left out.
        if (e->missing_has_location)
            trace_fatal("%s: line %d: %s", d->path, d->line, e->missing);
        trace_fatal("%s", e->missing);
    }
    e->handler(d);
}

// "line %d (%s)", hiding the password of a rootpw line.
static void trace_line(int number, const char *line)
{
    // The tokenizer gets a copy, because the line is still printed whole below and split by
    // config_read_file afterwards.
    char *copy = string_copy(line);
    char *keyword = config_next_token(copy, " \t");
    if (keyword != nullptr && strcasecmp(keyword, "rootpw") == 0)
        trace_write("line %d (%s)\n", number, keyword);
    else
        trace_write("line %d (%s)\n", number, line);
    free(copy);
}

// Remembers where each list ends: the number of backends, and the last object class and last
// global rule, null for an empty list. The mark holds pointers into the lists, so those nodes must
// still exist when it is released.
void config_reading_mark(ConfigReading *mark)
{
    mark->backends = backend_count;
    mark->classes = nullptr;
    for (ObjectClass *oc = object_classes; oc != nullptr; oc = oc->next)
        mark->classes = oc;
    mark->rules = nullptr;
    for (AccessRule *r = global_access_rules; r != nullptr; r = r->next)
        mark->rules = r;
}

// Takes off what was appended since the mark. Plain settings such as global_size_limit or port
// keep the values they were given in between.
void config_reading_release(const ConfigReading *mark)
{
    backend_truncate(mark->backends);
    objectclass_truncate(mark->classes);
    // The link where the newer rules begin. With A and B present at the mark and C and D added
    // since, it is B's next: C and D are freed and B becomes the last again. If the list was empty
    // at the mark, it is the list head itself.
    AccessRule **end = mark->rules != nullptr ? &mark->rules->next : &global_access_rules;
    access_rules_free(*end);
    *end = nullptr;
}

// Returns only when the file was read to its end; failures exit the process. *current may be null
// at the start and holds the last database opened when the call is over.
void config_read_file(const char *path, Backend **current)
{
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        // Saved at once, since the trace call may change errno before the text is made.
        int error = errno;
        trace_error("could not open config file \"%s\" - absolute path?\n", path);
        fprintf(stderr, "%s: %s\n", path, strerror(error));
        fatal_exit("could not open config file \"%s\" - absolute path?", path);
    }
    if (debug_level & DEBUG_CONFIG)
        trace_write("reading config file %s\n", path);

    // Counted before the first line is handled, so an include in this file is measured against a
    // depth that contains it.
    include_depth++;
    ConfigReader reader;
    reader.token_count = 0;
    reader.file = file;
    config_reset_reader(&reader);
    for (char *line = config_read_line(file, &reader); line != nullptr;
         line = config_read_line(file, &reader)) {
        // A comment needs its "#" in the first column.
        if (line[0] == '\0' || line[0] == '#')
            continue;
        // Has to come before the split, while the line is still in one piece.
        if (debug_level & DEBUG_CONFIG)
            trace_line(reader.line_number, line);
        config_split_line(line, &reader.token_count, reader.tokens);
        // dispatch looks at tokens[0], so a line that yields no token must stop here.
        if (reader.token_count == 0) {
            trace_error("%s: line %d: bad config line (ignored)\n", path, reader.line_number);
            continue;
        }
        Directive d = {path, reader.line_number, reader.token_count, reader.tokens, current};
        dispatch(&d);
    }
    // A file that opens but cannot be read (a directory, an I/O error) must
    // not pass for an empty one.
    if (ferror(file)) {
        int error = errno;
        int failed_line = reader.line_number < 0 ? 1 : reader.line_number + 1;
        trace_error("%s: line %d: could not read config file: %s\n", path, failed_line,
                    strerror(error));
        fprintf(stderr, "%s: %s\n", path, strerror(error));
        fatal_exit("%s: line %d: could not read config file: %s", path, failed_line,
                   strerror(error));
    }
    // Undoes the increment above. The error paths skip it, which does no harm as they end the
    // process.
    include_depth--;
    fclose(file);
}
