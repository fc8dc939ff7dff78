// verify with an LDIF file: every record that the load of that file must
// have written, made again in memory the way the passes make it (ids in
// input order, DN keys, children lists, the keys of every indexed type met,
// NEXTID), then compared key by key with the stored files.
#include "tools/inspect/inspect.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <map>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "store/dbcache.h"
#include "store/dbfile.h"
#include "store/idl.h"
#include "store/index.h"
#include "store/ldbm_config.h"
#include "store/nextid.h"
#include "support/input_stream.h"
#include "support/strhelp.h"
#include "text/dn.h"
#include "text/entry.h"
#include "text/ldif.h"
#include "text/ldif_modern.h"

enum {
    ID_LINE_SIZE = 16,           // a decimal 32-bit id, "\n" and the NUL
    IDS_SHOWN = 8,               // ids written out in a list's description
};

// Key bytes (with their zero byte) to data bytes, of one file.
typedef std::map<std::string, std::string> RecordMap;

// Kinds of file, for the description of a record.
typedef enum FileKind { KIND_ENTRIES, KIND_DNS, KIND_LISTS } FileKind;

// The result is copied into a std::string so that the malloc'd buffer can be freed here and
// callers have nothing to release.
static std::string quoted(const std::string &s)
{
    char *q = inspect_quoted(s.data(), s.size());
    std::string r = q;
    free(q);
    return r;
}

// The shape check comes first and picks the branch, so words are decoded only for a list whose
// form was recognized as plain; any unrecognized form falls to the default and is described by its
// problem text.
static std::string describe_list(const std::string &data)
{
    ListShape s = inspect_list_shape(data.data(), data.size());
    auto word = [&](size_t i) { return (unsigned long)ldbm_id_decode(data.data() + LDBM_ID_BYTES * i); };
    switch (s.form) {
    case LIST_ALLIDS: return "allids " + std::to_string(s.count);
    case LIST_INDIRECT: return "indirect over " + std::to_string(s.count) + " blocks";
    case LIST_PLAIN: {
        std::string d = "ids";
        // Ids start at word 2, after two header words. A list of 10 ids prints the first 8 and
        // then " ... (10 ids)"; a list of exactly 8 prints them all with no tail.
        for (ID i = 0; i < s.count && i < IDS_SHOWN; i++)
            d += " " + std::to_string(word(2 + i));
        if (s.count > IDS_SHOWN)
            d += " ... (" + std::to_string(s.count) + " ids)";
        return d;
    }
    default: return std::string("a damaged id list (") + s.problem + ")";
    }
}

static std::string describe_data(FileKind kind, const std::string &data)
{
    if (kind == KIND_LISTS)
        return describe_list(data);
    // The size test guards the decode, which needs LDBM_ID_BYTES bytes. A dn2id record of another
    // length is described by its byte count instead.
    if (kind == KIND_DNS && data.size() == LDBM_ID_BYTES)
        return "id " + std::to_string(ldbm_id_decode(data.data()));
    return std::to_string(data.size()) + " bytes";
}

static std::string describe_key(FileKind kind, const std::string &key)
{
    if (kind == KIND_ENTRIES && key.size() == LDBM_ID_BYTES)
        return "entry " + std::to_string(ldbm_id_decode(key.data()));
    return "key " + quoted(key);
}

// What the comparison walk carries.
typedef struct Compare {
    // The records not yet matched. The walk removes entries from this map, so what is left
    // afterwards is what the stored file lacks.
    RecordMap *expected;
    FileKind kind;
    const char *file;
    long *problems;
} Compare;

// Callback of inspect_walk, run for each stored record. Differences are counted through problems
// and not through the return value, which is 0 on every path, because compare_file takes a nonzero
// walk result as a read error.
static int compare_record(Datum key, Datum data, void *arg)
{
    Compare *c = (Compare *)arg;
    // Both strings are built from pointer and size, so zero bytes inside keys, ids or list blocks
    // are kept and take part in the comparison.
    std::string k((const char *)key.data, key.size);
    std::string d((const char *)data.data, data.size);
    auto it = c->expected->find(k);
    if (it == c->expected->end()) {
        inspect_problem(c->problems, c->file, "%s: extra (%s), not written by the load",
                        describe_key(c->kind, k).c_str(), describe_data(c->kind, d).c_str());
        return 0;
    }
    if (it->second != d) {
        if (c->kind == KIND_ENTRIES)
            inspect_problem(c->problems, c->file, "%s: different text from the input record",
                            describe_key(c->kind, k).c_str());
        else
            inspect_problem(c->problems, c->file, "%s: different (stored %s, the load writes %s)",
                            describe_key(c->kind, k).c_str(), describe_data(c->kind, d).c_str(),
                            describe_data(c->kind, it->second).c_str());
    }
    // Erased even when the data differed: the key does exist in the file, and leaving it here
    // would have compare_file report it as missing too.
    c->expected->erase(it);
    return 0;
}

