// Entry cache: eviction order, held entries, states, removal while held,
// duplicate refusals, and reference counting from two threads. Each case is
// a small script run against a fresh cache; the result is the recency list.
#include "store/entry_cache.h"

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/alloc.h"
#include "text/entry.h"

// Builds entries by hand, drives a cache through scripted steps and compares the recency list left
// behind with an expected string. Returned values are checked as the script runs. An accepted
// entry belongs to the cache and goes with it, while a refused one stays with the test, which must
// destroy it. A second test lets two threads look up, add and give back entries on one cache and
// checks the counts after both have joined.
static Entry *make_entry(ID id, const char *dn)
{
    Entry *e = (Entry *)checked_calloc(1, sizeof(Entry));
    e->dn_text = (char *)checked_malloc(strlen(dn) + 1);
    strcpy(e->dn_text, dn);
    e->entry_id = id;
    return e;
}

// Zero bytes stand for an empty cache, so the maximum and the lock must be set after the memset,
// which would wipe them.
static void cache_init(EntryCache *cache, int maximum)
{
    memset(cache, 0, sizeof *cache);
    cache->maximum = maximum;
    mutex_create(&cache->lock, 0);
}

// Script steps, one per string:
//   add NAME ID DN STATE RESULT   cache_add_entry_lock with the expected result
//   unref NAME | remove NAME RESULT | mark NAME STATE
//   id ID NAME|-                  cache_lookup_id gives the named entry or null
//   dn DN NAME|-                  cache_lookup_dn likewise
// The result is "NAME:refs ..." from newest to oldest, then "#count".
static std::string run_script(int maximum, const std::vector<std::string> &steps)
{
    EntryCache cache;
    cache_init(&cache, maximum);
    // A name keeps its pointer after the cache has freed the entry. The final listing only
    // compares pointers, but a script must not unref, remove or mark a freed entry.
    std::map<std::string, Entry *> named;
    // Refused entries live until the script ends, because a later step may still name one, as
    // "remove Z -1" does.
    std::vector<Entry *> refused;

    for (const std::string &step : steps) {
        std::istringstream in(step);
        std::string op, a, b, c;
        int state = 0, want = 0;
        in >> op;
        if (op == "add") {
            ID id;
            in >> a >> id >> b >> state >> want;
            Entry *e = make_entry(id, b.c_str());
            named[a] = e;
            int rc = cache_add_entry_lock(&cache, e, state);
            EXPECT_EQ(rc, want) << step;
            if (rc != 0)
                refused.push_back(e);
        } else if (op == "unref") {
            in >> a;
            cache_unref_entry(&cache, named.at(a));
        } else if (op == "remove") {
            in >> a >> want;
            EXPECT_EQ(cache_remove_entry(&cache, named.at(a)), want) << step;
        } else if (op == "mark") {
            in >> a >> state;
            cache_mark_entry(&cache, named.at(a), state);
        } else if (op == "id" || op == "dn") {
            ID id = 0;
            if (op == "id")
                in >> id;
            else
                in >> b;
            in >> a;
            // A hit adds a reference that the script has to give back or expect in the result:
            // "add A" then "id 1 A" leaves A:2.
            Entry *got = op == "id" ? cache_lookup_id(&cache, id) : cache_lookup_dn(&cache, b.c_str());
            EXPECT_EQ(got, a == "-" ? nullptr : named.at(a)) << step;
        } else {
            ADD_FAILURE() << "bad step " << step;
        }
    }

    std::string out;
    int listed = 0;
    for (Entry *e = cache.newest; e != nullptr; e = e->lru_older) {
        for (const auto &[name, entry] : named)
            if (entry == e)
                out += name + ":" + std::to_string(e->ref_count) + " ";
        listed++;
    }
    EXPECT_EQ(listed, cache.count);
    out += "#" + std::to_string(cache.count);

    // Clearing also frees entries with references left, so a script may end with A:1. A removed
    // entry is out of its reach, so the script must give back all its references.
    cache_clear(&cache);
    for (Entry *e : refused)
        entry_destroy(e);
    mutex_destroy(&cache.lock);
    return out;
}

