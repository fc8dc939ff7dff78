// Distinguished names as text: the canonical (normalized) form used for
// keys, its upper-cased form, the parent of a DN and small predicates.
#pragma once

typedef struct Backend Backend;

/* API */
// Rewrites dn in place into its normalized form; returns dn.
char *dn_normalize(char *dn);
// dn_normalize, then ASCII lower-case letters made upper case; returns dn.
char *dn_normalize_upper(char *dn);
// Heap copy of the parent DN of dn, or null when it has none (a suffix of be,
// no separator, empty). be may be null (no suffix test).
char *dn_get_parent(Backend *be, const char *dn);
// 1 when dn is not null, at least as long as suffix and ends with it
// (ASCII case ignored); else 0.
int dn_ends_with(const char *dn, const char *suffix);
// 1 when dn contains '=', else 0.
int dn_has_equals(const char *dn);
// ASCII lower-case letters made upper case in place; returns text.
char *ascii_upper(char *text);
