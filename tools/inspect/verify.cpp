// verify: the consistency of a loaded database. Every dn2id key leads to an
// entry whose normalized DN is that key; every children list names existing
// entries whose parent is the key's entry; index lists hold only existing
// ids; NEXTID is above every id; every record has the form of its file.
// With the LDIF it was loaded from, the files are also compared with what
// that load must have written (verify_against.cpp).
#include "tools/inspect/inspect.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/nextid.h"
#include "support/strhelp.h"
#include "text/dn.h"
#include "text/ldif.h"

enum {
    // Further problems of the file are still counted, but shown as one closing line.
    SHOWN_PER_FILE = 20,         // problem lines shown for one file
    NEXTID_DIGITS = 19,          // characters of NEXTID that are read
};

// These three describe the file whose problems are being printed and are shared by all callers in
// the process. Reports of two files should not alternate, or each change of name starts a new
// group with a new limit.
static std::string problem_file;
static long problems_shown;
static long problems_hidden;

// Ends the group of the current file. With 23 problems, 20 lines were printed and this adds "and 3
// more". Clearing the name lets a later report for the same file start afresh.
void inspect_problems_flush(void)
{
    if (problems_hidden > 0)
        printf("%s: ... and %ld more problems\n", problem_file.c_str(), problems_hidden);
    problem_file.clear();
    problems_shown = 0;
    problems_hidden = 0;
}

void inspect_problem(long *problems, const char *file, const char *format, ...)
{
    if (problem_file != file) {
        inspect_problems_flush();
        problem_file = file;
    }
    // Raised before the limit is looked at, so the total at the end includes the hidden problems.
    ++*problems;
    if (problems_shown >= SHOWN_PER_FILE) {
        problems_hidden++;
        return;
    }
    problems_shown++;
    printf("%s: ", file);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
}

// Returns the value of the first line whose type is exactly "dn", in lower case; lines that do not
// parse are passed over. The caller keeps text allocated until it has copied the value, and does
// not free the value itself.
char *inspect_record_dn(char *text)
{
    char *cursor = text;
    char *line;
    while ((line = next_ldif_line(&cursor)) != nullptr) {
        char *type;
        char *value;
        int length;
        if (parse_line(line, &type, &value, &length) == 0 && strcmp(type, "dn") == 0)
            return value;
    }
    return nullptr;
}

static std::string quoted(const void *bytes, size_t size)
{
    // The returned text is owned here and freed once it has been copied into the string.
    char *q = inspect_quoted(bytes, size);
    std::string s = q;
    free(q);
    return s;
}

static std::string quoted(const std::string &s)
{
    return quoted(s.data(), s.size());
}

// What the checks need of one stored entry.
typedef struct StoredEntry {
    bool has_dn;
    std::string dn;              // as stored
    // The form in which dn2id keys and parent DNs are compared.
    std::string normalized;      // dn_normalize_upper of it
} StoredEntry;

// The state that the walks share. The walk over id2entry fills entries and highest; the checks
// after it look ids up there instead of reading the records again.
typedef struct Checks {
    InspectDb *db;
    long *problems;
    std::unordered_map<ID, StoredEntry> entries;
    ID highest;
    long without_dn;
    const char *file;            // the file being walked
} Checks;

static const char ID2ENTRY_FILE[] = ID2ENTRY_NAME LDBM_SUFFIX;
static const char DN2ID_FILE[] = DN2ID_NAME LDBM_SUFFIX;
static const char ID2CHILDREN_FILE[] = ID2CHILDREN_NAME LDBM_SUFFIX;