TEST(EntryCache, Cases)
{
    const struct {
        const char *name;
        int maximum;
        std::vector<std::string> steps;
        // In the held entries case the third add rotates C B A, oldest to the front, up to
        // CACHE_MAX_MOVES times. Ten moves of three entries equal one, hence A C B, with the count
        // at 3 above the maximum of 2.
        const char *result;
    } cases[] = {
        {"idle entries beyond the maximum go oldest first", 2,
         {"add A 1 cn=a 0 0", "unref A", "add B 2 cn=b 0 0", "unref B", "add C 3 cn=c 0 0", "unref C",
          "id 1 -", "id 2 B", "unref B"},
         "B:0 C:0 #2"},
        {"held entries are moved aside, never evicted", 2,
         {"add A 1 cn=a 0 0", "add B 2 cn=b 0 0", "add C 3 cn=c 0 0"},
         "A:1 C:1 B:1 #3"},
        {"a lookup makes an entry the newest", 2,
         {"add A 1 cn=a 0 0", "unref A", "add B 2 cn=b 0 0", "unref B", "id 1 A", "unref A",
          "add C 3 cn=c 0 0", "unref C", "dn cn=b -"},
         "C:0 A:0 #2"},
        {"entries being created or deleted are not handed out", 10,
         {"add A 1 cn=a 2 0", "id 1 -", "dn cn=a -", "mark A 0", "id 1 A",
          "add B 2 cn=b 0 0", "mark B 1", "dn cn=b -"},
         "B:1 A:2 #2"},
        {"an entry removed while held stays usable until its last reference", 10,
         {"add A 1 cn=a 0 0", "id 1 A", "remove A 0", "remove A -1", "id 1 -", "unref A", "unref A"},
         "#0"},
        {"DN lookups ignore ASCII case", 10,
         {"add A 1 cn=Smith,o=X 0 0", "unref A", "dn CN=SMITH,O=x A"},
         "A:1 #1"},
        {"a cached id under another DN is refused, DN index unchanged", 10,
         {"add A 1 cn=a 0 0", "add Z 1 cn=z 0 -1", "dn cn=z -", "dn cn=a A"},
         "A:2 #1"},
        {"a cached DN is refused", 10,
         {"add A 1 cn=a 0 0", "add Z 2 CN=A 0 1", "id 2 -"},
         "A:1 #1"},
        {"removing a stranger with a cached DN leaves the cached one", 10,
         {"add A 1 cn=a 0 0", "add Z 2 cn=a 0 1", "remove Z -1", "dn cn=a A"},
         "A:2 #1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run_script(c.maximum, c.steps), c.result) << c.name;
}

TEST(EntryCache, ReferencesFromTwoThreads)
{
    EntryCache cache;
    cache_init(&cache, 4);
    Entry *shared = make_entry(1, "cn=shared");
    ASSERT_EQ(cache_add_entry_lock(&cache, shared, CACHE_ENTRY_READY), 0);

    const int rounds = 20000;
    // Ids run from 100000 to 119999 in one thread and from 200000 to 219999 in the other, so no
    // add meets a cached id or DN, nor the shared id 1.
    auto worker = [&](ID base) {
        for (int i = 0; i < rounds; i++) {
            Entry *e = cache_lookup_id(&cache, 1);
            ASSERT_EQ(e, shared);
            // Churn the cache so that eviction runs while references move.
            Entry *other = make_entry(base + (ID)i, ("cn=o" + std::to_string(base + i)).c_str());
            // Once given back, other is idle and an add in either thread may free it, so it must
            // not be touched after the unref.
            if (cache_add_entry_lock(&cache, other, CACHE_ENTRY_READY) == 0)
                cache_unref_entry(&cache, other);
            else
                entry_destroy(other);
            cache_unref_entry(&cache, e);
        }
    };
    std::thread t1(worker, (ID)100000), t2(worker, (ID)200000);
    t1.join();
    t2.join();

    // Only the first reference is still held, so the shared entry was never freed.
    EXPECT_EQ(shared->ref_count, 1);
    // This lookup takes a reference of its own, so it has to follow the count check.
    EXPECT_EQ(cache_lookup_dn(&cache, "CN=SHARED"), shared);
    // At most three entries are held at once, the shared one and one per thread, so a cache above
    // 4 has an idle entry to evict.
    EXPECT_LE(cache.count, 4);
    cache_clear(&cache);
    mutex_destroy(&cache.lock);
}
