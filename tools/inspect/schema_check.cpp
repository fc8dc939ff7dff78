// The server's schema check of an entry, as the configuration's object
// class definitions give it: a class is looked up ignoring ASCII case and
// its first definition counts; attribute names compare ignoring ASCII case;
// "objectclass" is always allowed and "*" allows every attribute; a class
// without definition requires and allows nothing, and is noted once.
// Entries mostly share a few sets of classes: what a set requires and allows
// is worked out once and kept, up to a bounded number of sets.
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/objectclass.h"
#include "tools/inspect/check.h"

enum { COMBOS_KEPT = 4096 };

// A required attribute of a set of classes, once, with the first class asking.
typedef struct SchemaNeed {
    std::string name;           // lower-cased
    const char *spelling;       // as the definition writes it
    const char *class_name;
} SchemaNeed;

// What one set of object classes requires and allows.
typedef struct SchemaCombo {
    int star;                                      // some class allows "*"
    std::unordered_set<std::string> allowed;       // lower-cased, required ones included
    std::vector<SchemaNeed> required;
} SchemaCombo;

static void make_defined(CheckRun *run)
{
    run->defined_made = 1;
    std::string key;
    for (const ObjectClass *oc = object_classes; oc != nullptr; oc = oc->next) {
        check_lower(oc->name, &key);
        run->defined.emplace(key, oc);   // the first definition stays
    }
}

static const ObjectClass *defined_class(CheckRun *run, const char *name)
{
    std::string key;
    check_lower(name, &key);
    auto it = run->defined.find(key);
    return it != run->defined.end() ? it->second : nullptr;
}

static SchemaCombo *combo_make(CheckRun *run)
{
    SchemaCombo *c = new SchemaCombo();
    c->star = 0;
    std::string name;
    for (const CheckSeen &seen : run->classes) {
        const ObjectClass *oc = defined_class(run, seen.spelling);
        if (oc == nullptr)
            continue;
        for (int i = 0; oc->required != nullptr && oc->required[i] != nullptr; i++) {
            check_lower(oc->required[i], &name);
            c->allowed.insert(name);
            bool listed = false;
            for (const SchemaNeed &r : c->required)
                listed |= r.name == name;
            if (!listed)
                c->required.push_back({name, oc->required[i], oc->name});
        }
        for (int i = 0; oc->allowed != nullptr && oc->allowed[i] != nullptr; i++) {
            if (strcmp(oc->allowed[i], "*") == 0)
                c->star = 1;
            check_lower(oc->allowed[i], &name);
            c->allowed.insert(name);
        }
    }
    return c;
}

// The combination of the entry's classes, from the cache when it is there;
// *owned tells the caller to delete one that was not kept.
static SchemaCombo *combo_of(CheckRun *run, int *owned)
{
    std::string key, name;
    for (const CheckSeen &seen : run->classes) {
        check_lower(seen.spelling, &name);
        key += name;
        key += '\n';
    }
    *owned = 0;
    auto it = run->combos.find(key);
    if (it != run->combos.end())
        return it->second;
    SchemaCombo *c = combo_make(run);
    if (run->combos.size() < COMBOS_KEPT)
        run->combos.emplace(key, c);
    else
        *owned = 1;
    return c;
}

void schema_check_entry(CheckRun *run, const char *dn, int first_line)
{
    if (!run->defined_made)
        make_defined(run);
    if (run->classes.empty()) {
        check_note(run, first_line, CHECK_NO_CLASS, "entry %s has no object class", dn);
        return;
    }
    std::string name;
    for (const CheckSeen &seen : run->classes) {
        if (defined_class(run, seen.spelling) != nullptr)
            continue;
        check_lower(seen.spelling, &name);
        if (run->undefined_noted.insert(name).second)
            check_note(run, seen.line, CHECK_UNDEFINED_CLASS,
                       "object class %s has no definition in the configuration: "
                       "it puts no demand on entries",
                       check_quoted(seen.spelling, strlen(seen.spelling)).c_str());
    }
    int owned;
    SchemaCombo *c = combo_of(run, &owned);
    for (const SchemaNeed &r : c->required) {
        if (r.name == "objectclass")
            continue;   // the entry has classes: it has the attribute
        bool present = false;
        for (const CheckSeen &a : run->attributes)
            present |= *a.name == r.name;
        if (!present)
            check_note(run, first_line, CHECK_MISSING_ATTRIBUTE,
                       "entry %s lacks attribute %s, required by object class %s", dn,
                       check_quoted(r.spelling, strlen(r.spelling)).c_str(),
                       check_quoted(r.class_name, strlen(r.class_name)).c_str());
    }
    if (!c->star) {
        for (const CheckSeen &a : run->attributes)
            if (c->allowed.count(*a.name) == 0)
                check_note(run, a.line, CHECK_NOT_ALLOWED,
                           "attribute %s of entry %s is neither required nor allowed by "
                           "its object classes",
                           check_quoted(a.spelling, strlen(a.spelling)).c_str(), dn);
    }
    if (owned)
        delete c;
}

void schema_free(CheckRun *run)
{
    for (auto &c : run->combos)
        delete c.second;
    run->combos.clear();
}
