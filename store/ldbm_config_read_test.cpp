// Directives of the configuration reader: every message as one table of
// small configuration texts, then what the directives store.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "config/backend.h"
#include "config/config.h"
#include "config/test_helpers.h"
#include "store/ldbm.h"
#include "store/ldbm_config.h"

// Every program registers the ldbm type before it reads a configuration.
static const int ldbm_type_ready = (ldbm_type_register(), 0);

// "@" stands for the configuration file's path.
typedef struct MessageCase {
    // Becomes the whole of rosterd.conf for one run.
    const char *text;
    // Exit status of the child: 1 where a directive ends the run, 0 where there are only warnings
    // or no message at all.
    int status;
    // The complete trace, compared for equality, so an additional or reworded message fails the
    // row.
    const char *trace;
} MessageCase;

static const MessageCase message_cases[] = {
    // Missing arguments end the run, inside or outside a section.
    {"database\n", 1, "@: line 1: missing type in \"database <type>\" line\n"},
    {"sizelimit\n", 1, "@: line 1: missing limit in \"sizelimit <limit>\" line\n"},
    {"timelimit\n", 1, "@: line 1: missing limit in \"timelimit <limit>\" line\n"},
    {"client\n", 1, "@: line 1: missing limit in \"client <yes/no>\" line\n"},
    {"suffix\n", 1, "@: line 1: missing dn in \"suffix <dn>\" line\n"},
    {"rootdn\n", 1, "@: line 1: missing dn in \"rootdn <dn>\" line\n"},
    {"rootpw\n", 1, "@: line 1: missing passwd in \"rootpw <passwd>\" line\n"},
    {"readonly\n", 1, "@: line 1: missing on|off in \"readonly <on|off>\" line\n"},
    {"referral\n", 1, "@: line 1: missing URL in \"referral <URL>\" line\n"},
    {"schemacheck\n", 1, "@: line 1: missing on|off in \"schemacheck <on|off>\" line\n"},
    {"defaultaccess\n", 1, "@: line 1: missing limit in \"defaultaccess <access>\" line\n"},
    {"loglevel\n", 1, "@: line 1: missing level in \"loglevel <level>\" line\n"},
    {"replica\n", 1, "@: line 1: missing host in \"replica <host[:port]>\" line\n"},
    {"updatedn\n", 1, "@: line 1: missing dn in \"updatedn <dn>\" line\n"},
    {"replogfile\n", 1, "@: line 1: missing dn in \"replogfile <filename>\" line\n"},
    {"lastmod\n", 1, "@: line 1: missing on|off in \"lastmod <on|off>\" line\n"},
    {"include\n", 1, "@: line 1: missing filename in \"include <filename>\" line\n"},
    {"PathAttributs\n", 1, "@: line 1: missing filename in \"PathAttributs <filename>\" line\n"},
    {"PathObjectclass\n", 1, "@: line 1: missing filename in \"PathObjectclass <filename>\" line\n"},
    {"srvtab\n", 1, "@: line 1: missing filename in \"srvtab <filename>\" line\n"},
    {"sockets\n", 1, "missing maximum number of sockets allowed\n"},
    {"PoolThread\n", 1, "missing maximum number of thread in pool\n"},
    {"port\n", 1, "@: line 1: missing filename in \"port <port number>\" line \n"},
    {"database ldbm\nsuffix\n", 1, "@: line 2: missing dn in \"suffix <dn>\" line\n"},
    {"database ldbm\ndirectory\n", 1, "@: line 2: missing dir in \"directory <dir>\" line\n"},
    {"database ldbm\nmode\n", 1, "@: line 2: missing mode in \"mode <mode>\" line\n"},
    {"database ldbm\nindex\n", 1,
     "@: line 2: missing attr in \"index <attr> [pres,eq,approx,sub]\" line\n"},
    {"database ldbm\ncachesize\n", 1, "@: line 2: missing size in \"cachesize <size>\" line\n"},
    {"database ldbm\ndbcachesize\n", 1, "@: line 2: missing size in \"dbcachesize <size>\" line\n"},
    // Database-only directives outside a section are warnings.
    {"suffix o=a\n", 0, "@: line 1: suffix line must appear inside a database definition (ignored)\n"},
    {"rootdn cn=x\n", 0, "@: line 1: rootdn line must appear inside a database definition (ignored)\n"},
    {"rootpw secret\n", 0, "@: line 1: rootpw line must appear inside a database definition (ignored)\n"},
    {"readonly on\n", 0, "@: line 1: readonly line must appear inside a database definition (ignored)\n"},
    {"replica host=h\n", 0, "@: line 1: replica line must appear inside a database definition (ignored)\n"},
    {"updatedn cn=u\n", 0, "@: line 1: updatedn line must appear inside a database definition (ignored)\n"},
    {"client yes\nsizelimit 5\ntimelimit 5\nlastmod on\nreplogfile r\ndefaultaccess write\n", 0, ""},
    {"frobnicate x\n", 0, "@: line 1: unknown directive \"frobnicate\" outside database definition (ignored)\n"},
    {"directory /tmp\n", 0, "@: line 1: unknown directive \"directory\" outside database definition (ignored)\n"},
    // Bad values.
    {"database foo\n", 1, "Unrecognized database type (foo)\n"},
    {"defaultaccess bogus\n", 1,
     "@: line 1: bad access \"bogus\" expecting [self]{none|compare|read|write}\n"},
    {"database ldbm\ndefaultaccess bogus\n", 1,
     " @: line 2: bad access \"bogus\" expecting [self]{none|compare|read|write}\n"},
    {"sockets -1\n", 1, "invalid number of sockets\n"},
    {"PoolThread -2\n", 1, "invalid number of of thread in pool\n"},
    {"sockets 0\nPoolThread 0\n", 0, ""},
    {"database ldbm\nsuffix o=a o=b\n", 0,
     "@: line 2: extra cruft after <dn> in \"suffix o=a\" line (ignored)\n"},
    {"database ldbm\nreplica port=1 other\n", 0, "@: line 2: missing host in \"replica\" line (ignored)\n"},
    {"database ldbm\nfrobnicate x\n", 0,
     "@: line 2: unknown directive \"frobnicate\" in ldbm database definition (ignored)\n"},
    {"database ldbm\nindex cn eq extra\n", 0,
     "@: line 2: extra junk after \"index <attr> [pres,eq,approx,sub]\" line (ignored)\n"},
    // Lines and line numbers.
    {"a b\n\n \t \n", 0, "@: line 1: unknown directive \"a\" outside database definition (ignored)\n"
                         "@: line 3: bad config line (ignored)\n"},
    {"# comment\n  frobnicate\n\tmore\nsizelimit 1\n", 0, ""},
    {"   frobnicate\n", 0, "@: line 1: unknown directive \"frobnicate\" outside database definition (ignored)\n"},
    {"database ldbm\nbogus a\n  b\n  c\nbogus2\n", 0,
     "@: line 4: unknown directive \"bogus\" in ldbm database definition (ignored)\n"
     "@: line 5: unknown directive \"bogus2\" in ldbm database definition (ignored)\n"},
    {"SizeLimit 5\nLASTMOD On\nDataBase LDBM\nDIRECTORY /x\n", 0, ""},
    {"rootpw\"\" x\n", 0, "@: line 1: rootpw line must appear inside a database definition (ignored)\n"},
};