// Fills the entries map. A record with a bad ending or id line is reported and still entered, so
// that later lists naming its id are not reported as leading nowhere.
static int check_entry_record(Datum key, Datum data, void *arg)
{
    Checks *c = (Checks *)arg;
    // ldbm_id_decode is given no length, so a key of another size must be turned away before it.
    if (key.size != LDBM_ID_BYTES) {
        inspect_problem(c->problems, ID2ENTRY_FILE, "key %s: %u bytes long, an entry id has %d",
                        quoted(key.data, key.size).c_str(), (unsigned)key.size, LDBM_ID_BYTES);
        return 0;
    }
    ID id = ldbm_id_decode(key.data);
    if (id > c->highest)
        c->highest = id;
    const char *text = (const char *)data.data;
    if (data.size == 0 || text[data.size - 1] != '\0') {
        inspect_problem(c->problems, ID2ENTRY_FILE, "entry %lu: its text does not end with its "
                        "zero byte", (unsigned long)id);
    }
    // Drops the closing zero byte if there is one; otherwise the text is kept whole and the checks
    // go on with it.
    std::string body(text, data.size > 0 && text[data.size - 1] == '\0' ? data.size - 1 : data.size);
    std::string id_line = std::to_string(id) + "\n";
    // Record 12 must begin with "12" and a newline, three characters in all. compare cuts its
    // range to the text, so a shorter body is merely unequal. On a mismatch nothing is erased and
    // the dn line is still looked for.
    if (body.compare(0, id_line.size(), id_line) != 0)
        inspect_problem(c->problems, ID2ENTRY_FILE, "entry %lu: its text does not begin with "
                        "the id line \"%lu\"", (unsigned long)id, (unsigned long)id);
    else
        body.erase(0, id_line.size());
    StoredEntry e = {false, std::string(), std::string()};
    char *copy = string_copy(body.c_str());
    char *dn = inspect_record_dn(copy);
    if (dn != nullptr) {
        e.has_dn = true;
        e.dn = dn;
        e.normalized = dn_normalize_upper(dn);
    } else {
        // Not a problem in itself: inspect_verify prints the number as a note.
        c->without_dn++;
    }
    free(copy);
    c->entries[id] = e;
    return 0;
}

// The pointer leads into the entries map and stays valid because nothing is removed from the map
// after the first walk.
static const StoredEntry *entry_of(Checks *c, ID id)
{
    auto it = c->entries.find(id);
    return it == c->entries.end() ? nullptr : &it->second;
}

static int check_dn_record(Datum key, Datum data, void *arg)
{
    Checks *c = (Checks *)arg;
    const char *k = (const char *)key.data;
    std::string shown = quoted(key.data, key.size);
    // A key that passes can be used as a C string below without losing bytes.
    if (key.size == 0 || k[key.size - 1] != '\0' || memchr(k, '\0', key.size - 1) != nullptr) {
        inspect_problem(c->problems, DN2ID_FILE, "key %s: not a DN followed by one zero byte",
                        shown.c_str());
        return 0;
    }
    if (data.size != LDBM_ID_BYTES) {
        inspect_problem(c->problems, DN2ID_FILE, "key %s: its data is %u bytes, not an entry id",
                        shown.c_str(), (unsigned)data.size);
        return 0;
    }
    ID id = ldbm_id_decode(data.data);
    const StoredEntry *e = entry_of(c, id);
    // The order matters: the entry must exist before has_dn is read, and have a DN before its
    // normalized form means anything. The last comparison is byte for byte, so a key that is not
    // in normalized form is reported as well.
    if (e == nullptr)
        inspect_problem(c->problems, DN2ID_FILE, "key %s: names id %lu, which has no entry",
                        shown.c_str(), (unsigned long)id);
    else if (!e->has_dn)
        inspect_problem(c->problems, DN2ID_FILE, "key %s: names entry %lu, which has no dn line",
                        shown.c_str(), (unsigned long)id);
    else if (e->normalized != std::string(k))
        inspect_problem(c->problems, DN2ID_FILE, "key %s: names entry %lu, whose DN is %s",
                        shown.c_str(), (unsigned long)id, quoted(e->dn).c_str());
    return 0;
}

// Checks the ids of one list; key is its text without the zero byte.
typedef void (*ListCheck)(Checks *c, const std::string &key, const ID *ids, size_t n);

// Records of one ID-list file, kept between the walk and the checks that
// need continuation blocks.
typedef struct ListWalk {
    Checks *checks;
    ListCheck check;
    // Copies, because the headers are used after the walk has moved on from their records.
    std::vector<std::pair<std::string, std::string>> headers;   // key, stored header
    std::set<std::string> continuations;                         // keys met
} ListWalk;

// Reads the i-th id-sized word of a stored block. Words 0 and 1 are the header and the ids start
// at word 2. There is no bounds check, so the form of the block must be known first.
static ID word(const std::string &data, size_t i)
{
    return ldbm_id_decode(data.data() + LDBM_ID_BYTES * i);
}

