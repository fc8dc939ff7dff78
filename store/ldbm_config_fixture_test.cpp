// A realistic configuration (schema files, an include, access rules with
// filters and patterns, two databases) reads without a single message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/access.h"
#include "config/backend.h"
#include "config/config.h"
#include "config/objectclass.h"
#include "config/syntax.h"
#include "config/test_helpers.h"
#include "store/ldbm_config.h"

// Every program registers the ldbm type before it reads a configuration.
static const int ldbm_type_ready = (ldbm_type_register(), 0);

// Joins the items with "|", as in "objectclass|sn|cn". A null list and an empty one both give an
// empty text, which is why the expected line of the second database has two spaces after
// "replicas".
static std::string list_text(StrArray list)
{
    std::string s;
    for (char **p = list; p != nullptr && *p != nullptr; p++)
        s += std::string(s.empty() ? "" : "|") + *p;
    return s;
}

// Gives "type=mask/syntax" in decimal, for example "cn=15/1" for all four index types and syntax
// 1.
static std::string index_text(LdbmInfo *li, const char *type)
{
    int mask, syntax;
    ldbm_index_lookup(li, type, &mask, &syntax);
    return std::string(type) + "=" + std::to_string(mask) + "/" + std::to_string(syntax);
}

// Follows the next links; a null head counts as 0.
static int rule_count(AccessRule *rule)
{
    int n = 0;
    for (; rule != nullptr; rule = rule->next)
        n++;
    return n;
}

// What the reading stored, as lines of text.
static std::string fixture_report(int first)
{
    std::string r;
    r += "globals " + std::to_string(global_size_limit) + " " + std::to_string(global_time_limit) + " " +
         std::to_string(log_level) + " " + std::to_string(schema_check) + " " + std::to_string(port) + " " +
         std::to_string(max_sockets) + " " + std::to_string(pool_threads) + " " +
         std::to_string(global_default_access) + " " + std::to_string(global_lastmod) + "\n";
    r += std::string("paths ") + attributes_path + " " + object_classes_path + " " + srvtab_path + "\n";
    // The stored referral starts with a heading line of its own, so the text after the first
    // newline is the URL. This needs a referral line in the fixture, since without a newline there
    // is nothing to step past.
    r += std::string("referral ") + (strchr(default_referral, '\n') + 1) + "\n";
    r += "global rules " + std::to_string(rule_count(global_access_rules)) + "\n";
    r += "databases " + std::to_string(backend_count - first) + "\n";
    // The table may hold databases of earlier tests, so the walk starts at first instead of 0.
    for (int i = first; i < backend_count; i++) {
        Backend *be = backend_table[i];
        LdbmInfo *li = (LdbmInfo *)be->private_data;
        r += "db " + list_text(be->suffixes) + "\n";
        // "-" stands for a dn that was not set; an empty dn would print as nothing.
        r += std::string("  rootdn ") + (be->root_dn ? be->root_dn : "-") + "\n";
        // In the expected text lastmod is -1 where it was switched off and 0 where the section
        // says nothing, even though the global value is 1. Likewise access 0 means the section has
        // no default of its own.
        r += "  limits " + std::to_string(be->size_limit) + " " + std::to_string(be->time_limit) + " ro " +
             std::to_string(be->read_only) + " lastmod " + std::to_string(be->lastmod) + " access " +
             std::to_string(be->default_access) + "\n";
        r += "  replicas " + list_text(be->replicas) + " updatedn " + (be->update_dn ? be->update_dn : "-") +
             "\n";
        r += "  rules " + std::to_string(rule_count(be->access_rules)) + "\n";
        // The mode prints in decimal: 416 is 0640, and 384 is the default 0600. The second
        // database also shows the default cache sizes, 1000 and 100000.
        r += std::string("  ldbm ") + li->directory + " " + std::to_string(li->mode) + " " +
             std::to_string(li->cache.maximum) + " " + std::to_string(li->dbcachesize) + "\n";
        // These types cover the ways an entry comes about. objectclass is built in with pres and
        // eq, mask 35 in the second database; in the first a directive merges 8 into it, giving
        // 43. "undeclared" shows the fallback: 0/1 comes from a "default" entry with no index
        // types, 0/0 from having no such entry.
        r += "  " + index_text(li, "cn") + " " + index_text(li, "mail") + " " +
             index_text(li, "telephonenumber") + " " + index_text(li, "objectclass") + " " +
             index_text(li, "description") + " " + index_text(li, "undeclared") + "\n";
    }
    r += "syntax " + std::to_string(syntax_of("surname")) + " " + std::to_string(syntax_of("seealso")) + " " +
         std::to_string(syntax_of("photo")) + "\n";
    // The list holds only the fixture's classes, because the test empties it before reading.
    for (ObjectClass *oc = object_classes; oc != nullptr; oc = oc->next)
        r += std::string("class ") + oc->name + " requires " + list_text(oc->required) + " allows " +
             list_text(oc->allowed) + "\n";
    return r;
}