// Runs the rows one by one, each in a new directory and a child process, so a row that ends its
// run with status 1 stops neither the loop nor the test program.
TEST(ConfigDirectives, MessagesAndStatuses)
{
    for (const MessageCase &c : message_cases) {
        std::string dir = make_temp_dir();
        ChildRun run = run_config(dir, c.text);
        // run_config writes the text under this name; expand puts the path in place of "@" before
        // the comparison.
        std::string path = dir + "/rosterd.conf";
        EXPECT_EQ(run.status, c.status) << c.text;
        EXPECT_EQ(run.trace, expand(c.trace, path)) << c.text;
    }
}

// The keyword plus CONFIG_MAX_TOKENS arguments is one token over the limit: 1 + 100 = 101. The
// arguments make no sensible access rule, yet the token message is the only one, so the limit is
// applied before the directive is looked at.
TEST(ConfigDirectives, HundredAndOneTokens)
{
    std::string line = "access";
    for (int i = 0; i < CONFIG_MAX_TOKENS; i++)
        line += " w";
    ChildRun run = run_config(make_temp_dir(), line + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace, "Too many tokens (max 100)\n");
}

TEST(ConfigIncludes, MessagesNameTheFileAndLine)
{
    std::string dir = make_temp_dir();
    std::string main_path = dir + "/rosterd.conf";
    std::string inc_path = dir + "/inc.conf";
    write_file(inc_path, "\nbogus_in_include\n");
    ChildRun run = run_config(dir, "sizelimit 1\ninclude " + inc_path + "\n  bogus2\nbogus3\n");
    EXPECT_EQ(run.status, 0);
    // "%" marks the place of the word; "@" is already taken by the path in the other tests.
    const char *unknown = ": unknown directive \"%\" outside database definition (ignored)\n";
    // Builds one expected message; the first "%" in the text is replaced, so the path itself must
    // not contain one.
    auto message = [&](const std::string &path, int line, const std::string &word) {
        std::string text = path + ": line " + std::to_string(line) + unknown;
        return text.replace(text.find('%'), 1, word);
    };
    // The lines after the include line keep their own numbers.
    EXPECT_EQ(run.trace, message(inc_path, 2, "bogus_in_include") + message(main_path, 3, "bogus2") +
                             message(main_path, 4, "bogus3"));
}

