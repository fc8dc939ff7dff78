// Appending to the rule and clause lists of the access directives, so that
// the lists keep configuration order.
#include "config/access.h"
#include "text/entry.h"

void access_clause_append(AccessClause **head, AccessClause *clause)
{
    while (*head)
        head = &(*head)->next;
    *head = clause;
}

void access_rule_append(AccessRule **head, AccessRule *rule)
{
    while (*head)
        head = &(*head)->next;
    *head = rule;
}
