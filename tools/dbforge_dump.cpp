// dbforge-dump: writes the records of database files in a canonical text
// form, one line per record in key order, so that a load's result can be
// read, reviewed and compared.
//
//   dbforge-dump [--raw] FILE...      every record of each file
//   dbforge-dump --summary DIRECTORY  each database file with its record count
//
// A record is written as KEY => DATA. Byte strings are written in double
// quotes; printable ASCII stands as it is, other bytes as \0 (NUL, when no
// digit follows), \n, \t, \\, \" or \xHH. Unless --raw is given, the fields
// whose format is known are decoded: the 4-byte id keys of id2entry.dbb and
// the 4-byte id data of dn2id.dbb as #ID, and the ID-list data of every other
// file as "ids max=M: ID ...", "indirect max=M: FIRST ... NOID" or
// "allids N". Data that does not have the form of its file is written raw.
// A file whose structure the library finds damaged is named, and the status
// is 1; so is a walk that meets more records than the file can hold.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <db_185.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "store/dbfile.h"
#include "support/alloc.h"
#include "support/quote.h"
#include "support/std_descriptors.h"
#include "tools/filecheck/read_guard.h"
#include "tools/filecheck/structure_check.h"

enum {
    ID_BYTES = 4,
    IDL_HEADER_WORDS = 2,
    REASON_BYTES = 512,
};

static const uint32_t NO_ID = 0xffffffffu;
static const char DB_SUFFIX[] = ".dbb";

typedef enum FileKind { KIND_ENTRIES, KIND_DNS, KIND_ID_LISTS } FileKind;

static void put_quoted(std::string &out, const unsigned char *bytes, size_t size)
{
    out += quote_bytes(bytes, size, &QUOTE_DUMP);
}

static uint32_t word_at(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int put_id(std::string &out, const unsigned char *bytes, size_t size)
{
    if (size != ID_BYTES)
        return -1;
    out += '#';
    out += std::to_string(word_at(bytes));
    return 0;
}

static void put_id_word(std::string &out, uint32_t id)
{
    out += ' ';
    out += id == NO_ID ? std::string("NOID") : std::to_string(id);
}

// An ID-list block decoded; -1 when the bytes are not a well-formed block.
static int put_id_list(std::string &out, const unsigned char *bytes, size_t size)
{
    if (size < IDL_HEADER_WORDS * ID_BYTES || size % ID_BYTES != 0)
        return -1;
    uint32_t max = word_at(bytes);
    uint32_t count = word_at(bytes + ID_BYTES);
    const unsigned char *slots = bytes + IDL_HEADER_WORDS * ID_BYTES;
    size_t slot_count = size / ID_BYTES - IDL_HEADER_WORDS;
    if (max == 0) {
        if (slot_count != 0)
            return -1;
        out += "allids " + std::to_string(count);
        return 0;
    }
    if (slot_count != max)
        return -1;
    if (count == 0) {
        out += "indirect max=" + std::to_string(max) + ":";
        for (size_t i = 0; i < slot_count; i++)
            put_id_word(out, word_at(slots + ID_BYTES * i));
        return 0;
    }
    if (count > max)
        return -1;
    for (size_t i = count; i < slot_count; i++)
        if (word_at(slots + ID_BYTES * i) != 0)
            return -1;
    out += "ids max=" + std::to_string(max) + ":";
    for (size_t i = 0; i < count; i++)
        put_id_word(out, word_at(slots + ID_BYTES * i));
    return 0;
}

static FileKind kind_of(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (strcmp(base, "id2entry.dbb") == 0)
        return KIND_ENTRIES;
    if (strcmp(base, "dn2id.dbb") == 0)
        return KIND_DNS;
    return KIND_ID_LISTS;
}

static std::string record_line(FileKind kind, int raw, const DBT &key, const DBT &data)
{
    const unsigned char *k = (const unsigned char *)key.data;
    const unsigned char *d = (const unsigned char *)data.data;
    std::string out;
    if (raw || kind != KIND_ENTRIES || put_id(out, k, key.size) != 0)
        put_quoted(out, k, key.size);
    out += " => ";
    size_t mark = out.size();
    int decoded = -1;
    if (!raw && kind == KIND_DNS)
        decoded = put_id(out, d, data.size);
    else if (!raw && kind == KIND_ID_LISTS)
        decoded = put_id_list(out, d, data.size);
    if (decoded != 0) {
        out.resize(mark);
        put_quoted(out, d, data.size);
    }
    out += '\n';
    return out;
}

// Receives one record; arg is the caller's.
typedef void (*RecordSink)(void *arg, const DBT *key, const DBT *data);

typedef struct Walk {
    RecordSink sink;
    void *arg;
    long count;
} Walk;

static int take_record(Datum key, Datum data, void *arg)
{
    Walk *w = (Walk *)arg;
    if (w->sink != nullptr)
        w->sink(w->arg, &key, &data);
    w->count++;
    return 0;
}

// Calls `sink` for every record of the btree file in key order; the record
// count, or -1 (reported) when the file cannot be read or is damaged. The
// structure is checked first: a cursor takes some damage for an empty file
// and loops over other damage without end.
static long for_each_record(const char *path, RecordSink sink, void *arg)
{
    // A FIFO or a device under a file's name would block the open or feed it
    // endless bytes.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        fprintf(stderr, "dbforge-dump: %s: not a regular file\n", path);
        return -1;
    }
    DB *db = dbopen(path, O_RDONLY, 0, DB_BTREE, nullptr);
    if (db == nullptr) {
        fprintf(stderr, "dbforge-dump: %s: %s\n", path, strerror(errno));
        return -1;
    }
    char reason[REASON_BYTES];
    if (structure_check(path, reason, sizeof reason) != 0) {
        db->close(db);
        fprintf(stderr, "dbforge-dump: %s: damaged database file: %s\n", path, reason);
        return -1;
    }
    read_guard_file(path);
    Walk w = {sink, arg, 0};
    int rc = ldbm_file_walk(db, take_record, &w);
    db->close(db);
    if (rc != 0) {
        fprintf(stderr, "dbforge-dump: %s: read error\n", path);
        return -1;
    }
    return w.count;
}