// Compares a stored file with what the load writes; the map is used up.
static void compare_file(CachedDb *place, const char *file, FileKind kind, RecordMap *expected,
                         long *problems)
{
    Compare c = {expected, kind, file, problems};
    // After a read error the comparison goes on, so expected records that the walk did not reach
    // are also listed as missing.
    if (inspect_walk(place, compare_record, &c) != 0)
        inspect_problem(problems, file, "read error: the file cannot be read to its end");
    for (const auto &r : *expected)
        inspect_problem(problems, file, "%s: missing (the load writes %s)",
                        describe_key(kind, r.first).c_str(), describe_data(kind, r.second).c_str());
    expected->clear();
    inspect_problems_flush();
}

// The records the insertion of ascending ids under each key leaves.
static void encode_lists(const std::map<std::string, std::vector<ID>> &lists, ID allids_count,
                         RecordMap *out)
{
    // One key can turn into several records when its list is too long for a single block, so the
    // array has room for LDBM_MAXINDIRECT + 1 of them per key.
    IdlRecord records[LDBM_MAXINDIRECT + 1];
    for (const auto &l : lists) {
        int n = idl_encode_ascending(l.first.c_str(), l.second.data(), (int)l.second.size(),
                                     LDBM_MAXIDS, LDBM_MAXINDIRECT, allids_count, records);
        // Key and block are copied into the map before idl_records_release gives the encoder's
        // records back.
        for (int i = 0; i < n; i++)
            (*out)[std::string(records[i].key, (size_t)records[i].size)] =
                std::string((const char *)records[i].block, idl_bytes(records[i].block));
        idl_records_release(records, n);
    }
}

// Testing just the last id is enough because callers go through the records in input order. If
// record 7 yields the same key twice, the second 7 is dropped and the list stays strictly
// ascending, as idl_encode_ascending needs.
static void add_id(std::vector<ID> *ids, ID id)
{
    if (ids->empty() || ids->back() != id)
        ids->push_back(id);
}

// The input records as the entry pass numbers them: records[i] has id i + 1.
static int read_records(const char *ldif, std::vector<std::string> *records,
                        RecordMap *entries)
{
    FILE *in = input_stream_open(ldif);
    if (in == nullptr) {
        fprintf(stderr, INSPECT_NAME ": %s: %s\n", ldif, strerror(errno));
        return -1;
    }
    // The wrapper replaces in, so the later ferror, input_stream_error and fclose all act on the
    // stream that was really read from.
    if (ldif_modern_enabled)
        in = ldif_modern_open(in, ldif, LDIF_MODERN_OWN_INPUT);
    LdifReader reader;
    ldif_reader_init(&reader);
    reader.input = in;
    char id_line[ID_LINE_SIZE];
    reader.prefix = id_line;
    for (;;) {
        // The id line is rewritten before each read because reader.prefix points at this buffer.
        // The number comes from the records kept so far, so a blank record uses up no id: record,
        // blank, record gives ids 1 and 2.
        snprintf(id_line, sizeof id_line, "%d\n", (int)records->size() + 1);
        char *text = read_ldif_record(&reader);
        if (text == nullptr)
            break;
        if (!ldif_record_is_blank(&reader)) {
            unsigned char key[LDBM_ID_BYTES];
            // The entry's data is the id line, the record text and the closing zero byte. The copy
            // pushed to records skips the prefix, so later parsing starts at the first LDIF line.
            ldbm_id_encode((ID)records->size() + 1, key);
            (*entries)[std::string((const char *)key, sizeof key)] =
                std::string(text, strlen(text) + 1);
            records->push_back(text + reader.prefix_length);
        }
        ldif_reader_clear(&reader);
    }
    ldif_reader_free(&reader);
    // A null record ends the loop at end of input and on failure alike, and ferror tells them
    // apart. It and the reason text must be taken before fclose; the reason is copied into a
    // string to outlive the stream.
    int failed = ferror(in);
    std::string reason = failed && input_stream_error(in) ? input_stream_error(in) : "read error";
    fclose(in);
    if (failed) {
        fprintf(stderr, INSPECT_NAME ": %s: %s\n", ldif, reason.c_str());
        return -1;
    }
    return 0;
}