TEST(ConfigFixture, ReadsWithoutAMessage)
{
    std::string dir = make_temp_dir();
    ChildRun run = run_child(dir, []() {
        // The fixture names its files relative to its own directory. The change of directory
        // happens in the child, so later tests keep theirs.
        if (chdir(DBFORGE_SOURCE_DIR "/tests/config_fixture") != 0)
            return std::string("chdir failed");
        // Tests run earlier in this process may have filled the two
        // process-wide lists; the report counts this reading's entries only.
        object_classes = nullptr;
        global_access_rules = nullptr;
        // Taken before the reading, so it is the index of the first database the fixture adds.
        int first = backend_count;
        Backend *current = nullptr;
        config_read_file("rosterd.conf", &current);
        std::string report = fixture_report(first);
        // From here the chain is followed without null checks: the first database must have at
        // least three rules, and the third at least four clauses. A fixture with fewer would crash
        // the child instead of showing a difference in the text.
        AccessRule *rule = backend_table[first]->access_rules;
        report += std::string("rule1 ") + list_text(rule->attributes) + " " + rule->clauses->dn_pattern + " " +
                  std::to_string(rule->clauses->access) + "\n";
        rule = rule->next;
        report += std::string("rule2 filter ") + (rule->filter != nullptr ? "yes" : "no") + "\n";
        rule = rule->next;
        // Skips the first clause; the next three are expected to select by address, by domain and
        // by dnattr, in that order.
        AccessClause *c = rule->clauses->next;
        report += std::string("rule3 ") + rule->dn_pattern + " " + list_text(rule->attributes) + " " +
                  c->address_pattern + " " + c->next->domain_pattern + " " + c->next->next->dnattr + "\n";
        return report;
    });
    EXPECT_EQ(run.status, 0);
    // Warnings leave the status at 0, so only the empty trace proves that nothing was reported.
    EXPECT_EQ(run.trace, "");
    EXPECT_EQ(run.report,
              "globals 1000 600 256 1 389 256 16 8 1\n"
              "paths attributes.conf objectclasses.conf /etc/rosterd/srvtab\n"
              "referral ldap://ldap.example.org\n"
              "global rules 1\n"
              "databases 2\n"
              "db o=Example Corp,c=US|dc=example,dc=com\n"
              "  rootdn cn=Manager,o=Example Corp,c=US\n"
              "  limits 1000 600 ro 0 lastmod -1 access 0\n"
              "  replicas replica.example.org:389 updatedn cn=Replicator,o=Example Corp,c=US\n"
              "  rules 3\n"
              "  ldbm /var/lib/rosterd/example 416 2000 500000\n"
              "  cn=15/1 mail=10/2 telephonenumber=2/9 objectclass=43/1 description=0/1 undeclared=0/1\n"
              "db o=Second,c=FR\n"
              "  rootdn -\n"
              "  limits 50 600 ro 1 lastmod 0 access 80\n"
              "  replicas  updatedn -\n"
              "  rules 1\n"
              "  ldbm /var/lib/rosterd/second 384 1000 100000\n"
              "  cn=15/1 mail=0/0 telephonenumber=0/0 objectclass=35/1 description=15/1 undeclared=0/0\n"
              "syntax 1 17 4\n"
              "class top requires objectclass allows \n"
              "class person requires objectclass|sn|cn allows description|seealso|telephonenumber|userpassword\n"
              "class organizationalPerson requires objectclass|sn|cn allows "
              "description|mail|manager|telephonenumber\n"
              "rule1 userPassword self 16\n"
              "rule2 filter yes\n"
              "rule3 .*, OU=PEOPLE, O=EXAMPLE CORP, C=US telephonenumber|mail 192\\.168\\.[0-9]+\\..* "
              ".*\\.example\\.org manager\n");
}

TEST(ConfigFixture, CheckProgramPrintsWhatWasStored)
{
    std::string dir = make_temp_dir();
    std::string out = dir + "/out";
    std::string command = "cd " DBFORGE_SOURCE_DIR "/tests/config_fixture && " DBFORGE_BINARY_DIR
                          "/config-check -t " + dir + "/trace rosterd.conf > " + out;
    // The && makes this 0 only if both the cd and the program succeed; otherwise there is no
    // output worth checking.
    ASSERT_EQ(system(command.c_str()), 0);
    std::string text = read_file(out);
    EXPECT_NE(text.find("database 2 type \"ldbm\""), std::string::npos) << text;
    // The same mask and syntax that the test above expects for cn.
    EXPECT_NE(text.find("index \"cn\" mask 15 syntax 1"), std::string::npos) << text;
    EXPECT_NE(text.find("rootpw (set)"), std::string::npos) << text;
    // Means something only while the fixture's root password contains this word; keep it there
    // when the fixture changes.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(read_file(dir + "/trace"), "");
}
