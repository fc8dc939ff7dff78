// The test of a search filter on one entry, with the syntax of each
// attribute: equality and ordering through the syntax's comparison,
// substrings on normalized values, approximate matching by phonetic codes.
// The type "dn" stands for the entry's own DN.
#include "tools/inspect/inspect.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "config/filter.h"
#include "config/syntax.h"
#include "store/phonetic.h"
#include "support/strhelp.h"
#include "text/entry.h"

static const char DN_TYPE[] = "dn";

// The values of one type in an entry, with their syntax.
typedef struct TypeValues {
    BerValue **values;
    int syntax;
    BerValue dn;
    BerValue *dn_list[2];
} TypeValues;

static int values_of(Entry *e, const char *type, TypeValues *tv)
{
    if (strcasecmp(type, DN_TYPE) == 0) {
        tv->dn.value_bytes = e->dn_text;
        tv->dn.value_length = (unsigned int)strlen(e->dn_text);
        tv->dn_list[0] = &tv->dn;
        tv->dn_list[1] = nullptr;
        tv->values = tv->dn_list;
        tv->syntax = syntax_of(DN_TYPE);
        return 1;
    }
    Attribute *a = attr_lookup(e->attribute_list, type);
    if (a == nullptr || a->attr_values == nullptr || a->attr_values[0] == nullptr)
        return 0;
    tv->values = a->attr_values;
    tv->syntax = a->attr_syntax;
    return 1;
}

// The value as it is matched: normalized text (up to a zero byte, as the
// index keys are made), or all the bytes of a binary value.
static std::string matched_form(const BerValue *v, int syntax)
{
    if (syntax & SYNTAX_BIN)
        return std::string(v->value_bytes, v->value_length);
    char *copy = string_copy_n(v->value_bytes, v->value_length);
    normalize_value(copy, syntax);
    std::string s = copy;
    free(copy);
    return s;
}

char *inspect_piece_normalized(const char *piece, int syntax)
{
    // A piece is not a DN: it is only upper-cased, as the DN's own letters are.
    char *copy = string_copy(piece);
    normalize_value(copy, (syntax & SYNTAX_DN) ? SYNTAX_CIS : syntax);
    return copy;
}

static std::string piece_form(const char *piece, int syntax)
{
    char *copy = inspect_piece_normalized(piece, syntax);
    std::string s = copy;
    free(copy);
    return s;
}

static int ava_test(Entry *e, Filter *f)
{
    TypeValues tv;
    if (!values_of(e, f->operands.ava.ava_type, &tv))
        return 0;
    BerValue *a = &f->operands.ava.ava_value;
    for (BerValue **p = tv.values; *p != nullptr; p++) {
        BerValue *v = *p;
        if ((tv.syntax & SYNTAX_BIN) && f->choice == FILTER_EQUALITY) {
            // binary equality is byte equality: a prefix is not equal
            if (v->value_length == a->value_length &&
                memcmp(v->value_bytes, a->value_bytes, a->value_length) == 0)
                return 1;
            continue;
        }
        int c = compare_values(v, a, tv.syntax, NORMALIZE_A | NORMALIZE_B);
        if ((f->choice == FILTER_EQUALITY && c == 0) || (f->choice == FILTER_GE && c >= 0) ||
            (f->choice == FILTER_LE && c <= 0))
            return 1;
    }
    return 0;
}

static int substrings_match(const std::string &v, const SubstringsAssertion *sub, int syntax)
{
    size_t at = 0;
    if (sub->sub_initial != nullptr) {
        std::string p = piece_form(sub->sub_initial, syntax);
        if (v.compare(0, p.size(), p) != 0)
            return 0;
        at = p.size();
    }
    for (char **any = sub->sub_any; any != nullptr && *any != nullptr; any++) {
        std::string p = piece_form(*any, syntax);
        size_t found = v.find(p, at);
        if (found == std::string::npos)
            return 0;
        at = found + p.size();
    }
    if (sub->sub_final != nullptr) {
        std::string p = piece_form(sub->sub_final, syntax);
        if (v.size() < at + p.size() || v.compare(v.size() - p.size(), p.size(), p) != 0)
            return 0;
    }
    return 1;
}

static int substrings_test(Entry *e, Filter *f)
{
    TypeValues tv;
    if (!values_of(e, f->operands.sub.sub_type, &tv))
        return 0;
    for (BerValue **p = tv.values; *p != nullptr; p++)
        if (substrings_match(matched_form(*p, tv.syntax), &f->operands.sub, tv.syntax))
            return 1;
    return 0;
}

static std::vector<std::string> codes_of(const std::string &text)
{
    std::vector<std::string> codes;
    for (const char *w = word_first(text.c_str()); w != nullptr; w = word_next(w)) {
        char *code = phonetic_key(w);
        if (code != nullptr) {
            codes.push_back(code);
            free(code);
        }
    }
    return codes;
}

// Every word of the assertion sounds like some word of a value.
static int approx_test(Entry *e, Filter *f)
{
    TypeValues tv;
    if (!values_of(e, f->operands.ava.ava_type, &tv))
        return 0;
    std::vector<std::string> wanted = codes_of(matched_form(&f->operands.ava.ava_value, tv.syntax));
    for (BerValue **p = tv.values; *p != nullptr; p++) {
        std::vector<std::string> have = codes_of(matched_form(*p, tv.syntax));
        bool all = true;
        for (const std::string &c : wanted)
            if (std::find(have.begin(), have.end(), c) == have.end()) {
                all = false;
                break;
            }
        if (all)
            return 1;
    }
    return 0;
}

int inspect_filter_test(Entry *e, Filter *f)
{
    switch (f->choice) {
    case FILTER_AND:
        for (Filter *s = f->operands.list; s != nullptr; s = s->next)
            if (!inspect_filter_test(e, s))
                return 0;
        return 1;
    case FILTER_OR:
        for (Filter *s = f->operands.list; s != nullptr; s = s->next)
            if (inspect_filter_test(e, s))
                return 1;
        return 0;
    case FILTER_NOT:
        return f->operands.list != nullptr && !inspect_filter_test(e, f->operands.list);
    case FILTER_EQUALITY:
    case FILTER_GE:
    case FILTER_LE:
        return ava_test(e, f);
    case FILTER_APPROX:
        return approx_test(e, f);
    case FILTER_SUBSTRINGS:
        return substrings_test(e, f);
    case FILTER_PRESENT: {
        TypeValues tv;
        return values_of(e, f->operands.type, &tv);
    }
    default:
        return 0;
    }
}
