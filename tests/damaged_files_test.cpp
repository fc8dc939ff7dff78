// Damaged database files through the reading programs: dbforge-dump, its
// summary, and dbforge-inspect stats and verify each end with status 1 and a
// message naming the file, in bounded time and with bounded output, whether
// the damage would make a cursor see no record, loop for ever, or fault.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "store/dbfile.h"
#include "tests/fixture_runner.h"

// Layout of a btree file of the library, as its files are on this platform.
enum {
    META_PAGE_SIZE = 20,        // meta page: the page size
    META_ROOT = 88,             // meta page: the root page number
    PAGE_PREV = 12,             // page header: previous leaf page
    PAGE_NEXT = 16,             // page header: next leaf page
    PAGE_TYPE = 25,             // page header: its type byte
    PAGE_HEADER_BYTES = 26,
    LEAF_PAGE = 5,
};

static const char CONF[] = "database ldbm\nsuffix \"o=x\"\ndirectory db\nindex cn eq\n";
// A store, and an index file, whose index must span several leaf pages too.
static const char *const DAMAGED[] = {"db/dn2id.dbb", "db/cn.dbb"};
static const char *const TIMEOUT_SECONDS = "10";

static uint32_t word_at(const std::string &b, size_t at)
{
    const unsigned char *p = (const unsigned char *)b.data() + at;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void set_word(std::string *b, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        (*b)[at + i] = (char)(value >> (8 * i));
}

static size_t page_size(const std::string &b)
{
    return word_at(b, META_PAGE_SIZE);
}

static void zero_root_page(std::string *b)
{
    size_t ps = page_size(*b);
    b->replace(word_at(*b, META_ROOT) * ps, ps, ps, '\0');
}

// The last leaf page leads back to the first.
static void link_leaves_in_circle(std::string *b)
{
    size_t ps = page_size(*b);
    std::vector<size_t> leaves;
    for (size_t p = 1; p < b->size() / ps; p++)
        if ((unsigned char)(*b)[p * ps + PAGE_TYPE] == LEAF_PAGE)
            leaves.push_back(p);
    ASSERT_GE(leaves.size(), 3u) << "the fixture must have several leaf pages";
    size_t first = 0, last = 0;
    for (size_t p : leaves) {
        if (word_at(*b, p * ps + PAGE_PREV) == 0)
            first = p;
        if (word_at(*b, p * ps + PAGE_NEXT) == 0)
            last = p;
    }
    ASSERT_NE(first, last);
    set_word(b, last * ps + PAGE_NEXT, (uint32_t)first);
}

// Random bytes over the records of the root page; its header is kept.
static void randomize_root_records(std::string *b)
{
    size_t ps = page_size(*b);
    std::mt19937 random(7);
    size_t start = word_at(*b, META_ROOT) * ps + PAGE_HEADER_BYTES;
    for (size_t i = start; i < start + ps - PAGE_HEADER_BYTES; i++)
        (*b)[i] = (char)random();
}

// Half of the pages are gone.
static void cut_in_half(std::string *b)
{
    size_t ps = page_size(*b);
    b->resize(b->size() / ps / 2 * ps);
}

typedef struct LoadedDb {
    std::string root;
    std::string cwd;
} LoadedDb;

static LoadRun run_in(const LoadedDb &s, std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"/usr/bin/timeout", TIMEOUT_SECONDS});
    LoadRun run;
    run.root = s.root;
    run.cwd = s.cwd;
    run_program(&run, argv);
    return run;
}

// Enough entries that dn2id.dbb spans several leaf pages.
static LoadedDb load_entries(int n)
{
    LoadedDb s;
    s.root = make_temp_dir();
    s.cwd = s.root + "/run";
    mkdir(s.cwd.c_str(), 0755);
    mkdir((s.cwd + "/db").c_str(), 0755);
    std::ostringstream ldif;
    ldif << "dn: o=x\nobjectclass: top\n\n";
    for (int i = 1; i < n; i++)
        ldif << "dn: cn=user " << i << ",o=x\nobjectclass: person\ncn: user " << i << "\n\n";
    EXPECT_TRUE(write_file(s.cwd + "/input.ldif", ldif.str()));
    EXPECT_TRUE(write_file(s.cwd + "/rosterd.conf", CONF));
    LoadRun load = run_in(s, {built_program("dbforge"), "-i", "input.ldif", "-f", "rosterd.conf"});
    EXPECT_EQ(load.status, 0) << load.err;
    return s;
}

TEST(DamagedFiles, EveryReadingToolEndsWithStatusOneNamingTheFile)
{
    static const struct {
        const char *name;
        void (*damage)(std::string *bytes);
    } damages[] = {
        {"root page zeroed", zero_root_page},
        {"leaf pages in a circle", link_leaves_in_circle},
        {"random bytes", randomize_root_records},
        {"truncated", cut_in_half},
    };
    LoadedDb s = load_entries(1000);
    for (const char *file : DAMAGED) {
        const std::vector<std::vector<std::string>> tools = {
            {built_program("dbforge-dump"), file},
            {built_program("dbforge-dump"), "--summary", "db"},
            {built_program("dbforge-inspect"), "-f", "rosterd.conf", "stats"},
            {built_program("dbforge-inspect"), "-f", "rosterd.conf", "verify"},
        };
        std::string path = s.cwd + "/" + file;
        std::string intact = read_file(path);
        size_t intact_dump = run_in(s, tools[0]).out.size();
        ASSERT_GT(intact_dump, 0u) << file;
        for (const auto &d : damages) {
            std::string bytes = intact;
            d.damage(&bytes);
            ASSERT_TRUE(write_file(path, bytes));
            for (const auto &argv : tools) {
                LoadRun run = run_in(s, argv);
                std::string what = std::string(file) + ", " + d.name + ": " + argv.back();
                EXPECT_EQ(run.status, 1) << what << "\n" << run.err;
                // the index file's base name is what stats and verify show
                std::string base = strrchr(file, '/') + 1;
                EXPECT_NE((run.out + run.err).find(base), std::string::npos)
                    << what << "\n" << run.out << run.err;
                EXPECT_LT(run.out.size(), 2 * intact_dump) << what;
            }
        }
        ASSERT_TRUE(write_file(path, intact));
    }
    remove_tree(s.root);
}

static int count_visits(Datum, Datum, void *arg)
{
    // far more than the file holds: the walk would never end by itself
    return ++*(long *)arg > 1000000 ? 99 : 0;
}

// Without the structural check in front, a walk still ends on a circle.
TEST(DamagedFiles, WalkEndsOnLeafPagesInACircle)
{
    LoadedDb s = load_entries(1000);
    std::string path = s.cwd + "/" + DAMAGED[0];
    std::string bytes = read_file(path);
    link_leaves_in_circle(&bytes);
    ASSERT_TRUE(write_file(path, bytes));
    DbHandle db = ldbm_file_open(path.c_str(), O_RDONLY, 0, 0);
    ASSERT_NE(db, nullptr);
    long visits = 0;
    EXPECT_EQ(ldbm_file_walk(db, count_visits, &visits), -1);
    EXPECT_LE(visits, (long)bytes.size());
    ldbm_file_close(db);
    remove_tree(s.root);
}
