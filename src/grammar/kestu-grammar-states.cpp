#include "kestu-grammar-impl.h"

// The states that filtering and acceptance follow through a text (see
// parse_states), and the walk a grammar record and its copies keep of them
// from one step to the next. A state is a list of merged heads, or made of
// such lists, or a place inside a literal; its step by a character is found
// once, and the nodes beneath the end of a sequence are expanded once, so
// that texts with a common beginning, and beginnings that lead back to where
// the grammar was (the end of a word in a word list), cost their work once.

#include <algorithm>

namespace gram {

namespace {

size_t range_of(const std::vector<uint32_t> & bounds, uint32_t chr) {
    return std::upper_bound(bounds.begin(), bounds.end(), chr) - bounds.begin();
}

// calls fn(low, high) for every member of the set at `at`, inclusive
template <class F> void for_each_member(const kestu_grammar_rules & rules, kestu_grammar_pos at, F fn) {
    const kestu_grammar_element * pos = &elem_at(rules, at);
    do {
        const bool range = pos[1].type == KESTU_GRETYPE_CHAR_RNG_UPPER;
        fn(pos->value, range ? pos[1].value : pos->value);
        pos += range ? 2 : 1;
    } while (pos->type == KESTU_GRETYPE_CHAR_ALT);
}

bool is_set(const kestu_grammar_element & e) {
    return e.type == KESTU_GRETYPE_CHAR || e.type == KESTU_GRETYPE_CHAR_NOT;
}

} // namespace

size_t parse_states::ids_hash::operator()(const std::vector<uint32_t> & ids) const {
    uint64_t h = ids.size();
    for (const uint32_t id : ids) {
        h = (h ^ id) * 0x9E3779B97F4A7C15ull;
        h ^= h >> 29;
    }
    return (size_t) h;
}

parse_states::parse_states(const kestu_grammar_rules & grammar_rules) : rules(grammar_rules) {
    pool.silent = silent_rules(rules);
    limit       = work_bound(rules);
}

void parse_states::begin() {
    work         = 0;
    dropped_deep = false;
}

uint32_t parse_states::start(const kestu_grammar_stack_graph & graph) {
    if (pool.nodes.size() == 1 && pool.set_begin.size() == 2) {
        std::vector<uint32_t> heads = pool.load(graph);
        add_work(pool.nodes.size() + heads.size());
        return add_state(std::move(heads));
    }
    // another grammar state, of a copy, in states made for others
    std::vector<uint32_t> heads = pool.add(graph);
    add_work(graph.nodes.size() + heads.size());
    return add_state(std::move(heads));
}

uint32_t parse_states::start(const kestu_grammar_stacks & stacks) {
    std::vector<uint32_t> ids;
    for (const kestu_grammar_stack & s : stacks) {
        add_work(s.size() + 1);
        ids.push_back(pool.intern(s));
    }
    return add_state(merged(std::move(ids)));
}

std::vector<uint32_t> parse_states::merged(std::vector<uint32_t> heads) {
    size_t merge_work = 0;
    heads             = merge_heads(pool, std::move(heads), merge_work);
    add_work(merge_work);
    return heads;
}

// adds the closure of node id within the work left; false when it is spent
bool parse_states::closure(uint32_t id, std::vector<uint32_t> & heads, bool & deep) {
    size_t     closing = 0;
    const bool done    = pool.closure(rules, id, heads, deep, closing, work < limit ? limit - work : 0);
    add_work(closing);
    return done;
}

uint32_t parse_states::single_state(uint32_t head) {
    if (single_ids.size() <= head) {
        single_ids.resize(std::max<size_t>(2 * single_ids.size(), head + 1), NONE);
    }
    if (single_ids[head] != NONE) {
        return single_ids[head];
    }
    add_work(1);
    state s;
    s.heads = {head};
    s.first = head == stack_pool::BOTTOM ? 1 : 0;
    states.push_back(std::move(s));
    single_ids[head] = (uint32_t) states.size() - 1;
    return single_ids[head];
}

// whether the set at pos is a single character
bool parse_states::one_character(kestu_grammar_pos pos) const {
    if (elem_at(rules, pos).type != KESTU_GRETYPE_CHAR) {
        return false; // an END may be the last element of its rule: nothing follows it
    }
    const kestu_gretype t = elem_at(rules, next_pos(pos)).type;
    return t != KESTU_GRETYPE_CHAR_ALT && t != KESTU_GRETYPE_CHAR_RNG_UPPER;
}

// the plain state of a place in a literal: its head moved on by `ahead` characters
uint32_t parse_states::settled(uint32_t at) {
    if (!is_place(at)) {
        return at;
    }
    const place &            p = places[at - PLACE];
    const stack_pool::node & n = pool.nodes[states[p.base].heads[0]];
    return single_state(pool.push(n.below, {n.top.rule, n.top.elem + p.ahead}));
}

// The step by chr from a plain state of one head whose set is one character,
// or from a place in a literal: along the literal while it goes on, else as
// the plain state there steps.
uint32_t parse_states::step_literal(uint32_t at, uint32_t chr) {
    const bool              in_place = is_place(at);
    const uint32_t          base     = in_place ? places[at - PLACE].base : at;
    const uint32_t          ahead    = in_place ? places[at - PLACE].ahead : 0;
    const kestu_grammar_pos top      = pool.nodes[states[base].heads[0]].top;
    const kestu_grammar_pos pos{top.rule, top.elem + ahead};
    auto along = [&]() -> transition & { return in_place ? places[at - PLACE].along : states[at].along; };
    if (elem_at(rules, pos).value != chr) {
        return DEAD;
    }
    if (along().to != UNKNOWN) {
        return taken(along());
    }
    if (!one_character(next_pos(pos))) {
        // the literal ends here: the plain state there steps, by its rules
        const uint32_t plain       = settled(at);
        const bool     deep_before = dropped_deep;
        dropped_deep               = false;
        const uint32_t   to        = plain == at ? step_plain(plain, chr) : step(plain, chr);
        const transition t{to, dropped_deep};
        dropped_deep = deep_before || dropped_deep;
        if (to == DEAD && spent()) {
            return DEAD;
        }
        along() = t;
        return to;
    }
    add_work(1);
    places.push_back({base, ahead + 1, {}});
    along() = {PLACE + (uint32_t) places.size() - 1, false};
    return along().to;
}

uint32_t parse_states::add_state(std::vector<uint32_t> heads) {
    if (heads.size() == 1) {
        return single_state(heads[0]);
    }
    const auto found = state_ids.find(heads);
    if (found != state_ids.end()) {
        return found->second;
    }
    add_work(heads.size());
    state s;
    s.first = !heads.empty() && heads[0] == stack_pool::BOTTOM ? 1 : 0;
    s.heads = heads;
    states.push_back(std::move(s));
    const uint32_t id = (uint32_t) states.size() - 1;
    state_ids.emplace(std::move(heads), id);
    return id;
}

parse_states::top_set & parse_states::set_of(uint32_t at) {
    if (states[at].set == UNKNOWN) {
        std::vector<uint64_t> keys;
        for (size_t i = states[at].first; i < states[at].heads.size(); i++) {
            keys.push_back(key_of(pool.nodes[states[at].heads[i]].top)); // ascending: the heads are by position
        }
        add_work(keys.size());
        const auto [it, added] = set_ids.emplace(std::move(keys), (uint32_t) sets.size());
        if (added) {
            sets.push_back(make_top_set(it->first));
        }
        states[at].set = it->second;
    }
    return sets[states[at].set];
}

parse_states::top_set parse_states::make_top_set(const std::vector<uint64_t> & keys) {
    top_set set;
    for (const uint64_t key : keys) {
        const kestu_grammar_pos top{(uint32_t) (key >> 32), (uint32_t) key};
        set.tops.push_back(top);
        for_each_member(rules, top, [&](uint32_t low, uint32_t high) {
            add_work(1);
            set.bounds.push_back(low);
            if (high != UINT32_MAX) {
                set.bounds.push_back(high + 1);
            }
        });
    }
    std::sort(set.bounds.begin(), set.bounds.end());
    set.bounds.erase(std::unique(set.bounds.begin(), set.bounds.end()), set.bounds.end());

    // A member that is exactly one range is found by its range; a top with
    // any other member, or a negated one, is matched character by character.
    const size_t                               n_ranges = set.bounds.size() + 1;
    std::vector<std::pair<uint32_t, uint32_t>> points; // (range, top)
    for (uint32_t k = 0; k < (uint32_t) set.tops.size(); k++) {
        const size_t first = points.size();
        bool         exact = elem_at(rules, set.tops[k]).type == KESTU_GRETYPE_CHAR;
        for_each_member(rules, set.tops[k], [&](uint32_t low, uint32_t high) {
            if (!exact || low > high) {
                return; // an empty range matches nothing
            }
            const size_t r = range_of(set.bounds, low);
            exact          = r < set.bounds.size() ? set.bounds[r] == high + 1 : high == UINT32_MAX;
            points.push_back({(uint32_t) r, k});
        });
        if (!exact) {
            points.resize(first);
            set.other_tops.push_back(k);
        }
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    set.point_begin.assign(n_ranges + 1, 0);
    for (const auto & [r, k] : points) {
        set.point_begin[r + 1]++;
    }
    for (size_t r = 0; r < n_ranges; r++) {
        set.point_begin[r + 1] += set.point_begin[r];
    }
    for (const auto & [r, k] : points) {
        set.point_tops.push_back(k); // sorted by range, then top
    }
    set.kind_of_range.assign(n_ranges, UNKNOWN);
    return set;
}

uint32_t parse_states::kind_of(top_set & set, size_t range, uint32_t chr) {
    std::vector<uint32_t> fit(set.point_tops.begin() + set.point_begin[range],
                              set.point_tops.begin() + set.point_begin[range + 1]);
    for (const uint32_t k : set.other_tops) {
        if (match_char(rules, set.tops[k], chr).first) {
            fit.push_back(k);
        }
    }
    add_work(fit.size() + set.other_tops.size() + 1);
    std::sort(fit.begin(), fit.end());
    uint32_t kind = NO_KIND;
    if (!fit.empty()) {
        const auto [it, added] = set.kind_ids.emplace(fit, (uint32_t) set.kinds.size());
        if (added) {
            set.kinds.push_back(std::move(fit));
        }
        kind = it->second;
    }
    set.kind_of_range[range] = kind;
    return kind;
}

uint32_t parse_states::parts_state(std::vector<uint32_t> parts) {
    const auto found = part_ids.find(parts);
    if (found != part_ids.end()) {
        return found->second;
    }
    add_work(parts.size());
    state s;
    s.parts = parts;
    states.push_back(std::move(s));
    const uint32_t id = (uint32_t) states.size() - 1;
    part_ids.emplace(std::move(parts), id);
    return id;
}

uint32_t parse_states::taken(const transition & t) {
    dropped_deep = dropped_deep || t.deep;
    return t.to;
}

// the heads of a plain state of few tops (more go by its top set) that take chr
void parse_states::fitting(uint32_t plain, uint32_t chr, std::vector<uint32_t> & fit) {
    const size_t first = states[plain].first;
    add_work(states[plain].heads.size() - first);
    for (size_t i = first; i < states[plain].heads.size(); i++) {
        const uint32_t head = states[plain].heads[i];
        if (match_char(rules, pool.nodes[head].top, chr).first) {
            fit.push_back(head);
        }
    }
}

uint32_t parse_states::step(uint32_t from, uint32_t chr) {
    if (is_place(from) || (states[from].heads.size() == 1 && states[from].first == 0 &&
                           one_character(pool.nodes[states[from].heads[0]].top))) {
        return step_literal(from, chr);
    }
    return step_plain(from, chr);
}

uint32_t parse_states::step_plain(uint32_t from, uint32_t chr) {
    if (states[from].parts.empty() && states[from].heads.size() - states[from].first > FEW) {
        // by the ranges of its top set
        top_set &    set   = set_of(from);
        const size_t range = range_of(set.bounds, chr);
        uint32_t     kind  = set.kind_of_range[range];
        if (kind == UNKNOWN) {
            if (spent()) {
                return DEAD;
            }
            kind = kind_of(set, range, chr);
        }
        if (kind == NO_KIND) {
            return DEAD;
        }
        if (states[from].next.size() <= kind) {
            states[from].next.resize(sets[states[from].set].kinds.size());
        }
        if (states[from].next[kind].to == UNKNOWN) {
            if (spent()) {
                return DEAD;
            }
            std::vector<uint32_t> fit;
            for (const uint32_t k : sets[states[from].set].kinds[kind]) {
                fit.push_back(states[from].heads[states[from].first + k]);
            }
            const transition t = follow(fit); // may add states and sets
            if (t.to == DEAD && spent()) {
                return DEAD; // undecided, not known to be dead
            }
            states[from].next[kind] = t;
        }
        return taken(states[from].next[kind]);
    }

    // by the character itself
    for (const auto & [c, t] : states[from].by_char) {
        if (c == chr) {
            return taken(t);
        }
    }
    if (spent()) {
        return DEAD;
    }
    transition t{DEAD, false};
    if (states[from].parts.empty()) {
        std::vector<uint32_t> fit;
        fitting(from, chr, fit);
        t = fit.empty() ? transition{DEAD, false} : follow(fit);
    } else {
        // part by part, so that each part's steps serve every state it is a part of
        const bool            deep_before = dropped_deep;
        std::vector<uint32_t> parts;
        dropped_deep = false;
        for (size_t i = 0; i < states[from].parts.size(); i++) {
            uint32_t to = step(states[from].parts[i], chr);
            if (to == DEAD && spent()) {
                dropped_deep = deep_before || dropped_deep;
                return DEAD;
            }
            if (to == DEAD) {
                continue;
            }
            to = settled(to); // a part is plain
            if (states[to].parts.empty()) {
                parts.push_back(to);
            } else {
                parts.insert(parts.end(), states[to].parts.begin(), states[to].parts.end());
            }
        }
        t.deep       = dropped_deep;
        dropped_deep = deep_before || dropped_deep;
        t.to         = joined(std::move(parts));
    }
    if (t.to == DEAD && spent()) {
        return DEAD;
    }
    states[from].by_char.push_back({chr, t});
    return taken(t);
}

// the state whose heads are those of the plain states `parts`; few heads
// in all, or past MAX_PARTS parts, are merged into one
uint32_t parse_states::joined(std::vector<uint32_t> parts) {
    std::sort(parts.begin(), parts.end());
    parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
    if (parts.empty()) {
        return DEAD;
    }
    if (parts.size() == 1) {
        return parts[0];
    }
    size_t n_heads = 0;
    for (const uint32_t p : parts) {
        n_heads += states[p].heads.size();
    }
    if (parts.size() <= MAX_PARTS && n_heads > MAX_COPIED) {
        return parts_state(std::move(parts));
    }
    std::vector<uint32_t> heads;
    for (const uint32_t p : parts) {
        heads.insert(heads.end(), states[p].heads.begin(), states[p].heads.end());
    }
    add_work(heads.size());
    return add_state(merged(std::move(heads)));
}

// The step by a character that the heads `fit` match: each gives way to the
// position after its set, or, at the end of a sequence, to the nodes beneath
// it; all that is expanded and merged. What is expanded decides the next
// state, so it is looked up first; a set of nodes beneath is expanded alone,
// once, and where that gives many heads it is a part of the next state
// rather than copied into it.
parse_states::transition parse_states::follow(const std::vector<uint32_t> & fit) {
    add_work(fit.size());
    if (fit.size() == 1) {
        // within a sequence, from one set to the next: nothing to expand
        const stack_pool::node  n     = pool.nodes[fit[0]];
        const kestu_grammar_pos after = end_of_set(rules, n.top);
        if (is_set(elem_at(rules, after))) {
            const uint32_t head = pool.push(n.below, after);
            if (pool.nodes[head].depth > MAX_DEPTH) {
                return {DEAD, true};
            }
            return {single_state(head), false};
        }
    }

    std::vector<uint32_t> key; // the nodes to expand, NONE, then the sets whose nodes to expand
    std::vector<uint32_t> under;
    for (const uint32_t head : fit) {
        const stack_pool::node  n     = pool.nodes[head];
        const kestu_grammar_pos after = end_of_set(rules, n.top);
        if (is_end_of_sequence(rules, after)) {
            under.push_back(n.below);
        } else {
            key.push_back(pool.push(n.below, after));
        }
    }
    std::sort(key.begin(), key.end());
    key.erase(std::unique(key.begin(), key.end()), key.end());
    std::sort(under.begin(), under.end());
    under.erase(std::unique(under.begin(), under.end()), under.end());
    const size_t n_nodes = key.size();
    key.push_back(stack_pool::NONE);
    key.insert(key.end(), under.begin(), under.end());
    const auto found = after_ids.find(key);
    if (found != after_ids.end()) {
        return found->second;
    }

    bool                  deep = false;
    std::vector<uint32_t> heads;
    for (size_t i = 0; i < n_nodes; i++) {
        if (!closure(key[i], heads, deep)) {
            return {DEAD, false};
        }
    }
    add_work(heads.size());
    std::vector<uint32_t> parts;
    for (const uint32_t s : under) {
        const transition t = expanded(s);
        if (t.to == DEAD && spent()) {
            return {DEAD, false};
        }
        deep = deep || t.deep;
        if (t.to == DEAD) {
            continue;
        }
        if (states[t.to].heads.size() <= MAX_COPIED) {
            heads.insert(heads.end(), states[t.to].heads.begin(), states[t.to].heads.end());
        } else {
            parts.push_back(t.to);
        }
    }
    if (!heads.empty()) {
        parts.push_back(add_state(merged(std::move(heads))));
    }
    const transition t{joined(std::move(parts)), deep};
    after_ids.emplace(std::move(key), t);
    return t;
}

// the plain state of the nodes of a set, expanded alone
parse_states::transition parse_states::expanded(uint32_t set) {
    const auto found = under_ids.find(set);
    if (found != under_ids.end()) {
        return found->second;
    }
    bool                  deep = false;
    std::vector<uint32_t> heads;
    // (closing adds sets, which may move the pool's list of their nodes)
    const std::vector<uint32_t> members(pool.begin_of(set), pool.end_of(set));
    for (const uint32_t m : members) {
        if (!closure(m, heads, deep)) {
            return {DEAD, false};
        }
    }
    add_work(heads.size());
    if (members.size() > 1) {
        heads = merged(std::move(heads)); // (one closure is merged already)
    }
    const transition t{heads.empty() ? DEAD : add_state(std::move(heads)), deep};
    under_ids.emplace(set, t);
    return t;
}

bool parse_states::takes_partial(uint32_t at, kestu_partial_utf8 partial) {
    if (is_place(at)) {
        const kestu_grammar_pos top = pool.nodes[states[places[at - PLACE].base].heads[0]].top;
        add_work(1);
        return match_partial_char(rules, {top.rule, top.elem + places[at - PLACE].ahead}, partial);
    }
    if (!states[at].parts.empty()) {
        for (size_t i = 0; i < states[at].parts.size(); i++) {
            if (takes_partial(states[at].parts[i], partial)) {
                return true;
            }
        }
        return false;
    }
    const size_t n_tops = states[at].heads.size() - states[at].first;
    if (n_tops == 0) {
        return false; // the empty stack takes no more characters
    }
    if (n_tops <= FEW) {
        add_work(n_tops);
        for (size_t i = states[at].first; i < states[at].heads.size(); i++) {
            if (match_partial_char(rules, pool.nodes[states[at].heads[i]].top, partial)) {
                return true;
            }
        }
        return false;
    }
    top_set &      set = set_of(at);
    const uint64_t key = (uint64_t) partial.value << 8 | (uint8_t) partial.n_remain;
    const auto     it  = set.partial.find(key);
    if (it != set.partial.end()) {
        return it->second;
    }
    bool     fits = false;
    uint32_t low  = 0;
    uint32_t high = 0;
    if (partial_char_range(partial, low, high)) {
        // a positive set with a member that is a range inside [low, high]
        const size_t r_low  = range_of(set.bounds, low);
        const size_t r_high = range_of(set.bounds, high);
        for (size_t r = r_low; r <= r_high && !fits; r++) {
            add_work(1);
            fits = set.point_begin[r] != set.point_begin[r + 1];
        }
        for (size_t i = 0; i < set.other_tops.size() && !fits; i++) {
            add_work(1);
            fits = match_partial_char(rules, set.tops[set.other_tops[i]], partial);
        }
    }
    set.partial.emplace(key, fits);
    return fits;
}

kestu_grammar_stack_graph parse_states::graph_of(uint32_t at) {
    at = settled(at);
    if (states[at].parts.empty()) {
        return pool.save(states[at].heads);
    }
    std::vector<uint32_t> heads;
    for (const uint32_t p : states[at].parts) {
        heads.insert(heads.end(), states[p].heads.begin(), states[p].heads.end());
    }
    size_t merge_work = 0;
    return pool.save(merge_heads(pool, std::move(heads), merge_work));
}

walk_lock walk_of(const kestu_grammar & grammar) {
    kestu_grammar_memo & memo = grammar.memo;
    if (memo.walk == nullptr || !memo.walk->rules.same(grammar.rules)) {
        // (a record given other rules leaves the walk of the old ones to its copies)
        memo.walk  = std::make_shared<kestu_grammar_walk>(grammar.rules);
        memo.round = 0;
    }
    kestu_grammar_walk & walk = *memo.walk;
    walk_lock            w{walk, std::unique_lock<std::mutex>(walk.mutex)};
    if (walk.first_work == 0) {
        walk.first_work = walk.states->work_since_made();
    }
    // A walk grows with the states it meets; once it holds a few times what
    // its first operation made (the states a text keeps coming back to are
    // made by then), its states are made anew, so that it never holds more
    // than that. Every record then enters its stacks afresh.
    if (walk.states->work_since_made() > 4 * std::max(walk.first_work, KEPT_WORK)) {
        walk.states.emplace(walk.rules.get());
        walk.round++;
        walk.first_work = 0;
        walk.rejects.clear();
        walk.rejects_order.clear();
        walk.rejects_held = 0;
    }
    if (memo.round != walk.round || !memo.stacks.same(grammar.stacks)) {
        memo.at     = walk.states->start(grammar.stacks);
        memo.round  = walk.round;
        memo.stacks = grammar.stacks;
    }
    walk.states->begin();
    return w;
}

} // namespace gram
