// The load's rule for giving an indexed type its index pass.
#include "loader/index_rule.h"

#include <cctype>
#include <cstring>
#include <strings.h>

#include "store/nextid.h"

enum { FIRST_HIGH_BYTE = 128 };

const char *index_pass_refusal(const char *type)
{
    // Unsigned, because a plain char may be signed: byte 0xC3 would then be -61, slip past the
    // comparison below and be an invalid argument to isdigit.
    unsigned char first = (unsigned char)type[0];
    if (first >= FIRST_HIGH_BYTE)
        return "starts with a byte of 128 or above";
    if (isdigit(first))
        return "starts with a digit";
    if (strchr(type, '/') != nullptr || strchr(type, '\\') != nullptr)
        return "contains a path separator";
    // The index pass truncates the file named type plus LDBM_SUFFIX, so a type sharing a store's
    // name would empty that store.
    static const char *const stores[] = {ID2ENTRY_NAME, DN2ID_NAME, ID2CHILDREN_NAME};
    for (const char *store : stores)
        if (strcasecmp(type, store) == 0)
            return "is the name of a store of the database";
    return nullptr;
}
