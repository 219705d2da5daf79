#include "kestu-grammar-impl.h"

// The pool of parse stacks and their expansion: positions in the rules,
// character sets matched against a code point (or a character a token only
// began), and the steps that take a state's stacks past one character.
//
// Positions are (rule, element) indices, so a copied grammar never points
// into the one it was copied from. Stack expansion follows rule references
// with a work list of its own, never the native stack; a grammar is checked
// before use so that every reference names a rule and no rule reaches itself
// without consuming a character (once the alternatives that can never
// complete are dropped), which keeps that walk finite.

#include <algorithm>
#include <map>

namespace gram {

bool merge_stacks(stack_pool & pool, std::vector<uint32_t> & ids) {
    const uint32_t round = pool.new_round();
    size_t         n     = 0;
    for (const uint32_t id : ids) {
        if (pool.marks[id] == round) {
            continue;
        }
        pool.marks[id] = round;
        if (n == MAX_STACKS) {
            ids.resize(n);
            return true;
        }
        ids[n++] = id;
    }
    ids.resize(n);
    return false;
}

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

bool match_partial_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, kestu_partial_utf8 partial) {
    const kestu_grammar_element * pos              = &elem_at(rules, at);
    const bool                    is_positive_char = pos->type == KESTU_GRETYPE_CHAR;
    KESTU_ASSERT(is_positive_char || pos->type == KESTU_GRETYPE_CHAR_NOT);

    const uint32_t value    = partial.value;
    const int      n_remain = partial.n_remain;

    // invalid input, or the overlong two-byte forms of 0 and 1
    if (n_remain < 0 || (n_remain == 1 && value < 2)) {
        return false;
    }

    // the range of code points the character can still become
    uint32_t       low  = value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);
    if (low == 0) {
        // the shortest form of each length
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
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

std::vector<bool> silent_rules(const kestu_grammar_rules & rules) {
    std::vector<bool>                  silent(rules.size(), true);
    std::vector<std::vector<uint32_t>> referrers(rules.size());
    std::vector<uint32_t>              speaking;
    for (uint32_t r = 0; r < (uint32_t) rules.size(); r++) {
        for (const kestu_grammar_element & e : rules[r]) {
            if (e.type == KESTU_GRETYPE_RULE_REF) {
                referrers[e.value].push_back(r);
            } else if ((e.type == KESTU_GRETYPE_CHAR || e.type == KESTU_GRETYPE_CHAR_NOT) && silent[r]) {
                silent[r] = false;
                speaking.push_back(r);
            }
        }
    }
    while (!speaking.empty()) {
        const uint32_t s = speaking.back();
        speaking.pop_back();
        for (const uint32_t r : referrers[s]) {
            if (silent[r]) {
                silent[r] = false;
                speaking.push_back(r);
            }
        }
    }
    return silent;
}

// Sets are judged over the code points of Unicode, which token texts

void expand(const kestu_grammar_rules & rules, stack_pool & pool, uint32_t id, expansion & ex) {
    std::vector<uint32_t> & todo = ex.todo;
    todo.assign(1, id);
    while (!todo.empty()) {
        // merging would keep the first MAX_STACKS, and what one step finds is
        // distinct when each stack is expanded once
        if (ex.work == MAX_EXPANSION || (ex.round != 0 && ex.stacks.size() > MAX_STACKS)) {
            ex.cut = true;
            todo.clear();
            return;
        }
        id = todo.back();
        todo.pop_back();
        ex.work++;
        if (ex.round != 0) {
            if (pool.marks[id] == ex.round) {
                continue; // reached before in this step: what it leads to is found already
            }
            pool.marks[id] = ex.round;
        }
        if (id != stack_pool::EMPTY) {
            const kestu_grammar_pos       pos = pool.nodes[id].top;
            const kestu_grammar_element & top = elem_at(rules, pos);
            if (top.type == KESTU_GRETYPE_RULE_REF) {
                // the rest of this rule, then the first element of each alternative
                const uint32_t below = pool.nodes[id].below;
                const uint32_t rest  = is_end_of_sequence(rules, next_pos(pos)) ? below : pool.push(below, next_pos(pos));
                if (pool.silent[top.value]) {
                    todo.push_back(rest);
                    continue;
                }
                // pushed last to first, so the first alternative is expanded first
                const size_t      first = todo.size();
                kestu_grammar_pos sub{top.value, 0};
                while (true) {
                    todo.push_back(is_end_of_sequence(rules, sub) ? rest : pool.push(rest, sub));
                    while (!is_end_of_sequence(rules, sub)) {
                        sub = next_pos(sub);
                    }
                    if (elem_at(rules, sub).type != KESTU_GRETYPE_ALT) {
                        break;
                    }
                    sub = next_pos(sub);
                }
                std::reverse(todo.begin() + first, todo.end());
                continue;
            }
            if (top.type != KESTU_GRETYPE_CHAR && top.type != KESTU_GRETYPE_CHAR_NOT) {
                // a validated grammar never puts anything else on top
                KESTU_ASSERT(false);
            }
        }
        if (pool.nodes[id].depth > MAX_DEPTH) {
            ex.deep = true;
            continue;
        }
        ex.stacks.push_back(id);
    }
}

stack_tops tops_of(const stack_pool & pool, const std::vector<uint32_t> & stacks) {
    stack_tops                                      t;
    std::map<std::pair<uint32_t, uint32_t>, size_t> where; // top -> its index in t.tops
    for (size_t i = 0; i < stacks.size(); i++) {
        if (stacks[i] == stack_pool::EMPTY) {
            continue;
        }
        const kestu_grammar_pos top = pool.nodes[stacks[i]].top;
        const auto [it, added]      = where.emplace(std::make_pair(top.rule, top.elem), t.tops.size());
        if (added) {
            t.tops.push_back(top);
            t.members.emplace_back();
        }
        t.members[it->second].push_back((uint32_t) i);
    }
    return t;
}

std::vector<uint32_t> fitting(const kestu_grammar_rules & rules, const stack_tops & t, uint32_t chr) {
    std::vector<uint32_t> fit;
    size_t                n_matched = 0;
    for (size_t k = 0; k < t.tops.size(); k++) {
        if (match_char(rules, t.tops[k], chr).first) {
            fit.insert(fit.end(), t.members[k].begin(), t.members[k].end());
            n_matched++;
        }
    }
    if (n_matched > 1) {
        std::sort(fit.begin(), fit.end());
    }
    return fit;
}

expansion advance(const kestu_grammar_rules & rules, stack_pool & pool, const std::vector<uint32_t> & stacks,
                  const std::vector<uint32_t> & fit) {
    expansion ex;
    ex.round = pool.new_round();
    for (const uint32_t i : fit) {
        const stack_pool::node  n     = pool.nodes[stacks[i]];
        const kestu_grammar_pos after = end_of_set(rules, n.top);
        expand(rules, pool, is_end_of_sequence(rules, after) ? n.below : pool.push(n.below, after), ex);
    }
    return ex;
}

bool merge_expansion(stack_pool & pool, expansion & ex) {
    const bool lost = merge_stacks(pool, ex.stacks);
    return lost || ex.cut;
}

void warn_lost(const char * func, bool cut, bool deep) {
    if (cut) {
        KESTU_LOG_WARN("%s: grammar too ambiguous: kept %zu of its parse stacks\n", func, MAX_STACKS);
    }
    if (deep) {
        KESTU_LOG_WARN("%s: grammar nested too deeply: dropped its parse stacks beyond %zu positions\n", func,
                       MAX_DEPTH);
    }
}

void compact(stack_pool & pool, std::vector<uint32_t> & ids) {
    stack_pool fresh;
    fresh.silent = std::move(pool.silent);
    for (uint32_t & id : ids) {
        id = fresh.intern(pool.unfold(id));
    }
    pool = std::move(fresh);
}

} // namespace gram