// dn2id and id2children as the DN pass writes them.
static void make_dn_files(InspectDb *db, const std::vector<std::string> &records, ID allids_count,
                          RecordMap *dns, RecordMap *children)
{
    // Two passes are needed: every DN must have its id before parents are looked up, so that a
    // child standing before its parent in the input still finds it.
    std::map<std::string, ID> dn_ids;
    std::vector<std::string> raw_dns(records.size());
    std::vector<bool> has_dn(records.size());
    for (size_t i = 0; i < records.size(); i++) {
        // The DN is taken from a scratch copy, which leaves records unchanged for the index files,
        // and is saved in raw_dns before that copy is freed.
        char *copy = string_copy(records[i].c_str());
        char *dn = inspect_record_dn(copy);
        if (dn != nullptr) {
            has_dn[i] = true;
            raw_dns[i] = dn;
            dn_ids[dn_normalize_upper(dn)] = (ID)i + 1;   // a DN met again maps to the later id
        }
        free(copy);
    }
    for (const auto &d : dn_ids) {
        unsigned char id[LDBM_ID_BYTES];
        ldbm_id_encode(d.second, id);
        (*dns)[d.first + std::string(1, '\0')] = std::string((const char *)id, sizeof id);
    }
    std::map<std::string, std::vector<ID>> lists;
    for (size_t i = 0; i < records.size(); i++) {
        if (!has_dn[i])
            continue;
        char *parent = dn_get_parent(db->be, raw_dns[i].c_str());
        char key[CHILDREN_KEY_MAX];
        if (parent == nullptr) {
            // Entries without a parent DN are gathered under id 0, which no record has since
            // numbering starts at 1.
            id2children_key(key, 0);
        } else {
            auto it = dn_ids.find(dn_normalize_upper(parent));
            free(parent);
            if (it == dn_ids.end())
                continue;   // a parent in no store: no key
            // With a repeated DN the children go under the later id, even those in between: if
            // records 2 and 5 share a DN, its child in record 3 is listed under 5.
            id2children_key(key, it->second);
        }
        add_id(&lists[key], (ID)i + 1);
    }
    encode_lists(lists, allids_count, children);
}

// The indexed types in the order the loader's scan meets them, lower-cased.
static std::vector<std::string> indexed_types(InspectDb *db, const std::vector<std::string> &records)
{
    std::vector<std::string> types;
    std::set<std::string> seen;
    for (const std::string &r : records) {
        // Parsing and ascii_lower work in place on the text, so each record is scanned through a
        // copy and stays intact for make_index_file, which parses it again.
        char *copy = string_copy(r.c_str());
        char *cursor = copy;
        char *line;
        while ((line = next_ldif_line(&cursor)) != nullptr) {
            char *type;
            char *value;
            int length;
            if (parse_line(line, &type, &value, &length) != 0)
                continue;
            if (ldif_scan_refusal(type) != nullptr)
                continue;
            ascii_lower(type);
            // A type is marked as seen before its configuration is looked up, so even a type
            // without an index is looked up once, however many lines carry it.
            if (!seen.insert(type).second)
                continue;
            int mask = 0;
            int syntax = 0;
            ldbm_index_lookup(db->li, type, &mask, &syntax);
            // A type with an empty mask or one turned down by inspect_type_unsafe gets no expected
            // file. If inspect_dbb_files lists a file for it, that file ends up among the
            // unexplained ones.
            if (mask != 0 && !inspect_type_unsafe(type))
                types.push_back(type);
        }
        free(copy);
    }
    return types;
}

// Context for add_key: the lists being built for one type and the id of the record whose values
// are being indexed.
typedef struct KeySink {
    std::map<std::string, std::vector<ID>> *lists;
    ID id;
} KeySink;

static void add_key(void *arg, int index_type, const char *text)
{
    KeySink *s = (KeySink *)arg;
    char buf[INDEX_BUFFER_SIZE];
    size_t length = 0;
    // The key may lie in buf or elsewhere, which is why index_free_key is given both. It is copied
    // into the map first, with its length taken from index_make_key.
    char *key = index_make_key(index_type, text, buf, &length);
    add_id(&(*s->lists)[std::string(key, length)], s->id);
    index_free_key(key, buf);
}

