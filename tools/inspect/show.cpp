// The reading commands: one entry by DN or id, the children of an entry,
// and the export of every stored record in id order.
#include "tools/inspect/inspect.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "store/idl.h"
#include "store/entry_cache.h"
#include "store/nextid.h"
#include "store/stores.h"
#include "support/lock.h"
#include "support/strhelp.h"
#include "text/dn.h"
#include "text/entry.h"

void inspect_print_entry(Entry *e)
{
    int length = 0;
    mutex_lock(&entry_text_lock);
    char *text = entry_to_text(e, &length, 0);
    fwrite(text, 1, (size_t)length, stdout);
    mutex_unlock(&entry_text_lock);
}

static void unref(InspectDb *db, Entry *e)
{
    cache_unref_entry(&db->li->cache, e);
}

// The message for a DN without an entry: the nearest ancestor that exists.
static void report_missing_dn(InspectDb *db, const char *dn)
{
    ID id = dn2id(db->be, dn);
    if (id != NOID) {
        fprintf(stderr, INSPECT_NAME ": \"%s\" maps to id %lu in dn2id.dbb, but that entry "
                        "cannot be read (see \"" INSPECT_NAME " verify\")\n",
                dn, (unsigned long)id);
        return;
    }
    char *matched = nullptr;
    Entry *e = entry_by_dn(db->be, dn, &matched);
    if (e != nullptr) {
        unref(db, e);
        return;
    }
    if (matched != nullptr)
        fprintf(stderr, INSPECT_NAME ": no entry \"%s\"; nearest existing ancestor: \"%s\"\n",
                dn, matched);
    else
        fprintf(stderr, INSPECT_NAME ": no entry \"%s\", nor any of its ancestors\n", dn);
    free(matched);
}

int inspect_entry(InspectDb *db, const char *dn)
{
    char *matched = nullptr;
    Entry *e = entry_by_dn(db->be, dn, &matched);
    free(matched);
    if (e == nullptr) {
        report_missing_dn(db, dn);
        return INSPECT_FAILED;
    }
    inspect_print_entry(e);
    unref(db, e);
    return INSPECT_OK;
}

// A decimal entry id from 1 to NOID - 1; 0 when text is not one.
static ID parse_id(const char *text)
{
    if (*text == '\0' || strlen(text) > 10)
        return 0;
    unsigned long long v = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        v = v * 10 + (unsigned)(*p - '0');
    }
    return v >= NOID ? 0 : (ID)v;
}

int inspect_id(InspectDb *db, const char *number)
{
    ID id = parse_id(number);
    if (id == 0) {
        fprintf(stderr, INSPECT_NAME ": \"%s\" is not an entry id (1 to %lu)\n", number,
                (unsigned long)(NOID - 1));
        return INSPECT_USAGE;
    }
    Entry *e = id2entry(db->be, id);
    if (e == nullptr) {
        size_t length = 0;
        char *text = inspect_record_text(db, id, &length);
        if (text == nullptr)
            fprintf(stderr, INSPECT_NAME ": no entry with id %lu\n", (unsigned long)id);
        else
            fprintf(stderr, INSPECT_NAME ": record %lu of id2entry.dbb cannot be read as an "
                            "entry (it has no dn line, or is damaged)\n",
                    (unsigned long)id);
        free(text);
        return INSPECT_FAILED;
    }
    inspect_print_entry(e);
    unref(db, e);
    return INSPECT_OK;
}

// Upper-cased normalized parent DN of dn, or "" when it has none.
static std::string parent_of(InspectDb *db, const char *dn)
{
    char *parent = dn_get_parent(db->be, dn);
    if (parent == nullptr)
        return "";
    std::string p = dn_normalize_upper(parent);
    free(parent);
    return p;
}

int inspect_children(InspectDb *db, const char *dn)
{
    ID parent = 0;
    std::string wanted;   // normalized DN of the parent; "" for the top
    if (dn[0] != '\0') {
        parent = dn2id(db->be, dn);
        if (parent == NOID) {
            report_missing_dn(db, dn);
            return INSPECT_FAILED;
        }
        char *copy = string_copy(dn);
        wanted = dn_normalize_upper(copy);
        free(copy);
    }
    char key[CHILDREN_KEY_MAX];
    int size = id2children_key(key, parent);
    IdList *list = idl_fetch(db->be, db->id2children, key, size);
    int status = INSPECT_OK;
    // An allids list names every id: only the entries whose parent is this
    // one are its children.
    int check_parent = list != nullptr && idl_is_allids(list);
    for (ID id = idl_first(list); id != NOID; id = idl_next(list, id)) {
        Entry *e = id2entry(db->be, id);
        if (e == nullptr) {
            if (!check_parent) {
                fprintf(stderr, INSPECT_NAME ": id %lu is listed as a child but has no "
                                "readable entry\n",
                        (unsigned long)id);
                status = INSPECT_FAILED;
            }
            continue;
        }
        if (!check_parent || parent_of(db, e->dn_text) == wanted)
            printf("%s\n", e->dn_text);
        unref(db, e);
    }
    idl_release(list);
    return status;
}

int inspect_export(InspectDb *db)
{
    ID *ids = nullptr;
    size_t count = 0;
    if (inspect_entry_ids(db, &ids, &count) != 0) {
        fprintf(stderr, INSPECT_NAME ": id2entry.dbb cannot be read to its end\n");
        free(ids);
        return INSPECT_FAILED;
    }
    if (count > 0 && ids[count - 1] != (ID)count)
        fprintf(stderr, INSPECT_NAME ": the entry ids are not 1 to %lu without gaps: a load "
                        "of this export numbers the entries anew\n",
                (unsigned long)count);
    for (size_t i = 0; i < count; i++) {
        size_t length = 0;
        char *text = inspect_record_text(db, ids[i], &length);
        if (text == nullptr)
            continue;
        fwrite(text, 1, length, stdout);
        // Records end with the blank line that ended them in the input, all
        // but the last; keep them apart whatever a damaged record holds.
        if (i + 1 < count) {
            if (length == 0 || text[length - 1] != '\n')
                fputs("\n\n", stdout);
            else if (length < 2 || text[length - 2] != '\n')
                fputs("\n", stdout);
        }
        free(text);
    }
    free(ids);
    return INSPECT_OK;
}
