// Which attribute types a load indexes: the rule that decides, for a type
// whose index configuration asks for keys, whether the load runs its index
// pass, so that a checker can tell in advance which types end up unindexed.
#pragma once

/* API */
// Why a load gives the indexed type no index pass, as a phrase ("starts with
// a digit", "contains a path separator", ...), or null when it gets its pass.
// The driver's scan passes over types that start with a digit or a byte of
// 128 or above; a type whose name would leave the database directory or
// name one of the three stores is refused.
const char *index_pass_refusal(const char *type);