typedef struct DumpState {
    FileKind kind;
    int raw;
} DumpState;

static void print_record(void *arg, const DBT *key, const DBT *data)
{
    const DumpState *state = (const DumpState *)arg;
    fputs(record_line(state->kind, state->raw, *key, *data).c_str(), stdout);
}

static int dump_file(const char *path, int raw)
{
    DumpState state = {kind_of(path), raw};
    return for_each_record(path, print_record, &state) < 0 ? 1 : 0;
}

static int summary(const char *directory)
{
    DIR *dir = opendir(directory);
    if (dir == nullptr) {
        fprintf(stderr, "dbforge-dump: %s: %s\n", directory, strerror(errno));
        return 1;
    }
    std::vector<std::string> names;
    for (struct dirent *d; (d = readdir(dir)) != nullptr;) {
        std::string name = d->d_name;
        size_t n = strlen(DB_SUFFIX);
        if ((name.size() > n && name.compare(name.size() - n, n, DB_SUFFIX) == 0) ||
            name == "NEXTID")
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    int status = 0;
    for (const std::string &name : names) {
        std::string path = std::string(directory) + "/" + name;
        if (name == "NEXTID") {
            char line[64] = "";
            FILE *f = fopen(path.c_str(), "r");
            if (f != nullptr) {
                if (fgets(line, sizeof line, f) == nullptr)
                    line[0] = '\0';
                fclose(f);
            }
            line[strcspn(line, "\n")] = '\0';
            printf("  %-24s next id %s\n", name.c_str(), line);
            continue;
        }
        long n = for_each_record(path.c_str(), nullptr, nullptr);
        if (n < 0)
            status = 1;
        else
            printf("  %-24s %ld record%s\n", name.c_str(), n, n == 1 ? "" : "s");
    }
    return status;
}

static int usage(void)
{
    fputs("usage: dbforge-dump [--raw] FILE...\n"
          "       dbforge-dump --summary DIRECTORY\n",
          stderr);
    return 2;
}

int main(int argc, char **argv)
{
    std_descriptors_open();
    read_guard_install("dbforge-dump");
    alloc_failure_exit_install();
    if (argc > 1 && strcmp(argv[1], "--summary") == 0)
        return argc == 3 ? summary(argv[2]) : usage();
    int raw = 0;
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "--raw") == 0) {
        raw = 1;
        first = 2;
    }
    if (first >= argc)
        return usage();
    int status = 0;
    for (int i = first; i < argc; i++)
        if (dump_file(argv[i], raw) != 0)
            status = 1;
    return status;
}
