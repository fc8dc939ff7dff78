// Store formats of the three keyed files and the NEXTID counter. id2entry
// keys are the 4-byte little-endian id; dn2id data is the same 4 bytes;
// id2children keys are "=<parent id>" with their NUL. NEXTID holds the next
// id to hand out as one decimal line.
#pragma once

#include "store/ldbm.h"

struct Backend;

#define ID2ENTRY_NAME "id2entry"
#define DN2ID_NAME "dn2id"
#define ID2CHILDREN_NAME "id2children"
#define LDBM_SUFFIX ".dbb"
#define NEXTID_NAME "NEXTID"

enum {
    LDBM_ID_BYTES = 4,           // size of an id key or id datum
    CHILDREN_KEY_MAX = 16,       // "=" + up to 10 digits + NUL, rounded up
};

/* API */
// Hands out the next id (the value NEXTID held) and rewrites NEXTID with the
// following one.
ID next_id(struct Backend *be);
// Takes back id when it is the one handed out last; otherwise nothing.
void next_id_return(struct Backend *be, ID id);
// The next id, read from NEXTID on first use; never writes.
ID next_id_peek(struct Backend *be);
// Writes id as 4 little-endian bytes into out.
void ldbm_id_encode(ID id, unsigned char out[LDBM_ID_BYTES]);
// Reads a 4-byte little-endian id.
ID ldbm_id_decode(const void *bytes);
// Writes the id2children key text of parent into buf (CHILDREN_KEY_MAX
// bytes); returns the key size including the NUL.
int id2children_key(char *buf, ID parent);