// Sorts the records of a list file by form. Plain lists are checked at once; indirect headers and
// continuation keys are collected for check_indirect, which needs the complete set of both.
static int walk_list_record(Datum key, Datum data, void *arg)
{
    ListWalk *w = (ListWalk *)arg;
    Checks *c = w->checks;
    const char *k = (const char *)key.data;
    std::string shown = quoted(key.data, key.size);
    if (key.size == 0 || k[key.size - 1] != '\0' || memchr(k, '\0', key.size - 1) != nullptr) {
        inspect_problem(c->problems, c->file, "key %s: not a text followed by one zero byte",
                        shown.c_str());
        return 0;
    }
    std::string text(k, key.size - 1);
    ListShape shape = inspect_list_shape(data.data, data.size);
    // Handled before the switch, so the ids of a block are not checked under the continuation key
    // but later under the key of the header.
    if (text[0] == IDL_CONT_CHAR) {
        if (shape.form != LIST_PLAIN)
            inspect_problem(c->problems, c->file, "continuation record %s: %s", shown.c_str(),
                            shape.form == LIST_DAMAGED ? shape.problem : "not a plain block");
        // Noted even when the block is damaged, so that check_indirect can still tell whether a
        // header lists it.
        w->continuations.insert(text);
        return 0;
    }
    switch (shape.form) {
    case LIST_DAMAGED:
        inspect_problem(c->problems, c->file, "key %s: damaged id list: %s", shown.c_str(),
                        shape.problem);
        break;
    case LIST_PLAIN: {
        std::vector<ID> ids(shape.count);
        for (ID i = 0; i < shape.count; i++)
            ids[i] = ldbm_id_decode((const char *)data.data + IDL_HEADER_BYTES + LDBM_ID_BYTES * i);
        w->check(c, text, ids.data(), ids.size());
        break;
    }
    case LIST_INDIRECT:
        w->headers.emplace_back(text, std::string((const char *)data.data, data.size));
        break;
    default:   // allids names no id
        break;
    }
    return 0;
}

// The continuation blocks of every header: present, plain, starting with the
// id the header says, in ascending order; then the list's ids are checked.
static void check_indirect(ListWalk *w, CachedDb *place)
{
    Checks *c = w->checks;
    std::set<std::string> listed;
    for (const auto &h : w->headers) {
        const std::string &key = h.first;
        // Word 0 is one more than the number of blocks: with 4 there, three blocks follow, whose
        // first ids are in words 2, 3 and 4.
        ID blocks = word(h.second, 0) - 1;
        std::vector<ID> ids;
        std::vector<char> ckey(key.size() + IDL_CONT_EXTRA);
        for (ID j = 0; j < blocks; j++) {
            ID first = word(h.second, 2 + j);
            // csize includes the zero byte. The text form leaves it off, to match the keys the
            // walk put into continuations.
            int csize = idl_cont_key(ckey.data(), key.c_str(), first);
            std::string cont(ckey.data(), (size_t)csize - 1);
            // Entered before the block is fetched and looked at, so a damaged block is not
            // reported a second time as one that no header lists.
            listed.insert(cont);
            Datum d = cached_fetch(place, ldbm_datum_of(ckey.data(), (unsigned)csize));
            if (d.data == nullptr) {
                inspect_problem(c->problems, c->file, "key %s: its continuation record %s is "
                                "missing", quoted(key).c_str(), quoted(cont).c_str());
                continue;
            }
            // Copied so that the datum can be released at once, whichever way the checks below
            // leave the loop.
            std::string block((const char *)d.data, d.size);
            ldbm_datum_release(place->handle, d);
            ListShape s = inspect_list_shape(block.data(), block.size());
            if (s.form != LIST_PLAIN)
                continue;   // reported by the walk
            if (word(block, 2) != first)
                inspect_problem(c->problems, c->file, "key %s: its continuation record %s "
                                "begins with id %lu", quoted(key).c_str(), quoted(cont).c_str(),
                                (unsigned long)word(block, 2));
            for (ID i = 0; i < s.count; i++) {
                ID id = word(block, 2 + i);
                // ids.back() may come from the previous block, so the order is also checked across
                // the border: a block ending in 90 followed by one starting with 90 or 85 is
                // reported. The break gives up the rest of this block; the next one is still
                // compared with the last id accepted.
                if (!ids.empty() && id <= ids.back()) {
                    inspect_problem(c->problems, c->file, "key %s: its continuation blocks "
                                    "overlap or are out of order", quoted(key).c_str());
                    break;
                }
                ids.push_back(id);
            }
        }
        // Also runs when blocks were missing or damaged, with the ids that could be collected.
        w->check(c, key, ids.data(), ids.size());
    }
    for (const std::string &cont : w->continuations)
        if (listed.count(cont) == 0)
            inspect_problem(c->problems, c->file, "continuation record %s: no header lists it",
                            quoted(cont).c_str());
}

