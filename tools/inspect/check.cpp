// check: reads an LDIF file with the loader's own record reader and line
// parser and reports, line by line, what a load of it would drop, warn about
// or leave unindexed, and with --schema what the server's schema check would
// refuse. One pass; besides the DN set of the quick load (which gives the DN
// pass's verdicts), memory holds one record and one entry per distinct type.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "config/backend.h"
#include "config/syntax.h"
#include "quick/dn_set.h"
#include "store/index_rule.h"
#include "store/ldbm_config.h"
#include "support/input_stream.h"
#include "text/dn.h"
#include "text/ldif.h"
#include "text/ldif_modern.h"
#include "tools/inspect/check.h"
#include "tools/inspect/inspect.h"

// Each record is read once and goes through two views: the text that the line splitter and parser
// change in place, and an untouched shadow copy used to count lines and explain refusals.
// check_record walks the lines, looks up their types and hands the entry's DN to check_dn.
// Problems from these steps collect in the CheckRun; flush_notes prints them when the record is
// done and raises the stop flag that check_file tests before reading on. The counts kept while
// printing decide the exit status in summary. The file-wide input pointer must be set before the
// first note, since check_note maps line numbers through it.
enum {
    METER_EVERY = 256,        // records between two looks at the file position
    PERCENT_FULL = 100,
};

// Indexed by the CHECK_ kinds, so the order must follow the enum in check.h. A kind added there
// without a name here leaves a null pointer that the printing would use.
static const char *const KIND_NAMES[CHECK_KINDS] = {
    "dropped line",        "zero byte",          "no dn",
    "duplicate dn",        "parent not loaded",  "outside suffixes",
    "not indexed",         "value cut in index", "no object class",
    "missing attribute",   "attribute not allowed", "undefined object class",
};

// Kinds whose problem loses data in a load (status 1).
static int kind_drops(int kind)
{
    return kind == CHECK_DROPPED_LINE || kind == CHECK_ZERO_BYTE || kind == CHECK_NO_DN ||
           kind == CHECK_DUPLICATE_DN;
}

// The DN pass's view of the file: the DN set, and per entry the first
// physical line of its record (to name where a duplicated DN was first given).
typedef struct CheckDns {
    QuickDns set;
    // Gets one element for each entry, also for one without a DN, so that position and entry id
    // stay in step.
    std::vector<int> lines;                       // entry id - 1 -> first line
    // Filled only when a DN turns up again. The line is already mapped to the source file and must
    // not be mapped a second time.
    std::unordered_map<std::string, int> first;   // duplicated DN -> line of its first entry
} CheckDns;

