// search: the candidates of a filter from the index files, as the server
// takes them, each then tested on the entry itself. Where a type has no
// usable index of the kind a filter needs, every entry is a candidate.
// A "not" subtracts only the verified matches of its filter, so that the
// candidates always hold every matching entry.
#include "tools/inspect/inspect.h"

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "config/filter.h"
#include "config/syntax.h"
#include "store/dbcache.h"
#include "store/entry_cache.h"
#include "store/idl.h"
#include "store/index.h"
#include "store/ldbm_config.h"
#include "store/stores.h"
#include "support/strhelp.h"
#include "text/entry.h"

enum { SUBSTRING_PIECE = 3 };   // length of the pieces of a substring key

#define SUBSTRING_HEAD '^'
#define SUBSTRING_TAIL '$'

static IdList *all_ids(InspectDb *db)
{
    return idl_make_allids(db->be);
}

// 1 when the index of type can select for this kind of key; *syntax gets
// the syntax its keys were made with. Keys made under another syntax than
// the one values are compared with could miss matches, so they are not used.
static int usable_index(InspectDb *db, const char *type, int kind, int *syntax)
{
    int mask = 0;
    ldbm_index_lookup(db->li, type, &mask, syntax);
    if (!(mask & kind) || inspect_type_unsafe(type))
        return 0;
    if (kind == INDEX_PRESENCE)
        return 1;
    return !(*syntax & SYNTAX_BIN) && *syntax == syntax_of(type);
}

// The list of one key, as index_read gives it.
static IdList *read_key(InspectDb *db, const char *type, int kind, const char *text)
{
    static std::set<std::string> warned;
    CachedDb *place = nullptr;
    switch (inspect_open_index(db, type, &place)) {
    case INDEX_FILE_OPEN: break;
    case INDEX_FILE_MISSING: return nullptr;   // the load met no value of the type
    default:
        if (warned.insert(type).second)
            fprintf(stderr, INSPECT_NAME ": the index file of \"%s\" cannot be read; every "
                            "entry is a candidate\n",
                    type);
        return all_ids(db);
    }
    std::string t = type;   // index_read lower-cases it
    IdList *list = index_read(db->be, &t[0], kind, text);
    ldbm_cache_release(db->be, place);
    return list;
}

static void collect_key(void *arg, int, const char *text)
{
    ((std::vector<std::string> *)arg)->push_back(text);
}

static std::vector<std::string> value_keys(const BerValue *v, int kind, int syntax)
{
    std::vector<std::string> keys;
    index_value_keys(v->value_bytes, v->value_length, kind, syntax, collect_key, &keys);
    return keys;
}

// The pieces a substring filter's parts must have among a value's keys.
static void piece_keys(const char *part, int syntax, int head, int tail,
                       std::set<std::string> *keys)
{
    if (part == nullptr)
        return;
    char *p = inspect_piece_normalized(part, syntax);
    std::string s = p;
    free(p);
    if (head && s.size() >= SUBSTRING_PIECE - 1)
        keys->insert(std::string(1, SUBSTRING_HEAD) + s.substr(0, SUBSTRING_PIECE - 1));
    if (tail && s.size() >= SUBSTRING_PIECE - 1)
        keys->insert(s.substr(s.size() - (SUBSTRING_PIECE - 1)) + SUBSTRING_TAIL);
    for (size_t i = 0; i + SUBSTRING_PIECE <= s.size(); i++)
        keys->insert(s.substr(i, SUBSTRING_PIECE));
}

// The intersection of the lists of keys; allids when there is no key.
static IdList *and_of_keys(InspectDb *db, const char *type, int kind,
                           const std::vector<std::string> &keys)
{
    if (keys.empty())
        return all_ids(db);
    IdList *acc = nullptr;
    for (size_t i = 0; i < keys.size(); i++) {
        IdList *l = read_key(db, type, kind, keys[i].c_str());
        if (i == 0) {
            acc = l;
        } else {
            IdList *both = idl_and(db->be, acc, l);
            idl_release(acc);
            idl_release(l);
            acc = both;
        }
        if (acc == nullptr)
            break;
    }
    return acc;
}

static IdList *ava_candidates(InspectDb *db, Filter *f, int kind)
{
    int syntax = 0;
    const char *type = f->operands.ava.ava_type;
    if (!usable_index(db, type, kind, &syntax))
        return all_ids(db);
    return and_of_keys(db, type, kind, value_keys(&f->operands.ava.ava_value, kind, syntax));
}

static IdList *substring_candidates(InspectDb *db, Filter *f)
{
    int syntax = 0;
    SubstringsAssertion *sub = &f->operands.sub;
    if (!usable_index(db, sub->sub_type, INDEX_SUB, &syntax))
        return all_ids(db);
    std::set<std::string> keys;
    piece_keys(sub->sub_initial, syntax, 1, 0, &keys);
    for (char **any = sub->sub_any; any != nullptr && *any != nullptr; any++)
        piece_keys(*any, syntax, 0, 0, &keys);
    piece_keys(sub->sub_final, syntax, 0, 1, &keys);
    return and_of_keys(db, sub->sub_type, INDEX_SUB,
                       std::vector<std::string>(keys.begin(), keys.end()));
}