// Three ways an include ends the run with status 1. The runs share a directory, and each
// overwrites rosterd.conf.
TEST(ConfigIncludes, MissingFileLoopAndDirectory)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/rosterd.conf";
    std::string missing = dir + "/nothere.conf";
    ChildRun run = run_config(dir, "include " + missing + "\n");
    EXPECT_EQ(run.status, 1);
    // This message names the included file but not the line of the include.
    EXPECT_EQ(run.trace, "could not open config file \"" + missing + "\" - absolute path?\n");

    run = run_config(dir, "sizelimit 1\ninclude " + path + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace,
              expand("@: line 2: include files nested deeper than 64, \"@\" not read (include loop?)\n", path));

    std::string sub = dir + "/sub";
    mkdir(sub.c_str(), 0700);
    run = run_config(dir, "include " + sub + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.trace, sub + ": line 1: could not read config file: Is a directory\n");
}

// Record i of the current run, numbered from 0.
static std::string backend_text(int i)
{
    // Databases from before this run may lie lower in the table, so i is offset by the run's first
    // index.
    Backend *be = backend_table[first_backend_of_run + i];
    // Numbered from 1 in the text: record 0 prints as "db1".
    std::string s = "db" + std::to_string(i + 1) + " size " + std::to_string(be->size_limit) + " time " +
                    std::to_string(be->time_limit);
    for (char **p = be->suffixes; p != nullptr && *p != nullptr; p++)
        s += " suffix=" + std::string(*p);
    for (char **p = be->replicas; p != nullptr && *p != nullptr; p++)
        s += " replica=" + std::string(*p);
    // Left out when null, and put in brackets otherwise, so that an empty dn shows as "rootdn=[]"
    // and can be told from one that was not set.
    if (be->root_dn != nullptr)
        s += " rootdn=[" + std::string(be->root_dn) + "]";
    if (be->update_dn != nullptr)
        s += " updatedn=[" + std::string(be->update_dn) + "]";
    s += " client " + std::to_string(be->client) + " readonly " + std::to_string(be->read_only) +
         " lastmod " + std::to_string(be->lastmod) + " access " + std::to_string(be->default_access);
    LdbmInfo *li = (LdbmInfo *)be->private_data;
    // A record without an LdbmInfo prints no directory instead of reading through null.
    if (li != nullptr)
        s += " dir=[" + std::string(li->directory) + "]";
    return s + "\n";
}