void check_lower(const char *text, std::string *out)
{
    out->assign(text);
    for (char &c : *out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
}

// The file being checked; with -r its lines are counted in the plain text
// the filter gives, and reported as lines of the file itself.
static FILE *checked_input;

static int source_line(int line)
{
    return ldif_modern_source_line(checked_input, line);
}

void check_note(CheckRun *run, int line, int kind, const char *format, ...)
{
    // Callers pass lines as the reader counts them; the mapping is done here, once.
    line = source_line(line);
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::string text = buf;
    if (n >= (int)sizeof buf) {
        // vsnprintf returns the full length without the terminator, so a message of 1024 bytes no
        // longer fits the buffer. A message of 1500 bytes gets 1501 for the second pass and is
        // then cut back to 1500. The argument list was used up by the first pass and has to be
        // started again.
        text.resize((size_t)n + 1);
        va_start(ap, format);
        vsnprintf(&text[0], text.size(), format, ap);
        va_end(ap);
        text.resize((size_t)n);
    }
    run->notes.push_back({line, kind, std::move(text)});
}

CheckType *check_type(CheckRun *run, const char *type, int line)
{
    std::string key;
    check_lower(type, &key);
    auto it = run->types.find(key);
    if (it != run->types.end())
        return &it->second;
    CheckType t = {};
    ldbm_index_lookup(run->li, type, &t.mask, &t.syntax);
    // A type without an index mask has nothing to refuse. As later sightings return from the map
    // above, a refused type is noted once in a run, at its first line.
    const char *refused = t.mask != 0 ? index_pass_refusal(type) : nullptr;
    if (refused != nullptr)
        check_note(run, line, CHECK_NOT_INDEXED,
                   "attribute type %s is indexed, but a load gives it no index file: it %s",
                   check_quoted(type, strlen(type)).c_str(), refused);
    // the keys of these kinds are made from the value as a text
    t.cut = refused == nullptr && (t.mask & (INDEX_EQUALITY | INDEX_APPROX | INDEX_SUB)) &&
            !(t.syntax & SYNTAX_BIN);
    t.is_objectclass = key == "objectclass";
    t.is_dn = key == "dn";
    auto made = run->types.emplace(key, t).first;
    // The name points at the map's own key. Elements of an unordered_map stay in place when it
    // grows, so this pointer and the returned one hold for the whole run, and equal types can be
    // told by comparing name pointers.
    made->second.name = &made->first;
    return &made->second;
}

static int count_newlines(const char *p, size_t n)
{
    int count = 0;
    const char *end = p + n;
    // memchr works on a length, so zero bytes in the text do not end the count.
    while (p < end && (p = (const char *)memchr(p, '\n', (size_t)(end - p))) != nullptr) {
        count++;
        p++;
    }
    return count;
}

// 1 when the upper-cased normalized dn is one of be's suffixes or lies below
// one: the suffix ends it after an unescaped separator.
static int under_suffix(Backend *be, const char *dn)
{
    size_t m = strlen(dn);
    for (int i = 0; be->suffixes != nullptr && be->suffixes[i] != nullptr; i++) {
        const char *s = be->suffixes[i];
        size_t n = strlen(s);
        if (n > m || strcasecmp(dn + m - n, s) != 0)
            continue;
        // An exact match has to leave here: with n equal to m the subtraction below would wrap
        // around.
        if (n == m)
            return 1;
        size_t at = m - n - 1;
        if (dn[at] != ',' && dn[at] != ';')
            continue;
        // An odd number of backslashes escapes the separator, an even number is only escaped
        // backslashes. With suffix O=X, the DN CN=A,O=X has its comma at 4 with none before it and
        // matches; CN=A\,O=X has its comma at 5 with one before it, so there the comma belongs to
        // the value.
        size_t backslashes = 0;
        while (backslashes < at && dn[at - 1 - backslashes] == '\\')
            backslashes++;
        if (backslashes % 2 == 0)
            return 1;
    }
    return 0;
}

// The DN pass's verdicts on one entry, the suffix test and the schema.
static void check_dn(CheckRun *run, CheckDns *dns, char *dn, int first_line)
{
    int entry = run->entries;
    if (dn == nullptr) {
        quick_dns_note(&dns->set, nullptr);
        dns->lines.push_back(first_line);
        check_note(run, first_line, CHECK_NO_DN, "entry %d has no \"dn\" line", entry);
        return;
    }
    // Works in place on the record text, so the messages below show the normalized upper-case DN,
    // not the spelling in the file.
    dn_normalize_upper(dn);
    // Has to come before the note of this DN, so that the id found is that of an earlier entry.
    ID before = quick_dns_find(&dns->set, dn);
    int flags = quick_dns_note(&dns->set, dn);
    dns->lines.push_back(first_line);
    std::string quoted = check_quoted(dn, strlen(dn));
    if (flags & QUICK_DN_DUPLICATE) {
        auto it = dns->first.find(dn);
        // The first line is stored at the second sighting. A DN given by entries 1, 5 and 9 is
        // thus reported for both 5 and 9 with the line of entry 1, whatever id the lookup gives by
        // then.
        if (it == dns->first.end())
            it = dns->first.emplace(dn, source_line(dns->lines[before - 1])).first;
        check_note(run, first_line, CHECK_DUPLICATE_DN,
                   "entry %d %s was given first at line %d", entry, quoted.c_str(), it->second);
    }
    if (flags & QUICK_DN_NO_FATHER) {
        const char *comma = strchr(dn, ',');
        if (comma == nullptr)
            check_note(run, first_line, CHECK_PARENT,
                       "entry %d %s has no parent DN and is not the first entry", entry,
                       quoted.c_str());
        else
            check_note(run, first_line, CHECK_PARENT,
                       "entry %d %s comes before its parent %s is loaded", entry,
                       quoted.c_str(), check_quoted(comma + 1, strlen(comma + 1)).c_str());
    }
    // A database without configured suffixes skips this test instead of reporting every entry.
    if (run->be->suffixes != nullptr && !under_suffix(run->be, dn))
        check_note(run, first_line, CHECK_SUFFIX,
                   "entry %d %s is under none of the database's suffixes", entry,
                   quoted.c_str());
    if (run->schema)
        schema_check_entry(run, quoted.c_str(), first_line);
}

// Notes a value whose index keys lose the bytes after a zero byte.
static void check_value(CheckRun *run, const char *type, const char *value, int length,
                        int line)
{
    // The length comes from parse_line, so the search can look past a zero byte. For the seven
    // bytes abc, zero, def the note says 3 of 7.
    const char *zero = (const char *)memchr(value, '\0', (size_t)length);
    if (zero == nullptr)
        return;
    check_note(run, line, CHECK_VALUE_CUT,
               "a value of %s holds a zero byte after %d of its %d bytes: "
               "its index keys keep only the bytes before it",
               check_quoted(type, strlen(type)).c_str(), (int)(zero - value), length);
}

// Every line of one record; shadow is an untouched copy of its text.
static void check_record(CheckRun *run, CheckDns *dns, char *text, const char *shadow,
                         int first_line)
{
    // Both lists hold pointers into the text of the record before, which is gone by now.
    run->attributes.clear();
    run->classes.clear();
    char *cursor = text;
    char *line;
    char *dn = nullptr;
    int physical = first_line;
    size_t done = 0;
    while ((line = next_ldif_line(&cursor)) != nullptr) {
        size_t at = (size_t)(line - text);
        physical += count_newlines(shadow + done, at - done);
        done = at;
        char *type;
        char *value;
        int length;
        if (parse_line(line, &type, &value, &length) != 0) {
            std::string why;
            // parse_line may already have changed the line, so the reason is worked out from the
            // same offset in the shadow.
            check_bad_line(shadow + at, &why);
            check_note(run, physical, CHECK_DROPPED_LINE, "%s", why.c_str());
            continue;
        }
        // The DN comes from the first line spelt exactly "dn". The is_dn flag below accepts other
        // letter case too, and keeps such lines out of the schema's attribute list.
        if (dn == nullptr && strcmp(type, "dn") == 0)
            dn = value;
        CheckType *t = check_type(run, type, physical);
        if (t->cut)
            check_value(run, type, value, length, physical);
        if (!run->schema || t->is_dn)
            continue;
        if (t->is_objectclass) {
            run->classes.push_back({nullptr, value, physical});
            continue;
        }
        int known = 0;
        // Comparing pointers is enough, as check_type gives one name per lower-cased type. Later
        // values of a type add nothing, so the list keeps the line of the first.
        for (const CheckSeen &a : run->attributes)
            known |= a.name == t->name;
        if (!known)
            run->attributes.push_back({t->name, type, physical});
    }
    // Runs last because the schema check needs the complete attribute and class lists.
    check_dn(run, dns, dn, first_line);
}

static void meter_clear(CheckRun *run)
{
    // The blanks between the two carriage returns overwrite the figure, and -1 makes the next
    // meter_show draw it again even if the percentage is the same.
    if (run->meter_shown >= 0) {
        fputs("\r        \r", stderr);
        run->meter_shown = -1;
    }
}

static void meter_show(CheckRun *run, FILE *in)
{
    if (!run->meter || run->entries % METER_EVERY != 0)
        return;
    if (run->size > 0) {
        off_t at = ftello(in);
        // Multiplied before dividing, in long long: 5000 of 20000 bytes gives 25, where dividing
        // first would give 0. A position that cannot be told counts as 0.
        int percent = at > 0 ? (int)((long long)at * PERCENT_FULL / run->size) : 0;
        // The file may have grown since its size was taken.
        if (percent > PERCENT_FULL)
            percent = PERCENT_FULL;
        if (percent != run->meter_shown) {
            fprintf(stderr, "\r%3d %%", percent);
            run->meter_shown = percent;
        }
    } else {
        fprintf(stderr, "\r%d", run->entries);
        // In this mode the value only records that something is on screen for meter_clear to wipe.
        run->meter_shown = 0;
    }
}

// Prints the record's problems in line order, up to --max.
static void flush_notes(CheckRun *run)
{
    if (run->notes.empty())
        return;
    meter_clear(run);
    // Notes on the DN and the schema are added after those of later lines, so they are out of
    // order here. The stable sort keeps notes on the same line in the order they were found.
    std::stable_sort(run->notes.begin(), run->notes.end(),
                     [](const CheckNote &a, const CheckNote &b) { return a.line < b.line; });
    for (const CheckNote &n : run->notes) {
        if (run->max_problems > 0 && run->problems >= run->max_problems) {
            run->stopped = 1;
            break;
        }
        printf("%s:%d: %s: %s\n", run->file, n.line, KIND_NAMES[n.kind], n.text.c_str());
        run->problems++;
        run->counts[n.kind]++;
    }
    run->notes.clear();
    // Tested again after the loop: with a limit of 3 and a record of exactly 3 notes the loop
    // never sees the limit, and the next record would still be read.
    if (run->max_problems > 0 && run->problems >= run->max_problems)
        run->stopped = 1;
    // Pushes the problem lines out before the meter draws on the terminal again.
    if (run->meter)
        fflush(stdout);
}

static int summary(const CheckRun *run)
{
    if (run->stopped)
        printf("%s: stopped after %ld problems (--max), at entry %d\n", run->file,
               run->problems, run->entries);
    else if (run->problems == 0)
        printf("%s: %d entries, no problem\n", run->file, run->entries);
    else
        printf("%s: %d entries, %ld problem%s\n", run->file, run->entries, run->problems,
               run->problems == 1 ? "" : "s");
    // A kind that loses data outranks the rest: one duplicate DN gives status 1, and two parent
    // warnings after it leave it there. Only printed problems are counted, so those beyond --max
    // do not affect the status.
    int status = CHECK_CLEAN;
    for (int k = 0; k < CHECK_KINDS; k++) {
        if (run->counts[k] == 0)
            continue;
        printf("  %s: %ld\n", KIND_NAMES[k], run->counts[k]);
        if (kind_drops(k))
            status = CHECK_DROPS;
        else if (status == CHECK_CLEAN)
            status = CHECK_WARNINGS;
    }
    return status;
}

static void check_file(CheckRun *run, FILE *in, int *read_error)
{
    CheckDns dns;
    quick_dns_init(&dns.set);
    LdifReader reader;
    ldif_reader_init(&reader);
    reader.input = in;
    std::string shadow;
    int last_line = 0;
    char *text;
    while (!run->stopped && (text = read_ldif_record(&reader)) != nullptr) {
        // A record starts one line after the reader's position at the end of the previous one.
        // Blank records must move last_line too, which is why it is updated before they are
        // skipped.
        int first_line = last_line + 1;
        last_line = reader.line_number;
        if (ldif_record_is_blank(&reader)) {
            ldif_reader_clear(&reader);
            continue;
        }
        run->entries++;
        if (reader.zero_byte_line != 0)
            check_note(run, reader.zero_byte_line, CHECK_ZERO_BYTE,
                       "a zero byte in the input stops a load (such a value must be "
                       "written in base64)");
        // Copied by length, so that a zero byte does not shorten the shadow, and before
        // check_record starts changing the text.
        shadow.assign(text, reader.length);
        check_record(run, &dns, text, shadow.c_str(), first_line);
        flush_notes(run);
        meter_show(run, in);
        // Only after the checks and the printing, since the attribute and class lists point into
        // the reader's text.
        ldif_reader_clear(&reader);
    }
    *read_error = reader.read_error;
    ldif_reader_free(&reader);
    quick_dns_free(&dns.set);
}

int inspect_check(InspectDb *db, const char *ldif, int schema, long max_problems)
{
    FILE *in = input_stream_open(ldif);
    struct stat st;
    if (in == nullptr || fstat(input_stream_fd(in), &st) != 0) {
        fprintf(stderr, INSPECT_NAME ": %s: %s\n", ldif, strerror(errno));
        return CHECK_DROPS;
    }
    // A directory can be opened for reading and fails only at the first read, so it is named here.
    if (S_ISDIR(st.st_mode)) {
        fprintf(stderr, INSPECT_NAME ": %s: %s\n", ldif, strerror(EISDIR));
        fclose(in);
        return CHECK_DROPS;
    }
    if (ldif_modern_enabled)
        in = ldif_modern_open(in, ldif, LDIF_MODERN_OWN_INPUT | LDIF_MODERN_LINE_MAP);
    checked_input = in;
    // The parentheses matter: they zero the counters, flags and pointers, most of which are not
    // set below.
    CheckRun *run = new CheckRun();
    run->file = ldif;
    run->be = db->be;
    run->li = db->li;
    run->schema = schema;
    run->max_problems = max_problems;
    run->meter = isatty(STDERR_FILENO);
    run->meter_shown = -1;
    // A percentage needs a file position that compares with the size on disk. Pipes and decoded
    // input get 0, and the meter then shows the number of entries.
    run->size = S_ISREG(st.st_mode) && !input_stream_decodes(in) ? st.st_size : 0;

    int read_error = 0;
    check_file(run, in, &read_error);
    meter_clear(run);
    const char *why = input_stream_error(in);
    // Copied into a string before the stream is closed, because its error text may not outlive it.
    std::string reason = why != nullptr ? why : strerror(read_error);
    fclose(in);
    int status = summary(run);
    // A read error overrides the counted status, as problems in the unread rest are unknown.
    // Standard output is flushed first to keep the summary ahead of this message.
    if (read_error != 0) {
        fflush(stdout);
        fprintf(stderr, INSPECT_NAME ": %s: %s: the check is not complete\n", ldif,
                reason.c_str());
        status = CHECK_DROPS;
    }
    schema_free(run);
    delete run;
    return status;
}
