// Pattern matcher: compiles a line-editor style regular expression into a
// byte program and runs it with a backtracking matcher. All state lives in
// fixed process-wide buffers.
//
// Bounds beyond the classic engine: the compiler refuses a pattern whose
// program would not fit; a trailing single backslash stands for itself; a
// back reference to a group that encloses it matches the empty text. The
// matcher remembers which closure continuations failed, so a run of
// closures backtracks in polynomial time (a pattern with a back reference
// cannot use that memory), and every search gives up, finding no match,
// after a fixed number of steps.
#include "support/regex.h"

#include <stdint.h>
#include <string.h>

// Searches text for a pattern in two stages that share the static buffers below. re_comp
// translates the pattern into codes with operand bytes in program, and index_program then numbers
// the closures for the failure memory. re_find tries match_here at successive starting positions,
// and match_here calls itself for whatever follows a closure. Group bounds point into the caller's
// subject, so they last only as long as that text. Nothing here takes a lock: callers must let one
// compile or search run at a time.
enum {
    OP_END = 0,
    OP_CHR = 1,
    OP_ANY = 2,
    OP_SET = 3,
    OP_BOL = 4,
    OP_EOL = 5,
    OP_BOT = 6,
    OP_EOT = 7,
    OP_BOW = 8,
    OP_EOW = 9,
    OP_REF = 10,
    OP_CLO = 11,
};

enum {
    SET_BYTES = 16,              // bitmap of a set: 128 codes
    MAX_GROUP = 9,
    REF_ENCLOSING = 0x80,        // operand flag: reference inside its own group
    CHR_SIZE = 2,
    SET_SIZE = 1 + SET_BYTES,
    CLOSURE_EXTRA = 2,           // the closure code and its end code
    NO_CLOSURE = -1,
    MEMO_BYTES = 1 << 16,        // failed-continuation bitmap
    STEP_LIMIT = 1 << 22,        // matcher steps per search
};

static unsigned char program[RE_PROGRAM_SIZE];
static int compiled;
// Scratch for the set being compiled. It must be all zero between sets, which re_comp and fail
// both see to.
static unsigned char set_bitmap[SET_BYTES];
static int open_groups[MAX_GROUP];

static const char *subject_start;
static const char *group_start[RE_GROUPS];
static const char *group_end[RE_GROUPS];

// Per program: closure number of the closure code at each offset, and
// whether the program holds a back reference (which defeats the memo).
static int16_t closure_number[RE_PROGRAM_SIZE];
static int closure_count;
static int has_reference;

// Per search.
static unsigned char memo[MEMO_BYTES];
static int memo_on;
static size_t memo_row;          // subject length + 1
static long steps;
static int gave_up;

// Leaves an empty, uncompiled program, so a later re_find finds nothing and re_comp(nullptr)
// reports an error. The bitmap is cleared because a set without its ] stops with bits already set.
static const char *fail(const char *message)
{
    program[0] = OP_END;
    compiled = 0;
    memset(set_bitmap, 0, sizeof set_bitmap);
    return message;
}

static void set_member(int c)
{
    c &= 0x7f;
    set_bitmap[c >> 3] |= (unsigned char)(1 << (c & 7));
}

static int in_set(const unsigned char *bitmap, int c)
{
    c &= 0x7f;
    return (bitmap[c >> 3] >> (c & 7)) & 1;
}

