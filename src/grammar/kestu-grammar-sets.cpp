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
