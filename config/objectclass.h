// Object class directives: one ObjectClass per "objectclass" line, kept in
// the process-wide list object_classes in configuration order.
#pragma once

#include "support/strarray.h"

typedef struct Backend Backend;

typedef struct ObjectClass {
    char *name;               // as written
    StrArray required;        // null when none
    StrArray allowed;         // "*" allows every attribute
    struct ObjectClass *next;
} ObjectClass;

// Every definition read so far; never emptied.
extern ObjectClass *object_classes;

/* API */
// Parses one "objectclass" line (tokens[0] is the keyword) and appends the
// definition; a bad line writes its message and the usage text and exits 1.
// be is not used.
void objectclass_parse(Backend *be, const char *path, int line, int count, char **tokens);
// Frees the definitions after `last` (every one when last is null); the
// list then ends there.
void objectclass_truncate(ObjectClass *last);
// Writes the syntax of an objectclass line and exits 1.
[[noreturn]] void objectclass_usage(void);
