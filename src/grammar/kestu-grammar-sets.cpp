#include "kestu-grammar-impl.h"

// Positions in the rules and their character sets: a set matched against a
// code point, or against a character a token only began (which can still
// become any of a range of code points), and the position after a set.
// Positions are (rule, element) indices, so a copied grammar never points
// into the one it was copied from.

namespace gram {

const kestu_grammar_element & elem_at(const kestu_grammar_rules & rules, kestu_grammar_pos pos) {
    return rules[pos.rule][pos.elem];
}

kestu_grammar_pos next_pos(kestu_grammar_pos pos) {
    return {pos.rule, pos.elem + 1};
}

bool is_end_of_sequence(const kestu_grammar_rules & rules, kestu_grammar_pos pos) {
    const kestu_gretype type = elem_at(rules, pos).type;
    return type == KESTU_GRETYPE_END || type == KESTU_GRETYPE_ALT;
}

bool is_char_member(kestu_gretype type) {
    return type == KESTU_GRETYPE_CHAR || type == KESTU_GRETYPE_CHAR_NOT || type == KESTU_GRETYPE_CHAR_ALT;
}

std::pair<bool, kestu_grammar_pos> match_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, uint32_t chr) {
    const kestu_grammar_rule &    rule             = rules[at.rule];
    const kestu_grammar_element * pos              = &rule[at.elem];
    const bool                    is_positive_char = pos->type == KESTU_GRETYPE_CHAR;
    KESTU_ASSERT(is_positive_char || pos->type == KESTU_GRETYPE_CHAR_NOT);

    bool found = false;
    do {
        if (pos[1].type == KESTU_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == KESTU_GRETYPE_CHAR_ALT);

    return {found == is_positive_char, kestu_grammar_pos{at.rule, (uint32_t) (pos - rule.data())}};
}

bool partial_char_range(kestu_partial_utf8 partial, uint32_t & low, uint32_t & high) {
    const uint32_t value    = partial.value;
    const int      n_remain = partial.n_remain;

    // invalid input, or the overlong two-byte forms of 0 and 1
    if (n_remain < 0 || (n_remain == 1 && value < 2)) {
        return false;
    }

    // the range of code points the character can still become
    low  = value << (n_remain * 6);
    high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        // the shortest form of each length
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    return true;
}

namespace {

// whether a character whose bits so far are `value`, with n_remain
// continuation bytes to come, can still end as a code point of at least
// `least` that UTF-8 may hold
bool utf8_may_be_valid(uint32_t value, int n_remain, uint32_t least) {
    const uint32_t low  = value << (6 * n_remain);
    const uint32_t high = low | ((1u << (6 * n_remain)) - 1);
    return high >= least && low <= 0x10FFFF && !(low >= 0xD800 && high <= 0xDFFF);
}

} // namespace

utf8_char utf8_char_at(const char * text, size_t len, size_t pos, kestu_partial_utf8 pending) {
    // sequence length by the high four bits of the lead byte; 0: cannot lead
    static const int      lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    // the least code point of each length that is not overlong
    static const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    uint32_t              value    = pending.value;
    int                   n_remain = pending.n_remain;
    uint32_t              least    = 0;
    if (n_remain > 0) {
        // the rest of a character the previous text began, whose length is
        // not known here: at least what it could still become there
        uint32_t high = 0;
        if (!partial_char_range(pending, least, high)) {
            return {utf8_char::INVALID, 0, -1, pos};
        }
    } else {
        const unsigned char lead = (unsigned char) text[pos++];
        const int           n    = lookup[lead >> 4];
        if (n == 0) {
            return {utf8_char::INVALID, 0, -1, pos};
        }
        n_remain = n - 1;
        value    = lead & ((1u << (7 - n_remain)) - 1);
        least    = shortest[n];
    }
    for (; pos < len && n_remain > 0 && utf8_may_be_valid(value, n_remain, least); pos++, n_remain--) {
        if (((unsigned char) text[pos] >> 6) != 2) {
            return {utf8_char::INVALID, 0, -1, pos};
        }
        value = (value << 6) | (text[pos] & 0x3F);
    }
    if (!utf8_may_be_valid(value, n_remain, least)) {
        return {utf8_char::INVALID, 0, -1, pos};
    }
    return {n_remain == 0 ? utf8_char::WHOLE : utf8_char::UNFINISHED, value, n_remain, pos};
}

bool match_partial_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, kestu_partial_utf8 partial) {
    const kestu_grammar_element * pos              = &elem_at(rules, at);
    const bool                    is_positive_char = pos->type == KESTU_GRETYPE_CHAR;
    KESTU_ASSERT(is_positive_char || pos->type == KESTU_GRETYPE_CHAR_NOT);

    uint32_t low  = 0;
    uint32_t high = 0;
    if (!partial_char_range(partial, low, high)) {
        return false;
    }

    do {
        if (pos[1].type == KESTU_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == KESTU_GRETYPE_CHAR_ALT);

    return !is_positive_char;
}

kestu_grammar_pos end_of_set(const kestu_grammar_rules & rules, kestu_grammar_pos at) {
    const kestu_grammar_rule &    rule = rules[at.rule];
    const kestu_grammar_element * pos  = &rule[at.elem];
    do {
        pos += pos[1].type == KESTU_GRETYPE_CHAR_RNG_UPPER ? 2 : 1;
    } while (pos->type == KESTU_GRETYPE_CHAR_ALT);
    return {at.rule, (uint32_t) (pos - rule.data())};
}

} // namespace gram