// The index file of one type as the index pass writes it.
static void make_index_file(InspectDb *db, const std::string &type,
                            const std::vector<std::string> &records, ID allids_count,
                            RecordMap *out)
{
    int mask = 0;
    int syntax = 0;
    ldbm_index_lookup(db->li, type.c_str(), &mask, &syntax);
    std::map<std::string, std::vector<ID>> lists;
    // All records are scanned again for each type, so the keys of just one index are held in
    // memory at a time.
    for (size_t i = 0; i < records.size(); i++) {
        char *copy = string_copy(records[i].c_str());
        char *cursor = copy;
        char *line;
        KeySink sink = {&lists, (ID)i + 1};
        while ((line = next_ldif_line(&cursor)) != nullptr) {
            char *line_type;
            char *value;
            int length;
            // The type was lower-cased by indexed_types while the line keeps its input spelling,
            // so the match ignores case: "CN" feeds the file of "cn".
            if (parse_line(line, &line_type, &value, &length) == 0 &&
                strcasecmp(line_type, type.c_str()) == 0)
                index_value_keys(value, (size_t)length, mask, syntax, add_key, &sink);
        }
        free(copy);
    }
    encode_lists(lists, allids_count, out);
}

static void compare_next_id(InspectDb *db, size_t count, long *problems)
{
    char path[PATH_MAX];
    inspect_path(db, NEXTID_NAME, path, sizeof path);
    // The expected text is the next free id and a newline, so three records give "4\n".
    std::string want = std::to_string(count + 1) + "\n";
    std::string have;
    FILE *f = fopen(path, "r");
    if (f != nullptr) {
        char buf[64];
        size_t n;
        // At most one buffer of 64 bytes is kept. That is more than the expected text can hold, so
        // an overlong file still compares as different without being read whole.
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && have.size() < sizeof buf)
            have.append(buf, n);
        fclose(f);
    }
    if (f == nullptr)
        inspect_problem(problems, NEXTID_NAME, "missing (the load writes %s)", quoted(want).c_str());
    else if (have != want)
        inspect_problem(problems, NEXTID_NAME, "holds %s, the load writes %s",
                        quoted(have).c_str(), quoted(want).c_str());
    inspect_problems_flush();
}

// Returns -1 when the LDIF file cannot be read, before any stored file is compared. Otherwise the
// result is 0 even if differences were found; those are told through problems.
int inspect_verify_against(InspectDb *db, const char *ldif, long *problems)
{
    std::vector<std::string> records;
    RecordMap expected;
    if (read_records(ldif, &records, &expected) != 0)
        return -1;
    // NEXTID, which the entry pass writes first, is what an allids list records
    ID allids_count = (ID)records.size() + 1;
    compare_file(db->id2entry, ID2ENTRY_NAME LDBM_SUFFIX, KIND_ENTRIES, &expected, problems);

    RecordMap dns;
    RecordMap children;
    make_dn_files(db, records, allids_count, &dns, &children);
    compare_file(db->dn2id, DN2ID_NAME LDBM_SUFFIX, KIND_DNS, &dns, problems);
    compare_file(db->id2children, ID2CHILDREN_NAME LDBM_SUFFIX, KIND_LISTS, &children,
                 problems);

    // Starts as the set of files present and loses each one the load accounts for; the names left
    // at the end are reported as not written by it.
    std::set<std::string> unexplained = inspect_dbb_files(db);
    unexplained.erase(ID2ENTRY_NAME LDBM_SUFFIX);
    unexplained.erase(DN2ID_NAME LDBM_SUFFIX);
    unexplained.erase(ID2CHILDREN_NAME LDBM_SUFFIX);
    for (const std::string &type : indexed_types(db, records)) {
        std::string file = type + LDBM_SUFFIX;
        // Removed before the open is tried, so a file that cannot be read is reported once and not
        // again as unexplained.
        unexplained.erase(file);
        RecordMap keys;
        make_index_file(db, type, records, allids_count, &keys);
        CachedDb *place = nullptr;
        int rc = inspect_open_index(db, type.c_str(), &place);
        if (rc == INDEX_FILE_OPEN) {
            compare_file(place, file.c_str(), KIND_LISTS, &keys, problems);
            ldbm_cache_release(db->be, place);
        } else {
            // The number given is of records, so a key whose list is split over several blocks
            // counts more than once.
            inspect_problem(problems, file.c_str(), "%s (the load writes %lu key%s)",
                            rc == INDEX_FILE_MISSING ? "missing" : "cannot be read",
                            (unsigned long)keys.size(), keys.size() == 1 ? "" : "s");
            inspect_problems_flush();
        }
    }
    for (const std::string &file : unexplained) {
        inspect_problem(problems, file.c_str(), "not written by a load of \"%s\"", ldif);
        inspect_problems_flush();
    }
    compare_next_id(db, records.size(), problems);
    return 0;
}
