// NEXTID counter of an ldbm database and the id encodings of the keyed
// files. The next-id lock makes the read, increment and rewrite of NEXTID
// one step; once read, the file is only written within a run.
#include "store/nextid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/backend.h"
#include "store/dbfile.h"
#include "support/alloc.h"
#include "support/debug.h"
#include "support/trace.h"

enum {
    NEXTID_LINE_MAX = 19,        // characters of the first line that are read
};

static LdbmInfo *info_of(Backend *be)
{
    return (LdbmInfo *)be->private_data;
}

// "<directory>/NEXTID", released with free.
static char *nextid_path(LdbmInfo *li)
{
    size_t n = strlen(li->directory) + sizeof "/" NEXTID_NAME;
    char *path = (char *)checked_malloc(n);
    snprintf(path, n, "%s/%s", li->directory, NEXTID_NAME);
    return path;
}

// Fills next_free_id from the file (1 when missing or unreadable); the
// caller holds the next-id lock. fgets_message differs between callers.
static void read_nextid(LdbmInfo *li, const char *path, const char *fgets_message)
{
    char line[NEXTID_LINE_MAX + 1];
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write("next_id %d: could not open \"%s\"\n", (int)li->next_free_id, path);
        li->next_free_id = 1;
        return;
    }
    if (fgets(line, sizeof line, fp) == nullptr) {
        if (debug_level & DEBUG_ANY)
            trace_write(fgets_message, (int)li->next_free_id, path);
        li->next_free_id = 1;
    } else {
        li->next_free_id = (ID)atol(line);
    }
    fclose(fp);
}

// Rewrites the file with next_free_id; 0, or which step failed (1 open,
// 2 write, 3 close).
static int write_nextid(LdbmInfo *li, const char *path)
{
    FILE *fp = ldbm_text_file_rewrite(path);
    if (fp == nullptr)
        return 1;
    int rc = 0;
    if (fprintf(fp, "%ld\n", (long)li->next_free_id) < 0)
        rc = 2;
    if (fclose(fp) != 0 && rc == 0)
        rc = 3;
    return rc;
}

ID next_id(Backend *be)
{
    LdbmInfo *li = info_of(be);
    char *path = nextid_path(li);

    mutex_lock(&li->next_id_lock);
    if (li->next_free_id == NOID)
        read_nextid(li, path, "next_id %d: could not fgets nextid from \"%s\"\n");
    li->next_free_id++;
    int rc = write_nextid(li, path);
    if (rc != 0 && (debug_level & DEBUG_ANY)) {
        int value = (int)li->next_free_id;
        if (rc == 1)
            trace_write("next_id %d: could not open \"%s\"\n", value, path);
        else if (rc == 2)
            trace_write("next_id %d: cannot fprintf\n", value);
        else
            trace_write("next_id %d: cannot fclose\n", value);
    }
    ID id = li->next_free_id - 1;
    mutex_unlock(&li->next_id_lock);
    free(path);
    return id;
}

void next_id_return(Backend *be, ID id)
{
    LdbmInfo *li = info_of(be);
    char *path = nextid_path(li);

    mutex_lock(&li->next_id_lock);
    if (li->next_free_id != NOID && id == li->next_free_id - 1) {
        li->next_free_id--;
        int rc = write_nextid(li, path);
        if (rc != 0 && (debug_level & DEBUG_ANY)) {
            static const char *const messages[] = {
                "next_id_return of %d: could not open \"%s\" next id %d\n",
                "next_id_return of %d: cannot fprintf \"%s\" next id %d\n",
                "next_id_return of %d: cannot fclose \"%s\" next id %d\n",
            };
            trace_write(messages[rc - 1], (int)id, path, (int)li->next_free_id);
        }
    }
    mutex_unlock(&li->next_id_lock);
    free(path);
}

ID next_id_peek(Backend *be)
{
    LdbmInfo *li = info_of(be);
    char *path = nextid_path(li);

    mutex_lock(&li->next_id_lock);
    if (li->next_free_id == NOID)
        read_nextid(li, path, "next_id %d: cannot fgets nextid from \"%s\"\n");
    ID id = li->next_free_id;
    mutex_unlock(&li->next_id_lock);
    free(path);
    return id;
}

void ldbm_id_encode(ID id, unsigned char out[LDBM_ID_BYTES])
{
    for (int i = 0; i < LDBM_ID_BYTES; i++)
        out[i] = (unsigned char)(id >> (8 * i));
}

ID ldbm_id_decode(const void *bytes)
{
    const unsigned char *b = (const unsigned char *)bytes;
    ID id = 0;
    for (int i = LDBM_ID_BYTES - 1; i >= 0; i--)
        id = (id << 8) | b[i];
    return id;
}

int id2children_key(char *buf, ID parent)
{
    return snprintf(buf, CHILDREN_KEY_MAX, "%c%d", '=', (int)parent) + 1;
}