// Passed to run_config as the report function, so it runs in the child, where the globals hold
// what was read. With no database the text is the global line alone.
static std::string stored_state(void)
{
    std::string s = "global size " + std::to_string(global_size_limit) + " time " +
                    std::to_string(global_time_limit) + " port " + std::to_string(port) + " lastmod " +
                    std::to_string(global_lastmod) + " access " + std::to_string(global_default_access) +
                    " schemacheck " + std::to_string(schema_check) + "\n";
    // Turns the table index into the run's own numbering, which backend_text expects.
    for (int i = first_backend_of_run; i < backend_count; i++)
        s += backend_text(i - first_backend_of_run);
    return s;
}

// A database takes the global limits in force when its section opens: after "sizelimit 50" and
// "timelimit 7" it starts with 50 and 7, and its own "SizeLimit 5" changes only its size. A limit
// inside one section does not carry over to the next. Repeated suffix lines add up, while a
// repeated directory line replaces the earlier one.
TEST(ConfigDirectives, WhatIsStored)
{
    // Some values need explaining. Of "port 0", "port 389" and "port 10" the first nonzero one,
    // 389, is kept. lastmod is 1 for "on", -1 for another word such as "yes", and 0 when not
    // given. An empty sizelimit is 0. Blanks after the comma in a dn are dropped. Of two host=
    // words in a replica line the first is used. A single backslash disappears and a doubled one
    // leaves one, so "c:\ldbm" in the file is stored as "c:ldbm". A carriage return at the end of
    // a line is not kept.
    struct Case {
        const char *text;
        const char *stored;
        // Rows that leave this out expect no message.
        const char *trace = "";
    } cases[] = {
        {"database ldbm\nsuffix o=first o=second\n",
         "global size 500 time 3600 port 0 lastmod 0 access 8 schemacheck 0\n"
         "db1 size 500 time 3600 suffix=o=first client 0 readonly 0 lastmod 0 access 0 dir=[/usr/tmp]\n",
         "@: line 2: extra cruft after <dn> in \"suffix o=first\" line (ignored)\n"},
        {"database ldbm\nsizelimit 50\ndatabase ldbm\n",
         "global size 500 time 3600 port 0 lastmod 0 access 8 schemacheck 0\n"
         "db1 size 50 time 3600 client 0 readonly 0 lastmod 0 access 0 dir=[/usr/tmp]\n"
         "db2 size 500 time 3600 client 0 readonly 0 lastmod 0 access 0 dir=[/usr/tmp]\n"},
        {"sizelimit 50\ntimelimit 7\ndatabase LDBM\nSizeLimit 5\n",
         "global size 50 time 7 port 0 lastmod 0 access 8 schemacheck 0\n"
         "db1 size 5 time 7 client 0 readonly 0 lastmod 0 access 0 dir=[/usr/tmp]\n"},
        {"port 0\nport 389\nport 10\nLASTMOD On\ndefaultaccess selfwrite\nschemacheck ON\n",
         "global size 500 time 3600 port 389 lastmod 1 access 80 schemacheck 1\n"},
        {"lastmod yes\n", "global size 500 time 3600 port 0 lastmod -1 access 8 schemacheck 0\n"},
        {"database ldbm\nsuffix \"o=A,  c=US\"\nsuffix o=C\nreplica foo host=h:389 host=g\n"
         "rootdn \"\"\nupdatedn \"cn=u, o=A\"\nclient YES\nreadonly On\nlastmod off\n"
         "defaultaccess compare\nsizelimit \"\"\n",
         "global size 500 time 3600 port 0 lastmod 0 access 8 schemacheck 0\n"
         "db1 size 0 time 3600 suffix=o=A,c=US suffix=o=C replica=h:389 rootdn=[] updatedn=[cn=u,o=A] "
         "client 1 readonly 1 lastmod -1 access 2 dir=[/usr/tmp]\n"},
        {"database ldbm\ndirectory c:\\ldbm\ndatabase ldbm\ndirectory c:\\\\ldbm\n"
         "database ldbm\ndirectory c:/ldbm\ndirectory \"/var/lib/a b\"\n",
         "global size 500 time 3600 port 0 lastmod 0 access 8 schemacheck 0\n"
         "db1 size 500 time 3600 client 0 readonly 0 lastmod 0 access 0 dir=[c:ldbm]\n"
         "db2 size 500 time 3600 client 0 readonly 0 lastmod 0 access 0 dir=[c:\\ldbm]\n"
         "db3 size 500 time 3600 client 0 readonly 0 lastmod 0 access 0 dir=[/var/lib/a b]\n"},
        {"database ldbm\r\ndirectory /srv/db\r\n",
         "global size 500 time 3600 port 0 lastmod 0 access 8 schemacheck 0\n"
         "db1 size 500 time 3600 client 0 readonly 0 lastmod 0 access 0 dir=[/srv/db]\n"},
    };
    for (const Case &c : cases) {
        std::string dir = make_temp_dir();
        ChildRun run = run_config(dir, c.text, stored_state);
        // None of the rows ends the run; the one with a second suffix word only warns.
        EXPECT_EQ(run.status, 0) << c.text;
        EXPECT_EQ(run.trace, expand(c.trace, dir + "/rosterd.conf")) << c.text;
        EXPECT_EQ(run.report, c.stored) << c.text;
    }
}