// Sets c->file first, since the callbacks report under that name. The blocks are checked after the
// walk, and after a read error too, with what had been met until then.
static void walk_list_file(Checks *c, CachedDb *place, const char *file, ListCheck check)
{
    c->file = file;
    ListWalk w = {c, check, {}, {}};
    if (inspect_walk(place, walk_list_record, &w) != 0)
        inspect_problem(c->problems, file, "read error: the file cannot be read to its end");
    check_indirect(&w, place);
}

static void check_children(Checks *c, const std::string &key, const ID *ids, size_t n)
{
    const char *k = key.c_str();
    char *end = nullptr;
    // Key "=12" gives parent 12 and "=0" gives 0, the top of the tree. The digit test below is
    // needed because strtoul also accepts blanks and a sign. end is null when the key lacks '=',
    // but the first condition then keeps *end from being read.
    unsigned long parent = k[0] == '=' ? strtoul(k + 1, &end, 10) : 0;
    if (k[0] != '=' || k[1] < '0' || k[1] > '9' || *end != '\0') {
        inspect_problem(c->problems, c->file, "key %s: not a children key", quoted(key).c_str());
        return;
    }
    const StoredEntry *p = parent != 0 ? entry_of(c, (ID)parent) : nullptr;
    // After this test p is null only for parent 0, which the use of p->normalized below relies on.
    if (parent != 0 && (p == nullptr || !p->has_dn)) {
        inspect_problem(c->problems, c->file, "key %s: id %lu has no entry with a DN",
                        quoted(key).c_str(), parent);
        return;
    }
    for (size_t i = 0; i < n; i++) {
        const StoredEntry *e = entry_of(c, ids[i]);
        if (e == nullptr || !e->has_dn) {
            inspect_problem(c->problems, c->file, "key %s: lists id %lu, which has no entry "
                            "with a DN", quoted(key).c_str(), (unsigned long)ids[i]);
            continue;
        }
        char *up = dn_get_parent(c->db->be, e->dn.c_str());
        std::string expected = up != nullptr ? dn_normalize_upper(up) : "";
        // Saved before the free, because up may not be used afterwards.
        bool has_parent = up != nullptr;
        free(up);
        if (parent == 0 && has_parent)
            inspect_problem(c->problems, c->file, "key %s: lists entry %lu %s, which has a "
                            "parent", quoted(key).c_str(), (unsigned long)ids[i],
                            quoted(e->dn).c_str());
        else if (parent != 0 && (!has_parent || expected != p->normalized))
            inspect_problem(c->problems, c->file, "key %s: lists entry %lu %s, which is not a "
                            "child of entry %lu %s", quoted(key).c_str(), (unsigned long)ids[i],
                            quoted(e->dn).c_str(), parent, quoted(p->dn).c_str());
    }
}

// Unlike check_children it accepts entries without a dn line, because an index list needs no more
// than that the id is stored.
static void check_index_list(Checks *c, const std::string &key, const ID *ids, size_t n)
{
    if (key != "*" && key[0] != '=' && key[0] != '~' && key[0] != '*')
        inspect_problem(c->problems, c->file, "key %s: not an index key", quoted(key).c_str());
    for (size_t i = 0; i < n; i++)
        if (entry_of(c, ids[i]) == nullptr) {
            inspect_problem(c->problems, c->file, "key %s: lists id %lu, which has no entry",
                            quoted(key).c_str(), (unsigned long)ids[i]);
            // One message for a key is enough here; the remaining ids of the list are not looked
            // at.
            return;
        }
}

// The index files: every ".dbb" file but the three stores, sorted.
static std::vector<std::string> index_files(InspectDb *db)
{
    std::vector<std::string> names;
    for (const std::string &name : inspect_dbb_files(db))
        if (name != ID2ENTRY_FILE && name != DN2ID_FILE && name != ID2CHILDREN_FILE)
            names.push_back(name);
    return names;
}

