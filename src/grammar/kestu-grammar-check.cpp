#include "kestu-grammar-impl.h"

// The checks of a grammar's rules at the start of a run, and its start
// state: every rule ends, every reference names a rule, character sets are
// well formed, no rule reaches itself before consuming a character; the
// alternatives that can never complete are dropped before parsing; and the
// start rule's alternatives are expanded within the bounds, or refused.

#include <algorithm>
#include <cstring>

namespace {

using namespace gram;

// Sets are judged over the code points of Unicode, which token texts
// encode (0 ends a text): a set that only the decoder's reading of
// malformed lead bytes could satisfy matches nothing a text says.
constexpr uint32_t MAX_CODE_POINT = 0x10FFFF;

// whether the character set at `at` matches some code point a text can give
bool set_can_match(const kestu_grammar_rules & rules, kestu_grammar_pos at) {
    const kestu_grammar_element *              pos      = &elem_at(rules, at);
    const bool                                 positive = pos->type == KESTU_GRETYPE_CHAR;
    std::vector<std::pair<uint32_t, uint32_t>> members; // inclusive, within the code points of a text
    do {
        const bool     range = pos[1].type == KESTU_GRETYPE_CHAR_RNG_UPPER;
        const uint32_t low   = std::max(pos->value, 1u);
        const uint32_t high  = std::min(range ? pos[1].value : pos->value, MAX_CODE_POINT);
        if (low <= high) {
            members.push_back({low, high});
        }
        pos += range ? 2 : 1;
    } while (pos->type == KESTU_GRETYPE_CHAR_ALT);
    if (positive) {
        return !members.empty();
    }
    // a negated set matches what no member covers
    std::sort(members.begin(), members.end());
    uint32_t next = 1; // the first code point the members so far leave out
    for (const auto & [low, high] : members) {
        if (low > next) {
            return true;
        }
        next = std::max(next, high + 1);
    }
    return next <= MAX_CODE_POINT;
}

// One alternative as the fixed point below sees it: its rule and the rules
// it refers to, once per reference.
struct alt_refs {
    uint32_t              rule;
    std::vector<uint32_t> refs;
};

// The rules that some alternative settles, an alternative settling its rule
// once every rule it refers to is settled (one without references at once),
// by a work list: each alternative counts its references to rules not yet
// settled, and a rule found settled counts down the alternatives that refer
// to it; the alternative that reaches 0 settles its rule. So every reference
// is visited a bounded number of times, however the rules are ordered.
std::vector<bool> settled_rules(size_t n_rules, const std::vector<alt_refs> & alts) {
    std::vector<bool>                  settled(n_rules, false);
    std::vector<size_t>                pending(alts.size()); // by alternative
    std::vector<std::vector<uint32_t>> users(n_rules);       // by rule: alternatives, once per reference
    std::vector<uint32_t>              found;                // settled rules whose users are still to count down
    for (uint32_t k = 0; k < (uint32_t) alts.size(); k++) {
        pending[k] = alts[k].refs.size();
        for (const uint32_t target : alts[k].refs) {
            users[target].push_back(k);
        }
        if (pending[k] == 0 && !settled[alts[k].rule]) {
            settled[alts[k].rule] = true;
            found.push_back(alts[k].rule);
        }
    }
    while (!found.empty()) {
        const uint32_t s = found.back();
        found.pop_back();
        for (const uint32_t k : users[s]) {
            if (--pending[k] == 0 && !settled[alts[k].rule]) {
                settled[alts[k].rule] = true;
                found.push_back(alts[k].rule);
            }
        }
    }
    return settled;
}

// One alternative as written: its elements [begin, end) in its rule (end is
// its ALT or END), the rules it refers to, once per reference, and whether
// one of its character sets matches nothing.
struct written_alt {
    uint32_t              rule;
    uint32_t              begin;
    uint32_t              end;
    std::vector<uint32_t> refs;
    bool                  empty_set;
};

std::vector<written_alt> alternatives_of(const kestu_grammar_rules & rules) {
    std::vector<written_alt> alts;
    for (uint32_t r = 0; r < (uint32_t) rules.size(); r++) {
        kestu_grammar_pos pos{r, 0};
        while (true) {
            written_alt a{r, pos.elem, 0, {}, false};
            while (!is_end_of_sequence(rules, pos)) {
                const kestu_grammar_element & e = elem_at(rules, pos);
                if (e.type == KESTU_GRETYPE_RULE_REF) {
                    a.refs.push_back(e.value);
                    pos = next_pos(pos);
                } else {
                    a.empty_set = a.empty_set || !set_can_match(rules, pos);
                    pos         = end_of_set(rules, pos);
                }
            }
            a.end = pos.elem;
            alts.push_back(std::move(a));
            if (elem_at(rules, pos).type != KESTU_GRETYPE_ALT) {
                break;
            }
            pos = next_pos(pos);
        }
    }
    return alts;
}

// The rules that can be completed, that is derive some text: a rule
// completes with one of its alternatives, an alternative once each of its
// references names a rule that completes, unless one of its character sets
// matches nothing.
std::vector<bool> completing_rules(size_t n_rules, const std::vector<written_alt> & alts) {
    std::vector<alt_refs> live;
    for (const written_alt & a : alts) {
        if (!a.empty_set) {
            live.push_back({a.rule, a.refs});
        }
    }
    return settled_rules(n_rules, live);
}

std::vector<bool> completing_rules(const kestu_grammar_rules & rules) {
    return completing_rules(rules.size(), alternatives_of(rules));
}

// Drops from the rules that can be completed the alternatives that cannot
// (one that needs a rule that never completes, or a character set that
// matches nothing), as if they were not written: otherwise parsing would
// follow them into text no sentence of the grammar begins with, and the
// first characters counted at the start would include theirs. A rule that
// never completes keeps what was written, as only a start rule that never
// completes still reaches one, and such a grammar is refused. Rules without
// such an alternative are left as they are. Returns which rules complete.
std::vector<bool> drop_dead_alternatives(kestu_grammar_rules & rules) {
    const std::vector<written_alt> alts      = alternatives_of(rules);
    const std::vector<bool>        completes = completing_rules(rules.size(), alts);
    auto                           dropped   = [&](const written_alt & a) {
        return completes[a.rule] &&
               (a.empty_set || std::any_of(a.refs.begin(), a.refs.end(), [&](uint32_t s) { return !completes[s]; }));
    };
    size_t k = 0; // the alternatives come rule by rule, in order
    for (uint32_t r = 0; r < (uint32_t) rules.size(); r++) {
        const size_t first    = k;
        bool         any_drop = false;
        for (; k < alts.size() && alts[k].rule == r; k++) {
            any_drop = any_drop || dropped(alts[k]);
        }
        if (!any_drop) {
            continue;
        }
        kestu_grammar_rule kept;
        for (size_t j = first; j < k; j++) {
            if (!dropped(alts[j])) {
                kept.insert(kept.end(), rules[r].begin() + alts[j].begin, rules[r].begin() + alts[j].end);
                kept.push_back({KESTU_GRETYPE_ALT, 0});
            }
        }
        // a rule that completes keeps at least one alternative
        kept.back() = {KESTU_GRETYPE_END, 0};
        rules[r]    = std::move(kept);
    }
    return completes;
}

// the rules `start` reaches through references, itself included
std::vector<bool> reached_rules(const kestu_grammar_rules & rules, size_t start) {
    std::vector<bool>     reached(rules.size(), false);
    std::vector<uint32_t> todo = {(uint32_t) start};
    reached[start]             = true;
    while (!todo.empty()) {
        const uint32_t r = todo.back();
        todo.pop_back();
        for (const kestu_grammar_element & e : rules[r]) {
            if (e.type == KESTU_GRETYPE_RULE_REF && !reached[e.value]) {
                reached[e.value] = true;
                todo.push_back(e.value);
            }
        }
    }
    return reached;
}

// What is wrong with the rules, or "" when they may be used; then `used`
// holds them as parsing uses them. Reads each rule up to its END, so every
// rule must have one.
std::string grammar_problem(const kestu_grammar_element * const * rules, size_t n_rules, size_t start_rule,
                            kestu_grammar_rules & used) {
    if (rules == nullptr || n_rules == 0) {
        return "no rules";
    }
    if (start_rule >= n_rules) {
        return kestu_format("start rule %zu does not exist (%zu rules)", start_rule, n_rules);
    }

    // shape of every rule, and which rules can match the empty text
    std::vector<std::vector<kestu_grammar_element>> copy(n_rules);
    for (size_t r = 0; r < n_rules; r++) {
        const kestu_grammar_element * rule = rules[r];
        if (rule == nullptr) {
            return kestu_format("rule %zu is missing", r);
        }
        kestu_gretype prev = KESTU_GRETYPE_ALT; // start of an alternative
        for (size_t i = 0;; i++) {
            const kestu_grammar_element & e = rule[i];
            // a C caller may store any number in the type: read as a number,
            // a value no enumerator has is refused before it is used as one
            int type = 0;
            static_assert(sizeof(type) == sizeof(e.type), "element types are stored as int");
            memcpy(&type, &e.type, sizeof(type));
            if (type < KESTU_GRETYPE_END || type > KESTU_GRETYPE_CHAR_ALT) {
                return kestu_format("rule %zu: element %zu has unknown type %d", r, i, type);
            }
            switch (e.type) {
                case KESTU_GRETYPE_END:
                case KESTU_GRETYPE_ALT:
                case KESTU_GRETYPE_CHAR:
                case KESTU_GRETYPE_CHAR_NOT:
                    break;
                case KESTU_GRETYPE_RULE_REF:
                    if (e.value >= n_rules) {
                        return kestu_format("rule %zu refers to rule %u, which does not exist (%zu rules)", r,
                                            e.value, n_rules);
                    }
                    break;
                case KESTU_GRETYPE_CHAR_RNG_UPPER:
                    if (!is_char_member(prev)) {
                        return kestu_format("rule %zu: element %zu ends a range that has no start", r, i);
                    }
                    break;
                case KESTU_GRETYPE_CHAR_ALT:
                    if (!is_char_member(prev) && prev != KESTU_GRETYPE_CHAR_RNG_UPPER) {
                        return kestu_format("rule %zu: element %zu adds to a character set that has no start", r,
                                            i);
                    }
                    break;
            }
            copy[r].push_back(e);
            prev = e.type;
            if (e.type == KESTU_GRETYPE_END) {
                break;
            }
        }
    }

    // Left recursion is judged in every rule, reached or not, once the
    // alternatives that can never complete are dropped as if not written,
    // so the answer never hangs on what such an alternative refers to. A
    // rule that never completes has none left; it keeps what was written
    // only for parsing from a start rule that never completes (see
    // drop_dead_alternatives), and is judged on that where parsing follows it.
    const std::vector<bool> completes = drop_dead_alternatives(copy);
    const std::vector<bool> reached   = reached_rules(copy, start_rule);

    // alternatives as element ranges [begin, end)
    std::vector<std::vector<std::pair<size_t, size_t>>> alts(n_rules);
    for (size_t r = 0; r < n_rules; r++) {
        if (!completes[r] && !reached[r]) {
            continue;
        }
        size_t begin = 0;
        for (size_t i = 0; i < copy[r].size(); i++) {
            const kestu_gretype t = copy[r][i].type;
            if (t == KESTU_GRETYPE_ALT || t == KESTU_GRETYPE_END) {
                alts[r].push_back({begin, i});
                begin = i + 1;
            }
        }
    }

    // Nullable rules: those an alternative of references to nullable rules
    // alone settles.
    std::vector<alt_refs> ref_alts;
    for (size_t r = 0; r < n_rules; r++) {
        for (const auto & a : alts[r]) {
            alt_refs refs{(uint32_t) r, {}};
            bool     only_refs = true;
            for (size_t i = a.first; i < a.second && only_refs; i++) {
                only_refs = copy[r][i].type == KESTU_GRETYPE_RULE_REF;
                refs.refs.push_back(copy[r][i].value);
            }
            if (only_refs) {
                ref_alts.push_back(std::move(refs));
            }
        }
    }
    const std::vector<bool> nullable = settled_rules(n_rules, ref_alts);

    // r -> s when r can reach a reference to s before consuming a character
    std::vector<std::vector<uint32_t>> first_refs(n_rules);
    for (size_t r = 0; r < n_rules; r++) {
        for (const auto & a : alts[r]) {
            for (size_t i = a.first; i < a.second; i++) {
                const kestu_grammar_element & e = copy[r][i];
                if (e.type != KESTU_GRETYPE_RULE_REF) {
                    break;
                }
                first_refs[r].push_back(e.value);
                if (!nullable[e.value]) {
                    break;
                }
            }
        }
    }

    // a cycle there is a recursion that consumes nothing
    enum { WHITE, GREY, BLACK };
    std::vector<int> color(n_rules, WHITE);
    for (size_t root = 0; root < n_rules; root++) {
        if (color[root] != WHITE) {
            continue;
        }
        // iterative depth-first walk: (rule, next edge)
        std::vector<std::pair<uint32_t, size_t>> walk = {{(uint32_t) root, 0}};
        color[root]                                    = GREY;
        while (!walk.empty()) {
            auto & [r, k] = walk.back();
            if (k == first_refs[r].size()) {
                color[r] = BLACK;
                walk.pop_back();
                continue;
            }
            const uint32_t s = first_refs[r][k++];
            if (color[s] == GREY) {
                return kestu_format("rule %u can recurse into itself without consuming a character", s);
            }
            if (color[s] == WHITE) {
                color[s] = GREY;
                walk.push_back({s, 0});
            }
        }
    }
    used = std::move(copy);
    return "";
}

} // namespace