// The ids of a plain list whose entries match f.
static IdList *verified(InspectDb *db, IdList *list, Filter *f)
{
    if (list->count == 0)
        return nullptr;
    IdList *out = idl_create((int)list->count);
    for (ID id = idl_first(list); id != NOID; id = idl_next(list, id)) {
        Entry *e = id2entry(db->be, id);
        if (e == nullptr)
            continue;
        if (inspect_filter_test(e, f))
            out->ids[out->count++] = id;
        cache_unref_entry(&db->li->cache, e);
    }
    if (out->count == 0) {
        idl_release(out);
        return nullptr;
    }
    return out;
}

static IdList *not_candidates(InspectDb *db, Filter *f)
{
    IdList *inner = inspect_candidates(db, f->operands.list);
    if (inner != nullptr && idl_is_allids(inner)) {
        idl_release(inner);
        return all_ids(db);
    }
    IdList *matches = inner != nullptr ? verified(db, inner, f->operands.list) : nullptr;
    idl_release(inner);
    IdList *all = all_ids(db);
    IdList *rest = idl_and_not(db->be, all, matches);
    idl_release(all);
    idl_release(matches);
    return rest;
}

IdList *inspect_candidates(InspectDb *db, Filter *f)
{
    switch (f->choice) {
    case FILTER_AND: {
        IdList *acc = all_ids(db);
        for (Filter *s = f->operands.list; s != nullptr && acc != nullptr; s = s->next) {
            IdList *l = inspect_candidates(db, s);
            IdList *both = idl_and(db->be, acc, l);
            idl_release(acc);
            idl_release(l);
            acc = both;
        }
        return acc;
    }
    case FILTER_OR: {
        IdList *acc = nullptr;
        for (Filter *s = f->operands.list; s != nullptr; s = s->next) {
            IdList *l = inspect_candidates(db, s);
            IdList *either = idl_or(db->be, acc, l);
            idl_release(acc);
            idl_release(l);
            acc = either;
            if (acc != nullptr && idl_is_allids(acc))
                break;
        }
        return acc;
    }
    case FILTER_NOT: return not_candidates(db, f);
    case FILTER_EQUALITY: return ava_candidates(db, f, INDEX_EQUALITY);
    case FILTER_APPROX: return ava_candidates(db, f, INDEX_APPROX);
    case FILTER_SUBSTRINGS: return substring_candidates(db, f);
    case FILTER_PRESENT: {
        int syntax = 0;
        if (!usable_index(db, f->operands.type, INDEX_PRESENCE, &syntax))
            return all_ids(db);
        return read_key(db, f->operands.type, INDEX_PRESENCE, "*");
    }
    default: return all_ids(db);   // ordering has no index keys
    }
}

// A "not" takes exactly one filter.
static int well_formed(Filter *f)
{
    if (f->choice != FILTER_AND && f->choice != FILTER_OR && f->choice != FILTER_NOT)
        return 1;
    if (f->choice == FILTER_NOT && (f->operands.list == nullptr || f->operands.list->next != nullptr))
        return 0;
    for (Filter *s = f->operands.list; s != nullptr; s = s->next)
        if (!well_formed(s))
            return 0;
    return 1;
}

static void show_if_match(InspectDb *db, ID id, Filter *f, int verbose)
{
    Entry *e = id2entry(db->be, id);
    if (e == nullptr)
        return;
    if (inspect_filter_test(e, f)) {
        if (verbose) {
            inspect_print_entry(e);
            fputc('\n', stdout);
        } else {
            printf("%s\n", e->dn_text);
        }
    }
    cache_unref_entry(&db->li->cache, e);
}

int inspect_search(InspectDb *db, const char *text, int verbose, int scan)
{
    char *copy = string_copy(text);
    Filter *f = str2filter(copy);
    free(copy);
    if (f == nullptr || !well_formed(f)) {
        fprintf(stderr, INSPECT_NAME ": bad filter \"%s\"\n", text);
        filter_free(f);
        return INSPECT_FAILED;
    }
    int status = INSPECT_OK;
    if (scan) {
        ID *ids = nullptr;
        size_t count = 0;
        if (inspect_entry_ids(db, &ids, &count) != 0) {
            fprintf(stderr, INSPECT_NAME ": id2entry.dbb cannot be read to its end\n");
            status = INSPECT_FAILED;
        }
        for (size_t i = 0; i < count; i++)
            show_if_match(db, ids[i], f, verbose);
        free(ids);
    } else {
        IdList *candidates = inspect_candidates(db, f);
        for (ID id = idl_first(candidates); id != NOID; id = idl_next(candidates, id))
            show_if_match(db, id, f, verbose);
        idl_release(candidates);
    }
    filter_free(f);
    return status;
}
