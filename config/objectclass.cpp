// Object class directives: "objectclass <name> [requires <list>] [allows
// <list>]", where a list may go on over several tokens as long as each but
// the last ends with a comma. Definitions are appended to object_classes.
#include "config/objectclass.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "support/alloc.h"
#include "support/fatal.h"
#include "support/strhelp.h"
#include "support/trace.h"

ObjectClass *object_classes = nullptr;

// The link after the last definition, so that appending stays constant-time
// over large schema files.
static ObjectClass **object_classes_tail = &object_classes;
static ObjectClass *object_classes_head;   // the head the tail belongs to

void objectclass_usage(void)
{
    trace_error("<oc clause> ::= objectclass <ocname>\n");
    trace_error("                [ requires <attrlist> ]\n");
    trace_error("                [ allows <attrlist> ]\n");
    fatal_exit_noted("bad objectclass directive");
}

// Adds the list words from tokens[i] on to *list; returns the position of
// the last list word (or i - 1 when there is none).
static int read_list(StrArray *list, int i, int count, char **tokens)
{
    while (i < count) {
        char *word = tokens[i];
        size_t length = strlen(word);
        if (length == 0)
            return i;
        int more = word[length - 1] == ',';
        StrArray names = strarray_split(word, ",");
        strarray_merge(list, names);
        free(names);
        if (!more)
            return i;
        i++;
    }
    return i - 1;
}

void objectclass_truncate(ObjectClass *last)
{
    ObjectClass **end = last != nullptr ? &last->next : &object_classes;
    for (ObjectClass *oc = *end; oc != nullptr;) {
        ObjectClass *next = oc->next;
        free(oc->name);
        strarray_free(oc->required);
        strarray_free(oc->allowed);
        free(oc);
        oc = next;
    }
    *end = nullptr;
    object_classes_tail = end;
    object_classes_head = object_classes;
}

void objectclass_parse(Backend *be, const char *path, int line, int count, char **tokens)
{
    (void)be;
    if (count < 2) {
        fatal_note("%s: line %d: missing name in \"objectclass <name>\" line\n", path, line);
        objectclass_usage();
    }

    ObjectClass *oc = (ObjectClass *)checked_calloc(1, sizeof(ObjectClass));
    oc->name = string_copy(tokens[1]);
    for (int i = 2; i < count; i++) {
        if (strcasecmp(tokens[i], "requires") == 0) {
            i = read_list(&oc->required, i + 1, count, tokens);
        } else if (strcasecmp(tokens[i], "allows") == 0) {
            i = read_list(&oc->allowed, i + 1, count, tokens);
        } else {
            trace_reason("%s: line %d: expecting \"requires\" or \"allows\" got \"%s\"\n", path, line, tokens[i]);
            objectclass_usage();
        }
    }

    // The list may have been emptied or extended elsewhere: find the end again.
    if (*object_classes_tail != nullptr || object_classes != object_classes_head)
        for (object_classes_tail = &object_classes; *object_classes_tail;
             object_classes_tail = &(*object_classes_tail)->next)
            ;
    *object_classes_tail = oc;
    object_classes_tail = &oc->next;
    object_classes_head = object_classes;
}
