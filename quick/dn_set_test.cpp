// The DN facts made apart and noted a batch at a time must leave the set
// as noting each entry and its parent one by one does.
#include "quick/dn_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

typedef struct Entry {
    const char *dn;       // upper-cased normalized, or null
    const char *parent;   // null (no DN), quick_dn_root or a text
} Entry;

std::string text_of(const char *s)
{
    return s == nullptr ? "(none)" : s == quick_dn_root ? "(root)" : s;
}

TEST(QuickDns, NotingAllAtOnceGivesWhatNotingOneByOneGives) {
    std::vector<std::string> texts;
    std::vector<Entry> entries = {
        {"O=X", quick_dn_root},
        {"OU=A,O=X", "O=X"},
        {"OU=A,O=X", "O=X"},                  // a duplicate
        {"CN=B,OU=NONE,O=X", "OU=NONE,O=X"},  // its father not met
        {nullptr, nullptr},                   // no DN
        {"C=Y", quick_dn_root},               // no comma, not the first
        {"O=Z,C=Y", quick_dn_root},           // a suffix below another
        {"CN=A\\,B,OU=A,O=X", "OU=A,O=X"},    // the parent is not the text past the first comma
        {"OU=NONE,O=X", "O=X"},               // the father met late
    };
    // Enough more to grow the map in the middle of a batch.
    for (int i = 0; i < 3000; i++)
        texts.push_back("CN=U" + std::to_string(i) + (i % 2 ? ",OU=A,O=X" : ",OU=NONE,O=X"));
    for (int i = 0; i < 3000; i++)
        entries.push_back({texts[i].c_str(), i % 2 ? "OU=A,O=X" : "OU=NONE,O=X"});

    QuickDns one, all;
    quick_dns_init(&one);
    quick_dns_init(&all);
    for (size_t i = 0; i < entries.size(); i++) {
        quick_dns_note(&one, entries[i].dn);
        if (entries[i].dn != nullptr)
            quick_dns_set_parent(&one, (ID)i + 1, entries[i].parent);
    }
    std::vector<QuickDnFacts> facts(entries.size());
    for (size_t i = 0; i < entries.size(); i++)
        quick_dn_facts(&facts[i], entries[i].dn, entries[i].parent);
    // Two batches, the second begun in the middle of the first cases.
    quick_dns_note_all(&all, facts.data(), 4);
    quick_dns_note_all(&all, facts.data() + 4, facts.size() - 4);

    ASSERT_EQ(quick_dns_count(&all), quick_dns_count(&one));
    EXPECT_EQ(all.flags, one.flags);
    for (size_t i = 0; i < entries.size(); i++) {
        EXPECT_EQ(text_of(all.dn[i]), text_of(one.dn[i])) << "entry " << i + 1;
        EXPECT_EQ(text_of(all.parent[i]), text_of(one.parent[i])) << "entry " << i + 1;
        if (entries[i].dn != nullptr) {
            EXPECT_EQ(quick_dns_find(&all, entries[i].dn), quick_dns_find(&one, entries[i].dn));
        }
    }
    EXPECT_EQ(all.flags[2], QUICK_DN_DUPLICATE);
    EXPECT_EQ(all.flags[3], QUICK_DN_NO_FATHER);
    EXPECT_EQ(all.flags[4], QUICK_DN_MISSING);
    EXPECT_EQ(all.flags[5], QUICK_DN_NO_FATHER);
    EXPECT_EQ(text_of(all.parent[7]), "OU=A,O=X");
    EXPECT_EQ(all.note_failed, 0);
    quick_dns_free(&one);
    quick_dns_free(&all);
}

}  // namespace