static int is_word_char(int c)
{
    c &= 0x7f;
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Bytes of the item or code at op.
static int code_size(const unsigned char *op)
{
    switch (*op) {
    case OP_CHR: case OP_BOT: case OP_EOT: case OP_REF:
        return 2;
    case OP_SET:
        return SET_SIZE;
    case OP_CLO:
        // A closure is its code, the repeated item and an end code: a* takes 1 + 2 + 1 = 4 bytes.
        return 1 + code_size(op + 1) + 1;
    default:
        return 1;
    }
}

static void index_program(void)
{
    closure_count = 0;
    has_reference = 0;
    // Stepping by code_size keeps operands from being taken for codes. The end code inside a
    // closure is stepped over with it, so just the final one stops the loop.
    for (const unsigned char *op = program; *op != OP_END; op += code_size(op)) {
        closure_number[op - program] = NO_CLOSURE;
        if (*op == OP_CLO)
            closure_number[op - program] = (int16_t)closure_count++;
        else if (*op == OP_REF)
            has_reference = 1;
    }
}

const char *re_comp(const char *pattern)
{
    if (pattern == nullptr || *pattern == '\0') {
        if (compiled)
            return nullptr;
        return fail("No previous regular expression");
    }
    compiled = 0;

    unsigned char *out = program;
    // The last byte of the buffer is kept for the final end code.
    unsigned char *const limit = program + RE_PROGRAM_SIZE - 1;
    unsigned char *previous = nullptr;   // start of the item before this one
    int next_group = 1;
    int open_count = 0;
    const char *too_long = "Pattern too long";

    for (const char *p = pattern; *p; p++) {
        unsigned char *item = out;
        switch (*p) {
        case '.':
            if (out + 1 > limit)
                return fail(too_long);
            *out++ = OP_ANY;
            break;
        case '^':
            if (out + CHR_SIZE > limit)
                return fail(too_long);
            // A ^ anchors only as the first character and a $ only as the last; elsewhere each is
            // a literal, so a^b matches that very text.
            if (p == pattern) {
                *out++ = OP_BOL;
            } else {
                *out++ = OP_CHR;
                *out++ = '^';
            }
            break;
        case '$':
            if (out + CHR_SIZE > limit)
                return fail(too_long);
            if (p[1] == '\0') {
                *out++ = OP_EOL;
            } else {
                *out++ = OP_CHR;
                *out++ = '$';
            }
            break;
        case '[': {
            if (out + SET_SIZE > limit)
                return fail(too_long);
            *out++ = OP_SET;
            unsigned char mask = 0;
            p++;
            if (*p == '^') {
                mask = 0xff;
                p++;
            }
            if (*p == '-')
                set_member(*p++);
            if (*p == ']')
                set_member(*p++);
            while (*p && *p != ']') {
                if (*p == '-' && p[1] && p[1] != ']') {
                    // The range begins one past p[-2], which is already a member: for a-d, p now
                    // stands on d, p[-2] is a, and b, c and d are added. A reversed range such as
                    // d-a leaves just d, as the loop does not run and the a is consumed.
                    p++;
                    // Ranges run over signed codes, as the bytes are chars.
                    int first = (signed char)p[-2] + 1;
                    int last = (signed char)*p++;
                    for (int c = first; c <= last; c++)
                        set_member(c);
                } else {
                    set_member(*p++);
                }
            }
            if (*p == '\0')
                return fail("Missing ]");
            // The xor with 0xff turns members into non-members for a [^ set; clearing each byte
            // leaves the scratch bitmap ready for the next set.
            for (int i = 0; i < SET_BYTES; i++) {
                *out++ = mask ^ set_bitmap[i];
                set_bitmap[i] = 0;
            }
            break;
        }
        case '*':
        case '+': {
            if (p == pattern)
                return fail("Empty closure");
            item = previous;
            if (*item == OP_CLO)
                break;              // a** and a*+ mean a*
            // The matcher can repeat only items that take one subject byte, so zero-width codes,
            // group marks and back references are refused.
            switch (*item) {
            case OP_BOL: case OP_BOT: case OP_EOT: case OP_BOW: case OP_EOW: case OP_REF:
                return fail("Illegal closure");
            }
            long size = out - item;
            if (out + (*p == '+' ? size : 0) + CLOSURE_EXTRA > limit)
                return fail(too_long);
            // x+ becomes x followed by x*: the item is copied after itself and the copy is made
            // the closure. For a+ the result is OP_CHR a OP_CLO OP_CHR a OP_END, 2 + 4 = 6 bytes.
            if (*p == '+') {
                memcpy(out, item, (size_t)size);
                item = out;
                out += size;
            }
            memmove(item + 1, item, (size_t)size);
            *item = OP_CLO;
            out++;
            *out++ = OP_END;
            break;
        }
        case '\\':
            if (out + CHR_SIZE > limit)
                return fail(too_long);
            if (p[1] == '\0') {
                // A trailing backslash stands for itself.
                *out++ = OP_CHR;
                *out++ = '\\';
                break;
            }
            switch (*++p) {
            case '(':
                if (next_group > MAX_GROUP)
                    return fail("Too many \\(\\) pairs");
                open_groups[open_count++] = next_group;
                *out++ = OP_BOT;
                *out++ = (unsigned char)next_group++;
                break;
            case ')':
                if (previous && *previous == OP_BOT)
                    return fail("Null pattern inside \\(\\)");
                if (open_count == 0)
                    return fail("Unmatched \\)");
                *out++ = OP_EOT;
                *out++ = (unsigned char)open_groups[--open_count];
                break;
            case '1': case '2': case '3': case '4': case '5':
            case '6': case '7': case '8': case '9': {
                int n = *p - '0';
                if (open_count > 0 && open_groups[open_count - 1] == n)
                    return fail("Cyclical reference");
                if (n >= next_group)
                    return fail("Undetermined reference");
                // The innermost open group was refused above, but an outer one is let through with
                // a flag: in \(a\(b\1\)\) groups 1 and 2 are both open, so \1 is stored as 1 |
                // 0x80 = 0x81.
                int enclosing = 0;
                for (int i = 0; i < open_count; i++)
                    if (open_groups[i] == n)
                        enclosing = REF_ENCLOSING;
                *out++ = OP_REF;
                *out++ = (unsigned char)(n | enclosing);
                break;
            }
            case '<':
                *out++ = OP_BOW;
                break;
            case '>':
                if (previous && *previous == OP_BOW)
                    return fail("Null pattern inside \\<\\>");
                *out++ = OP_EOW;
                break;
            default:
                *out++ = OP_CHR;
                *out++ = (unsigned char)*p;
                break;
            }
            break;
        default:
            if (out + CHR_SIZE > limit)
                return fail(too_long);
            *out++ = OP_CHR;
            *out++ = (unsigned char)*p;
            break;
        }
        previous = item;
    }
    if (open_count > 0)
        return fail("Unmatched \\(");
    *out = OP_END;
    compiled = 1;
    index_program();
    return nullptr;
}

// Each closure has a row of memo_row bits. For a subject of length 5 the row is 6, so closure 1 at
// offset 2 gets bit 1 * 6 + 2 = 8. The extra column is for the terminator, where a closure can
// also stop.
static size_t memo_bit(int closure, const char *position)
{
    return (size_t)closure * memo_row + (size_t)(position - subject_start);
}

// Returns the end of the match, or null. There is no alternation, so only a closure tries several
// ways; each recursion starts behind a closure, which keeps the depth to the number of closures
// plus one.
static const char *match_here(const char *position, const unsigned char *op)
{
    const unsigned char *lp = (const unsigned char *)position;
    for (;;) {
        // The count runs on through recursion and across starting positions, so it bounds the
        // whole search. Once gave_up is set, each level unwinds with null.
        if (++steps > STEP_LIMIT)
            gave_up = 1;
        if (gave_up)
            return nullptr;
        unsigned char code = *op++;
        switch (code) {
        case OP_END:
            return (const char *)lp;
        case OP_CHR:
            if (*lp != *op++)
                return nullptr;
            lp++;
            break;
        case OP_ANY:
            if (*lp == '\0')
                return nullptr;
            lp++;
            break;
        case OP_SET:
            if (*lp == '\0' || !in_set(op, *lp))
                return nullptr;
            op += SET_BYTES;
            lp++;
            break;
        case OP_BOL:
            if ((const char *)lp != subject_start)
                return nullptr;
            break;
        case OP_EOL:
            if (*lp != '\0')
                return nullptr;
            break;
        case OP_BOT:
            // Backtracking leaves these bounds as they are. A later path that succeeds runs
            // through the same group codes and overwrites them, since groups cannot sit inside
            // closures.
            group_start[*op++] = (const char *)lp;
            break;
        case OP_EOT:
            group_end[*op++] = (const char *)lp;
            break;
        case OP_BOW:
            if (((const char *)lp != subject_start && is_word_char(lp[-1])) || !is_word_char(*lp))
                return nullptr;
            break;
        case OP_EOW:
            if ((const char *)lp == subject_start || !is_word_char(lp[-1]) || is_word_char(*lp))
                return nullptr;
            break;
        case OP_REF: {
            int operand = *op++;
            if (operand & REF_ENCLOSING)
                break;
            const unsigned char *from = (const unsigned char *)group_start[operand];
            const unsigned char *to = (const unsigned char *)group_end[operand];
            if (from == nullptr || to == nullptr)
                break;
            while (from < to)
                if (*from++ != *lp++)
                    return nullptr;
            break;
        }
        case OP_CLO: {
            const unsigned char *first = lp;
            int closure = memo_on ? closure_number[op - 1 - program] : (int)NO_CLOSURE;
            // First lp moves as far as the item can repeat; the loop below then gives back one
            // byte at a time.
            switch (*op) {
            case OP_ANY:
                lp += strlen((const char *)lp);
                break;
            case OP_CHR:
                while (*lp && *lp == op[1])
                    lp++;
                break;
            case OP_SET:
                while (*lp && in_set(op + 1, *lp))
                    lp++;
                break;
            default:
                return nullptr;
            }
            op += code_size(op) + 1;   // the item and its end code
            // The longest run is tried first: a*ab on aab starts at offset 2, fails, and matches
            // from offset 1. The test against first comes after the attempt so that zero repeats
            // are tried as well.
            for (;; lp--) {
                size_t bit = memo_on ? memo_bit(closure, (const char *)lp) : 0;
                // A set bit means that the rest of the program already failed from this position.
                // Without back references that result does not depend on how the position was
                // reached, so it holds for later starting positions too.
                if (!memo_on || !(memo[bit >> 3] & (1 << (bit & 7)))) {
                    const char *end = match_here((const char *)lp, op);
                    if (end)
                        return end;
                    // A failure caused by giving up is not recorded, since it says nothing about
                    // the position.
                    if (gave_up)
                        return nullptr;
                    if (memo_on)
                        memo[bit >> 3] |= (unsigned char)(1 << (bit & 7));
                } else if (++steps > STEP_LIMIT) {
                    gave_up = 1;
                    return nullptr;
                }
                if (lp == first)
                    break;
            }
            return nullptr;
        }
        default:
            return nullptr;
        }
    }
}

// Outside a search there is no failure memory to consult.
const char *re_match_here(const char *position, const unsigned char *op)
{
    // Clears what an earlier search left, so that its give-up does not end this match at once.
    // Group bounds and subject_start stay as they were.
    memo_on = 0;
    steps = 0;
    gave_up = 0;
    return match_here(position, op);
}

int re_find(const char *subject)
{
    subject_start = subject;
    for (int i = 0; i < RE_GROUPS; i++) {
        group_start[i] = nullptr;
        group_end[i] = nullptr;
    }
    steps = 0;
    gave_up = 0;
    if (!compiled || program[0] == OP_END)
        return 0;

    size_t length = strlen(subject);
    memo_row = length + 1;
    // The memory is used when closure_count rows fit in 65536 * 8 = 524288 bits: with 3 closures
    // memo_row may reach 174762. Testing closure_count first guards the division.
    memo_on = !has_reference && closure_count > 0 &&
              memo_row <= (size_t)MEMO_BYTES * 8 / (size_t)closure_count;
    if (memo_on)
        memset(memo, 0, ((size_t)closure_count * memo_row + 7) / 8);

    const char *lp = subject;
    const char *end = nullptr;
    switch (program[0]) {
    case OP_BOL:
        end = match_here(lp, program);
        break;
    case OP_CHR:
        // No match can begin before the first occurrence of the leading literal, so the scan
        // starts there: cat on "a cat" begins at offset 2.
        lp = strchr(lp, program[1]);
        if (lp == nullptr)
            return 0;
        [[fallthrough]];
    default:
        // The end of the subject is tried only as the first position, and
        // never stepped over.
        for (;;) {
            end = match_here(lp, program);
            if (end || gave_up || *lp == '\0' || *++lp == '\0')
                break;
        }
        break;
    }
    if (end == nullptr)
        return 0;
    group_start[0] = lp;
    group_end[0] = end;
    return 1;
}

// Group 0 is the whole match and is set just on success. After a failed search the other groups
// may still hold bounds from an attempt, so read them only when re_find gave 1.
const char *re_group_start(int n)
{
    return n >= 0 && n < RE_GROUPS ? group_start[n] : nullptr;
}

const char *re_group_end(int n)
{
    return n >= 0 && n < RE_GROUPS ? group_end[n] : nullptr;
}