static void check_indexes(Checks *c)
{
    for (const std::string &name : index_files(c->db)) {
        std::string base = name.substr(0, name.size() - strlen(LDBM_SUFFIX));
        char reason[INSPECT_REASON_BYTES];
        if (inspect_file_sound(c->db, name.c_str(), reason, sizeof reason) != 0) {
            inspect_problem(c->problems, name.c_str(), "damaged: %s", reason);
            // Closes the group of this file before the next one, so its count of hidden problems
            // is printed in place.
            inspect_problems_flush();
            continue;
        }
        CachedDb *place = ldbm_cache_open(c->db->be, base.c_str(), LDBM_SUFFIX, O_RDONLY);
        if (place == nullptr) {
            inspect_problem(c->problems, name.c_str(), "cannot be read: not a database file, "
                            "or damaged");
            continue;
        }
        walk_list_file(c, place, name.c_str(), check_index_list);
        // Released only after walk_list_file, which still fetches continuation blocks through
        // place.
        ldbm_cache_release(c->db->be, place);
        inspect_problems_flush();
    }
}

static void check_next_id(Checks *c)
{
    char path[PATH_MAX];
    inspect_path(c->db, NEXTID_NAME, path, sizeof path);
    FILE *f = fopen(path, "r");
    char line[NEXTID_DIGITS + 1] = "";
    // fgets is not reached with a null file. A file without a single character is reported as
    // empty.
    if (f == nullptr || fgets(line, sizeof line, f) == nullptr) {
        inspect_problem(c->problems, NEXTID_NAME, "%s", f == nullptr ? "missing" : "empty");
        if (f != nullptr)
            fclose(f);
        return;
    }
    fclose(f);
    // Text that does not start with a number gives 0, which is not above highest even in an empty
    // database, so it is reported too. With highest 0, a value of 1 passes.
    long next = strtol(line, nullptr, 10);
    if (next <= (long)c->highest)
        inspect_problem(c->problems, NEXTID_NAME, "holds %ld, which is not above the highest "
                        "entry id %lu", next, (unsigned long)c->highest);
}

static long duplicate_dns(Checks *c)
{
    std::map<std::string, int> uses;
    for (const auto &e : c->entries)
        if (e.second.has_dn)
            uses[e.second.normalized]++;
    long n = 0;
    for (const auto &u : uses)
        n += u.second - 1;
    return n;
}

// Runs the checks in a fixed order: id2entry comes first because the others depend on the entries
// and the highest id it collects. The flushes between the steps keep the lines of each file
// together.
int inspect_verify(InspectDb *db, const char *ldif)
{
    long problems = 0;
    Checks c;
    c.db = db;
    c.problems = &problems;
    c.highest = 0;
    c.without_dn = 0;
    c.file = ID2ENTRY_FILE;
    if (inspect_walk(db->id2entry, check_entry_record, &c) != 0)
        inspect_problem(&problems, ID2ENTRY_FILE, "read error: the file cannot be read to its end");
    inspect_problems_flush();
    if (inspect_walk(db->dn2id, check_dn_record, &c) != 0)
        inspect_problem(&problems, DN2ID_FILE, "read error: the file cannot be read to its end");
    inspect_problems_flush();
    walk_list_file(&c, db->id2children, ID2CHILDREN_FILE, check_children);
    inspect_problems_flush();
    check_indexes(&c);
    check_next_id(&c);
    inspect_problems_flush();

    int status = INSPECT_OK;
    // The comparison adds its findings to problems. A nonzero result is kept apart in status, so
    // that verify fails even if no problem was counted.
    if (ldif != nullptr && inspect_verify_against(db, ldif, &problems) != 0)
        status = INSPECT_FAILED;
    inspect_problems_flush();

    // This note and the one on shared DNs do not touch problems, so a database with such entries
    // can still be called consistent.
    if (c.without_dn > 0)
        printf("note: %ld entries have no dn line: they are stored, but no DN leads to them\n",
               c.without_dn);
    long duplicates = duplicate_dns(&c);
    if (duplicates > 0)
        printf("note: %ld entries share their DN with another entry: the DN leads to the last "
               "one loaded\n", duplicates);
    if (problems > 0) {
        printf("verify: %ld problem%s found in database %d (\"%s\")\n", problems,
               problems == 1 ? "" : "s", db->number, db->li->directory);
        return INSPECT_FAILED;
    }
    // Reached without counted problems but with a failed comparison: the line that calls the
    // database consistent must not be printed then.
    if (status != INSPECT_OK)
        return status;
    printf("verify: database %d (\"%s\") is consistent: %lu entries", db->number,
           db->li->directory, (unsigned long)c.entries.size());
    if (ldif != nullptr)
        printf(", and holds what a load of \"%s\" writes", ldif);
    printf("\n");
    return INSPECT_OK;
}
