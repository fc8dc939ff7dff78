// The load's rule for giving an indexed type its index pass.
#include "store/index_rule.h"

#include <cstring>
#include <strings.h>

#include "store/nextid.h"
#include "text/ldif.h"

// Two tests run in turn, the scan's and then the file name's; the first reason found is the
// answer, and null means that neither objects.
const char *index_file_refusal(const char *type)
{
    if (type[0] == '\0')
        return "is empty";
    if (strchr(type, '/') != nullptr || strchr(type, '\\') != nullptr)
        return "contains a path separator";
    // Whole names are compared ignoring case: "DN2ID" is refused, "id2entryx" passes.
    static const char *const stores[] = {ID2ENTRY_NAME, DN2ID_NAME, ID2CHILDREN_NAME};
    for (const char *store : stores)
        if (strcasecmp(type, store) == 0)
            return "is the name of a store of the database";
    return nullptr;
}

const char *index_pass_refusal(const char *type)
{
    const char *reason = ldif_scan_refusal(type);
    return reason != nullptr ? reason : index_file_refusal(type);
}