bool kestu_grammar_validate(const kestu_grammar_element * const * rules, size_t n_rules, size_t start_rule,
                            kestu_grammar_rules * used) {
    kestu_grammar_rules copy;
    const std::string   problem = grammar_problem(rules, n_rules, start_rule, copy);
    if (!problem.empty()) {
        KESTU_LOG_ERROR("%s: invalid grammar: %s\n", __func__, problem.c_str());
        return false;
    }
    if (used != nullptr) {
        *used = std::move(copy);
    }
    return true;
}

// What an empty part of a grammar state reads: made by its first reader and
// never destroyed, so grammar states read from a program's own global
// constructors or destructors still find it.
template <> const kestu_grammar_rules & kestu_grammar_part<kestu_grammar_rules>::none() {
    static kestu_once<kestu_grammar_rules> no_rules;
    return no_rules.get([] { return kestu_grammar_rules(); });
}

template <> const kestu_grammar_stack_graph & kestu_grammar_part<kestu_grammar_stack_graph>::none() {
    static kestu_once<kestu_grammar_stack_graph> no_stacks;
    return no_stacks.get([] { return kestu_grammar_stack_graph(); });
}

kestu_grammar kestu_grammar_init(const kestu_grammar_element * const * rules, size_t n_rules, size_t start_rule) {
    kestu_grammar grammar;
    // the rules come back copied, without the alternatives that cannot complete
    kestu_grammar_rules used;
    if (!kestu_grammar_validate(rules, n_rules, start_rule, &used)) {
        // nothing to steer by: decoding goes on unconstrained
        return grammar;
    }
    grammar.rules = std::move(used);

    stack_pool pool;
    pool.silent = silent_rules(grammar.rules);
    expansion ex;
    ex.round = pool.new_round();
    ex.limit = work_bound(grammar.rules);
    kestu_grammar_pos alt{(uint32_t) start_rule, 0};
    while (!ex.cut) {
        expand(grammar.rules, pool,
               is_end_of_sequence(grammar.rules, alt) ? stack_pool::BOTTOM : pool.push(stack_pool::ON_BOTTOM, alt),
               ex);
        while (!is_end_of_sequence(grammar.rules, alt)) {
            alt = next_pos(alt);
        }
        if (elem_at(grammar.rules, alt).type != KESTU_GRETYPE_ALT) {
            break;
        }
        alt = next_pos(alt);
    }
    // The start is where every decoder begins: cut by a bound, it would be
    // some other grammar, or none, and decoding would not keep to this one.
    std::string beyond;
    if (ex.cut) {
        beyond = kestu_format("its start takes more than %zu expansion steps", ex.limit);
    } else if (ex.deep) {
        beyond = kestu_format("its start nests deeper than %zu positions", MAX_DEPTH);
    }
    if (!beyond.empty()) {
        KESTU_LOG_ERROR("%s: grammar beyond the library's bounds: %s\n", __func__, beyond.c_str());
        return kestu_grammar{};
    }
    size_t work          = 0;
    grammar.stacks       = pool.save(merge_heads(pool, std::move(ex.heads), work));
    grammar.partial_utf8 = {0, 0};
    return grammar;
}

bool kestu_grammar_derives_text(const kestu_grammar & grammar, size_t start_rule) {
    if (start_rule < grammar.rules.size() && completing_rules(grammar.rules)[start_rule]) {
        return true;
    }
    KESTU_LOG_ERROR("%s: the grammar matches no text: no alternative of its start rule can be completed (a rule that "
                    "never ends, or a character set that matches no character)\n",
                    __func__);
    return false;
}