// Covers the global settings that stored_state does not print. The bars separate the fields, since
// the referral text itself contains a newline.
TEST(ConfigDirectives, GlobalTexts)
{
    ChildRun run = run_config(make_temp_dir(),
                              "referral ldap://a.example:389\nsrvtab /etc/srvtab\nreplogfile /var/rep\n"
                              "loglevel 256\nsockets 40\nPoolThread 8\n",
                              []() {
                                  return std::string(default_referral) + "|" + srvtab_path + "|" +
                                         global_replication_log + "|" + std::to_string(log_level) + "|" +
                                         std::to_string(max_sockets) + "|" + std::to_string(pool_threads);
                              });
    EXPECT_EQ(run.trace, "");
    // The referral directive puts the heading "Referral:" and a newline before the URL; the other
    // texts are stored as written.
    EXPECT_EQ(run.report, "Referral:\nldap://a.example:389|/etc/srvtab|/var/rep|256|40|8");
}

// The section opened inside db.conf is still open when the including file goes on, so the suffix
// line after the include belongs to that database. If the current database were lost on return,
// the line would give the "must appear inside a database definition" warning and the trace would
// not be empty.
TEST(ConfigIncludes, DatabaseOfAnIncludedFileStaysCurrent)
{
    std::string dir = make_temp_dir();
    std::string attrs = dir + "/attrs.conf";
    std::string classes = dir + "/classes.conf";
    std::string db = dir + "/db.conf";
    write_file(attrs, "attribute mail ces\n");
    // The indented second line continues the objectclass definition.
    write_file(classes, "objectclass thing\n  requires cn\n");
    write_file(db, "database ldbm\ndirectory /inc\n");
    std::string text = "PathAttributs " + attrs + "\nPathObjectclass " + classes + "\ninclude " + db +
                       "\nsuffix o=inc\n";
    ChildRun run = run_config(dir, text, []() {
        // stored_state ends with a newline, so the two paths form a last line of their own.
        return stored_state() + attributes_path + "|" + object_classes_path;
    });
    EXPECT_EQ(run.trace, "");
    // One database with both /inc and o=inc shows that the two files filled the same record.
    EXPECT_EQ(run.report, "global size 500 time 3600 port 0 lastmod 0 access 8 schemacheck 0\n"
                          "db1 size 500 time 3600 suffix=o=inc client 0 readonly 0 lastmod 0 access 0 "
                          "dir=[/inc]\n" + attrs + "|" + classes);
}

TEST(ConfigDirectives, DebugTraceHidesTheRootPassword)
{
    std::string dir = make_temp_dir();
    std::string path = dir + "/rosterd.conf";
    // Unlike the other runs, this one passes 64 as its last argument and gets the reader's
    // progress lines in the trace. The keyword is in mixed case and the directive has a
    // continuation line, so hiding the password must not depend on the spelling or stop at the end
    // of the first line.
    ChildRun run = run_config(dir, "database ldbm\nRootPW s3cret\n  more\n", nullptr, 64);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.trace, "reading config file " + path + "\nline 1 (database ldbm)\nline 3 (RootPW)\n");
}
