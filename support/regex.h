// Pattern matcher: a small line-editor style regular expression engine.
// One pattern is compiled at a time into a fixed process-wide program, which
// a backtracking matcher runs against subject texts. Not reentrant: callers
// on several threads hold pattern_lock from compiling to their last search.
#pragma once

enum {
    RE_PROGRAM_SIZE = 1024,   // bytes of the compiled program, end code included
    RE_GROUPS = 10,           // group 0 (the whole match) and groups 1 to 9
};

/* API */
// Compiles pattern; null on success, else a static message. Null or empty
// keeps the previous program.
const char *re_comp(const char *pattern);
// 1 when the compiled pattern matches somewhere in subject, else 0.
int re_find(const char *subject);
// Runs the program from program_position at position; the position after
// the match, or null.
const char *re_match_here(const char *position, const unsigned char *program_position);
// Start and end of group n (0 to 9) in the last successful search; null
// when the group took no part.
const char *re_group_start(int n);
const char *re_group_end(int n);
