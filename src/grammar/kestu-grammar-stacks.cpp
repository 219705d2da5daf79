#include "kestu-grammar-impl.h"

// The pool of parse stacks and their expansion. A node is a position on top
// of a set of nodes (what may lie beneath it), nodes and sets are interned,
// and the heads of a step that share a position are merged into one node on
// the union of their sets. So a rule of n alternatives reached under k
// continuations leaves n heads on one set of k nodes, where a list of whole
// stacks held n * k of them, and ambiguity that would double the stacks with
// every character adds a few nodes instead.
//
// A union keeps one node for each position, merging two that share one
// into a node on the union of their sets, and so on down. Taken as it came
// (the nodes of both sets side by side), a set grew with every way that
// led to it, as a list of whole stacks did, and the same stacks reached two
// ways were two sets: every merge copied them again, and states equal in
// their stacks were not found equal, so a grammar whose rules nest
// ambiguously (r ::= [a] r r | "") filtered a vocabulary of long words in
// many times the work.
//
// The heads a node leads to without a character (its closure) never change,
// so each node's are worked out once, from those of the nodes it goes on to.
// Where the rest of every rule on a stack may be empty, each character's
// step reaches down to the stack's bottom: expanded afresh at every step,
// the whole depth was walked again for each new state, and a vocabulary of
// long words under such rules ran out of the work bound that separate
// stacks had kept within.
//
// Expansion follows rule references with a work list of its own, never the
// native stack; a grammar is checked before use so that every reference
// names a rule and no rule reaches itself without consuming a character
// (once the alternatives that can never complete are dropped), which keeps
// that walk finite.

#include <algorithm>
#include <set>

namespace gram {

namespace {

uint64_t mix(uint64_t h) {
    h ^= h >> 31;
    h *= 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    return h;
}

uint64_t node_hash(uint32_t below, kestu_grammar_pos top) {
    return mix(((uint64_t) below << 32 | top.rule) * 0xBF58476D1CE4E5B9ull + top.elem);
}

uint64_t set_hash_of(const uint32_t * ids, size_t n) {
    uint64_t h = n;
    for (size_t i = 0; i < n; i++) {
        h = mix(h + ids[i] + 1);
    }
    return h;
}

// a table of open addressing twice the size of what it holds
void grow_if_full(std::vector<uint32_t> & slots, size_t n_held) {
    if (2 * (n_held + 1) > slots.size()) {
        slots.assign(std::max<size_t>(64, 2 * slots.size()), stack_pool::NONE);
    }
}

} // namespace

stack_pool::stack_pool() {
    nodes     = {node{NONE, {}, 0}};
    set_begin = {0, 1};
    set_nodes = {BOTTOM};
    set_depth = {0};
    set_hash  = {set_hash_of(&BOTTOM, 1)};
    marks     = {0};
    node_slots.assign(64, NONE);
    set_slots.assign(64, NONE);
    index_set(ON_BOTTOM);
}

void stack_pool::index_node(uint32_t id) {
    const size_t mask = node_slots.size() - 1;
    size_t       i    = node_hash(nodes[id].below, nodes[id].top) & mask;
    while (node_slots[i] != NONE) {
        i = (i + 1) & mask;
    }
    node_slots[i] = id;
}

void stack_pool::index_set(uint32_t id) {
    const size_t mask = set_slots.size() - 1;
    size_t       i    = set_hash[id] & mask;
    while (set_slots[i] != NONE) {
        i = (i + 1) & mask;
    }
    set_slots[i] = id;
}

uint32_t stack_pool::push(uint32_t below, kestu_grammar_pos top) {
    const size_t mask = node_slots.size() - 1;
    size_t       i    = node_hash(below, top) & mask;
    for (; node_slots[i] != NONE; i = (i + 1) & mask) {
        const node & n = nodes[node_slots[i]];
        if (n.below == below && same_pos(n.top, top)) {
            return node_slots[i];
        }
    }
    const uint32_t id = (uint32_t) nodes.size();
    nodes.push_back({below, top, set_depth[below] + 1});
    marks.push_back(0);
    if (2 * nodes.size() > node_slots.size()) {
        grow_if_full(node_slots, nodes.size());
        for (uint32_t k = 1; k < (uint32_t) nodes.size(); k++) {
            index_node(k);
        }
    } else {
        node_slots[i] = id;
    }
    return id;
}

uint32_t stack_pool::add_set(const uint32_t * ids, size_t n, uint64_t h) {
    const uint32_t id = (uint32_t) set_hash.size();
    uint32_t       depth = n > 0 ? UINT32_MAX : 0;
    for (size_t k = 0; k < n; k++) {
        set_nodes.push_back(ids[k]);
        depth = std::min(depth, nodes[ids[k]].depth);
    }
    set_begin.push_back((uint32_t) set_nodes.size());
    set_depth.push_back(depth);
    set_hash.push_back(h);
    if (2 * set_hash.size() > set_slots.size()) {
        grow_if_full(set_slots, set_hash.size());
        for (uint32_t k = 0; k < (uint32_t) set_hash.size(); k++) {
            index_set(k);
        }
    } else {
        index_set(id);
    }
    return id;
}

uint32_t stack_pool::set_of(const uint32_t * ids, size_t n) {
    const uint64_t h    = set_hash_of(ids, n);
    const size_t   mask = set_slots.size() - 1;
    for (size_t i = h & mask; set_slots[i] != NONE; i = (i + 1) & mask) {
        const uint32_t s = set_slots[i];
        if (set_hash[s] == h && (size_t) (end_of(s) - begin_of(s)) == n && std::equal(ids, ids + n, begin_of(s))) {
            return s;
        }
    }
    return add_set(ids, n, h);
}

uint32_t stack_pool::intern(const kestu_grammar_stack & stack) {
    uint32_t id = BOTTOM;
    for (const kestu_grammar_pos & p : stack) {
        id = push(single(id), p);
    }
    return id;
}

std::vector<uint32_t> stack_pool::load(const kestu_grammar_stack_graph & graph) {
    KESTU_ASSERT(nodes.size() == 1 && set_hash.size() == 1);
    if (graph.nodes.empty()) {
        return {};
    }
    // the bottom and {bottom} are there already, as they are in every graph
    for (size_t id = 1; id < graph.nodes.size(); id++) {
        nodes.push_back({graph.nodes[id].below, graph.nodes[id].pos, 0});
    }
    marks.resize(nodes.size(), 0);
    set_begin.resize(1);
    set_nodes = graph.set_nodes;
    set_depth.clear();
    set_hash.clear();
    for (size_t s = 0; s + 1 < graph.set_begin.size(); s++) {
        set_begin.push_back(graph.set_begin[s + 1]);
        set_depth.push_back(0);
        set_hash.push_back(set_hash_of(begin_of((uint32_t) s), end_of((uint32_t) s) - begin_of((uint32_t) s)));
    }
    // a node's set holds only nodes before it: the depths come in one pass
    std::vector<bool> known(set_hash.size(), false);
    for (size_t id = 1; id < nodes.size(); id++) {
        const uint32_t s = nodes[id].below;
        if (!known[s]) {
            uint32_t d = begin_of(s) != end_of(s) ? UINT32_MAX : 0;
            for (const uint32_t * m = begin_of(s); m != end_of(s); m++) {
                d = std::min(d, nodes[*m].depth);
            }
            set_depth[s] = d;
            known[s]     = true;
        }
        nodes[id].depth = set_depth[s] + 1;
    }
    for (size_t s = 0; s < set_hash.size(); s++) {
        if (!known[s]) {
            uint32_t d = begin_of((uint32_t) s) != end_of((uint32_t) s) ? UINT32_MAX : 0;
            for (const uint32_t * m = begin_of((uint32_t) s); m != end_of((uint32_t) s); m++) {
                d = std::min(d, nodes[*m].depth);
            }
            set_depth[s] = d;
        }
    }
    node_slots.assign(64, NONE);
    grow_if_full(node_slots, nodes.size());
    while (2 * nodes.size() > node_slots.size()) {
        node_slots.assign(2 * node_slots.size(), NONE);
    }
    for (uint32_t id = 1; id < (uint32_t) nodes.size(); id++) {
        index_node(id);
    }
    set_slots.assign(64, NONE);
    while (2 * set_hash.size() > set_slots.size()) {
        set_slots.assign(2 * set_slots.size(), NONE);
    }
    for (uint32_t s = 0; s < (uint32_t) set_hash.size(); s++) {
        index_set(s);
    }
    return graph.heads;
}

std::vector<uint32_t> stack_pool::add(const kestu_grammar_stack_graph & graph) {
    if (graph.nodes.empty()) {
        return {};
    }
    // a node's set holds only nodes before it, so each set's nodes are known by the time a node is on it
    std::vector<uint32_t> node_id(graph.nodes.size(), BOTTOM);
    std::vector<uint32_t> set_id(graph.set_begin.size() - 1, NONE);
    std::vector<uint32_t> members;
    for (size_t id = 1; id < graph.nodes.size(); id++) {
        const uint32_t s = graph.nodes[id].below;
        if (set_id[s] == NONE) {
            members.clear();
            for (uint32_t k = graph.set_begin[s]; k < graph.set_begin[s + 1]; k++) {
                members.push_back(node_id[graph.set_nodes[k]]);
            }
            // interned nodes are numbered as this pool has them
            std::sort(members.begin(), members.end());
            members.erase(std::unique(members.begin(), members.end()), members.end());
            set_id[s] = set_of(members.data(), members.size());
        }
        node_id[id] = push(set_id[s], graph.nodes[id].pos);
    }
    std::vector<uint32_t> heads;
    for (const uint32_t h : graph.heads) {
        heads.push_back(node_id[h]);
    }
    return heads;
}

kestu_grammar_stack_graph stack_pool::save(const std::vector<uint32_t> & heads) const {
    kestu_grammar_stack_graph graph;
    if (heads.empty()) {
        return graph;
    }
    // what the heads reach; the bottom and {bottom} always
    std::vector<uint32_t> node_id(nodes.size(), NONE);
    std::vector<uint32_t> set_id(set_hash.size(), NONE);
    std::vector<uint32_t> todo(heads.begin(), heads.end());
    node_id[BOTTOM]  = 0;
    set_id[ON_BOTTOM] = 0;
    while (!todo.empty()) {
        const uint32_t id = todo.back();
        todo.pop_back();
        if (id == BOTTOM || node_id[id] != NONE) {
            continue;
        }
        node_id[id]    = 0; // reached; numbered below
        const uint32_t s = nodes[id].below;
        if (set_id[s] == NONE) {
            set_id[s] = 0;
            todo.insert(todo.end(), begin_of(s), end_of(s));
        }
    }
    // numbered anew in the same order, so a set still holds only older nodes, ascending
    graph.nodes.push_back({{}, 0});
    for (uint32_t id = 1; id < (uint32_t) nodes.size(); id++) {
        if (node_id[id] != NONE) {
            node_id[id] = (uint32_t) graph.nodes.size();
            graph.nodes.push_back({nodes[id].top, 0});
        }
    }
    graph.set_begin.push_back(0);
    for (uint32_t s = 0; s < (uint32_t) set_hash.size(); s++) {
        if (set_id[s] != NONE) {
            set_id[s] = (uint32_t) graph.set_begin.size() - 1;
            for (const uint32_t * m = begin_of(s); m != end_of(s); m++) {
                graph.set_nodes.push_back(node_id[*m]);
            }
            graph.set_begin.push_back((uint32_t) graph.set_nodes.size());
        }
    }
    for (uint32_t id = 1; id < (uint32_t) nodes.size(); id++) {
        if (node_id[id] != NONE) {
            graph.nodes[node_id[id]].below = set_id[nodes[id].below];
        }
    }
    for (const uint32_t h : heads) {
        graph.heads.push_back(node_id[h]);
    }
    return graph;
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

size_t work_bound(const kestu_grammar_rules & rules) {
    size_t n_elements = 0;
    for (const kestu_grammar_rule & r : rules) {
        n_elements += r.size();
    }
    return std::max(MIN_WORK, WORK_PER_ELEMENT * n_elements);
}

namespace {

// whether expansion stops at the node: the bottom, or a character set on top
bool is_head(const kestu_grammar_rules & rules, const stack_pool & pool, uint32_t id) {
    if (id == stack_pool::BOTTOM) {
        return true;
    }
    const kestu_grammar_element & top = elem_at(rules, pool.nodes[id].top);
    if (top.type == KESTU_GRETYPE_RULE_REF) {
        return false;
    }
    if (top.type != KESTU_GRETYPE_CHAR && top.type != KESTU_GRETYPE_CHAR_NOT) {
        // a validated grammar never puts anything else on top
        KESTU_ASSERT(false);
    }
    return true;
}

} // namespace

void stack_pool::successors(const kestu_grammar_rules & rules, uint32_t id, std::vector<uint32_t> & out) {
    const node                    n         = nodes[id];
    const kestu_grammar_element & top       = elem_at(rules, n.top);
    const kestu_grammar_pos       rest      = next_pos(n.top);
    const bool                    rest_ends = is_end_of_sequence(rules, rest);
    if (silent[top.value]) {
        if (rest_ends) {
            out.insert(out.end(), begin_of(n.below), end_of(n.below));
        } else {
            out.push_back(push(n.below, rest));
        }
        return;
    }
    // what follows the rule, shared by all its alternatives
    const uint32_t    then = rest_ends ? n.below : single(push(n.below, rest));
    kestu_grammar_pos sub{top.value, 0};
    while (true) {
        if (is_end_of_sequence(rules, sub)) {
            // an empty alternative: what follows the rule comes next
            out.insert(out.end(), begin_of(then), end_of(then));
        } else {
            out.push_back(push(then, sub));
        }
        while (!is_end_of_sequence(rules, sub)) {
            sub = next_pos(sub);
        }
        if (elem_at(rules, sub).type != KESTU_GRETYPE_ALT) {
            break;
        }
        sub = next_pos(sub);
    }
}

bool stack_pool::closure(const kestu_grammar_rules & rules, uint32_t id, std::vector<uint32_t> & heads, bool & deep,
                         size_t & work, size_t limit) {
    // a head leads to itself, unless it is nested too deeply: it is dropped
    // there, as a parser refuses input nested beyond its limit
    auto take = [&](uint32_t n, std::vector<uint32_t> & to, bool & to_deep) {
        if (is_head(rules, *this, n)) {
            if (n == BOTTOM || nodes[n].depth <= MAX_DEPTH) {
                to.push_back(n);
            } else {
                to_deep = true;
            }
            return true;
        }
        if (n >= closures.size() || closures[n].begin == NONE) {
            return false;
        }
        to.insert(to.end(), closure_heads.begin() + closures[n].begin,
                  closure_heads.begin() + closures[n].begin + closures[n].size);
        to_deep = to_deep || closures[n].deep;
        return true;
    };
    if (take(id, heads, deep)) {
        return true;
    }
    // depth first with a list of its own: a node is closed once all the
    // nodes it goes on to are
    struct frame {
        uint32_t              node;
        std::vector<uint32_t> next;
        size_t                at;
    };
    std::vector<frame> todo;
    auto               open = [&](uint32_t n) {
        frame f{n, {}, 0};
        successors(rules, n, f.next);
        work += 1 + f.next.size();
        todo.push_back(std::move(f));
    };
    auto closed = [&](uint32_t n) {
        return is_head(rules, *this, n) || (n < closures.size() && closures[n].begin != NONE);
    };
    open(id);
    std::vector<uint32_t> found;
    while (!todo.empty()) {
        if (work >= limit) {
            return false; // what is closed so far stays so
        }
        const size_t at = todo.size() - 1;
        while (todo[at].at < todo[at].next.size() && closed(todo[at].next[todo[at].at])) {
            todo[at].at++;
        }
        if (todo[at].at < todo[at].next.size()) {
            open(todo[at].next[todo[at].at]);
            continue;
        }
        found.clear();
        bool found_deep = false;
        for (const uint32_t next : todo[at].next) {
            take(next, found, found_deep);
        }
        found = merge_heads(*this, std::move(found), work);
        const uint32_t n = todo[at].node;
        if (closures.size() <= n) {
            closures.resize(nodes.size());
        }
        closures[n] = {(uint32_t) closure_heads.size(), (uint32_t) found.size(), found_deep};
        closure_heads.insert(closure_heads.end(), found.begin(), found.end());
        todo.pop_back();
    }
    return take(id, heads, deep);
}

namespace {

void run(const kestu_grammar_rules & rules, stack_pool & pool, expansion & ex) {
    std::vector<uint32_t> & todo = ex.todo;
    std::vector<uint32_t>   next;
    while (!todo.empty()) {
        if (ex.work >= ex.limit) {
            ex.cut = true;
            todo.clear();
            return;
        }
        const uint32_t id = todo.back();
        todo.pop_back();
        ex.work++;
        if (ex.round != 0) {
            if (pool.marks[id] == ex.round) {
                continue; // reached before in this step: what it leads to is found already
            }
            pool.marks[id] = ex.round;
        }
        if (!is_head(rules, pool, id)) {
            // pushed last to first, so the first alternative is expanded first
            next.clear();
            pool.successors(rules, id, next);
            todo.insert(todo.end(), next.rbegin(), next.rend());
            continue;
        }
        if (id != stack_pool::BOTTOM && pool.nodes[id].depth > MAX_DEPTH) {
            ex.deep = true;
            continue;
        }
        ex.heads.push_back(id);
    }
}

} // namespace

void expand(const kestu_grammar_rules & rules, stack_pool & pool, uint32_t id, expansion & ex) {
    ex.todo.assign(1, id);
    run(rules, pool, ex);
}

namespace {

// the bottom first, then by position, then by id
struct by_position {
    const stack_pool & pool;

    bool operator()(uint32_t a, uint32_t b) const {
        const bool a_bottom = a == stack_pool::BOTTOM;
        const bool b_bottom = b == stack_pool::BOTTOM;
        if (a_bottom || b_bottom) {
            return a_bottom && !b_bottom;
        }
        const uint64_t ka = key_of(pool.nodes[a].top);
        const uint64_t kb = key_of(pool.nodes[b].top);
        return ka != kb ? ka < kb : a < b;
    }
};

// Nodes sorted by_position, distinct: calls fn(begin, end) for each run of
// them that shares a position (the bottom stands alone).
template <class F> void for_each_position(const stack_pool & pool, const std::vector<uint32_t> & ids, F fn) {
    for (size_t i = 0; i < ids.size();) {
        size_t j = i + 1;
        if (ids[i] != stack_pool::BOTTOM) {
            while (j < ids.size() && same_pos(pool.nodes[ids[j]].top, pool.nodes[ids[i]].top)) {
                j++;
            }
        }
        fn(i, j);
        i = j;
    }
}

} // namespace

uint32_t stack_pool::union_of(uint32_t a, uint32_t b, size_t & work) {
    auto key = [](uint32_t x, uint32_t y) { return x < y ? (uint64_t) x << 32 | y : (uint64_t) y << 32 | x; };
    if (a == b) {
        return a;
    }
    // Depth first with a list of its own: a union gathers the nodes of its
    // two sets once, and where nodes share a position it waits for the
    // union of the sets beneath them.
    struct job {
        uint32_t              a;
        uint32_t              b;
        std::vector<uint32_t> members; // by position; empty until gathered
    };
    std::vector<job> todo = {{a, b, {}}};
    // the union of the sets beneath members [i, j), or NONE after asking
    // for the first union not known yet
    auto beneath = [&](const std::vector<uint32_t> & members, size_t i, size_t j) {
        uint32_t acc = nodes[members[i]].below;
        for (size_t k = i + 1; k < j; k++) {
            const uint32_t next = nodes[members[k]].below;
            if (next == acc) {
                continue;
            }
            const auto found = unions.find(key(acc, next));
            if (found == unions.end()) {
                todo.push_back({acc, next, {}});
                return NONE;
            }
            acc = found->second;
        }
        return acc;
    };
    std::vector<uint32_t> ids;
    while (!todo.empty()) {
        const size_t   at = todo.size() - 1;
        const uint64_t k  = key(todo[at].a, todo[at].b);
        if (unions.count(k) != 0) {
            todo.pop_back();
            continue;
        }
        std::vector<uint32_t> members = std::move(todo[at].members);
        if (members.empty()) {
            members.assign(begin_of(todo[at].a), end_of(todo[at].a));
            members.insert(members.end(), begin_of(todo[at].b), end_of(todo[at].b));
            work += members.size();
            std::sort(members.begin(), members.end(), by_position{*this});
            members.erase(std::unique(members.begin(), members.end()), members.end());
        }
        bool waits = false;
        for_each_position(*this, members, [&](size_t i, size_t j) {
            waits = (j > i + 1 && beneath(members, i, j) == NONE) || waits;
        });
        if (waits) {
            todo[at].members = std::move(members);
            continue;
        }
        ids.clear();
        for_each_position(*this, members, [&](size_t i, size_t j) {
            ids.push_back(j == i + 1 ? members[i] : push(beneath(members, i, j), nodes[members[i]].top));
        });
        std::sort(ids.begin(), ids.end());
        unions.emplace(k, set_of(ids.data(), ids.size()));
        todo.pop_back();
    }
    return unions.at(key(a, b));
}

std::vector<uint32_t> merge_heads(stack_pool & pool, std::vector<uint32_t> heads, size_t & work) {
    std::sort(heads.begin(), heads.end(), by_position{pool});
    heads.erase(std::unique(heads.begin(), heads.end()), heads.end());
    std::vector<uint32_t> merged;
    for_each_position(pool, heads, [&](size_t i, size_t j) {
        // the sets beneath heads of one position, united two at a time, so
        // that the unions of their pairs serve other merges as well
        const kestu_grammar_pos top   = pool.nodes[heads[i]].top;
        uint32_t                below = pool.nodes[heads[i]].below;
        for (size_t k = i + 1; k < j; k++) {
            below = pool.union_of(below, pool.nodes[heads[k]].below, work);
        }
        merged.push_back(j == i + 1 ? heads[i] : pool.push(below, top));
    });
    return merged;
}

} // namespace gram

using namespace gram;

void kestu_grammar_expand_stack(const kestu_grammar_rules & rules, const kestu_grammar_stack & stack,
                                kestu_grammar_stacks & new_stacks) {
    stack_pool pool;
    pool.silent = silent_rules(rules);
    expansion ex; // every path, as the caller may want them all
    ex.limit = work_bound(rules);
    expand(rules, pool, pool.intern(stack), ex);
    // from one stack, every set on the way holds one node: each head is one stack
    for (const uint32_t head : ex.heads) {
        kestu_grammar_stack s;
        for (uint32_t id = head; id != stack_pool::BOTTOM; id = *pool.begin_of(pool.nodes[id].below)) {
            s.push_back(pool.nodes[id].top);
        }
        std::reverse(s.begin(), s.end());
        new_stacks.push_back(std::move(s));
    }
}

kestu_grammar_stacks kestu_grammar_stack_list(const kestu_grammar_stack_graph & graph, size_t max) {
    kestu_grammar_stacks                          out;
    std::set<std::vector<std::pair<uint32_t, uint32_t>>> seen;
    // depth first from each head, through the nodes of each set in order
    struct frame {
        uint32_t node;
        uint32_t next; // the next member of its set to go down to
    };
    for (size_t h = 0; h < graph.heads.size() && out.size() < max; h++) {
        std::vector<frame> path = {{graph.heads[h], 0}};
        while (!path.empty() && out.size() < max) {
            frame & f = path.back();
            if (f.node == 0) {
                // a whole stack: the positions from the bottom up
                kestu_grammar_stack                          stack;
                std::vector<std::pair<uint32_t, uint32_t>> key;
                for (size_t i = path.size() - 1; i-- > 0;) {
                    const kestu_grammar_pos p = graph.nodes[path[i].node].pos;
                    stack.push_back(p);
                    key.push_back({p.rule, p.elem});
                }
                if (seen.insert(key).second) {
                    out.push_back(std::move(stack));
                }
                path.pop_back();
                continue;
            }
            const uint32_t s = graph.nodes[f.node].below;
            if (graph.set_begin[s] + f.next == graph.set_begin[s + 1]) {
                path.pop_back();
                continue;
            }
            const uint32_t m = graph.set_nodes[graph.set_begin[s] + f.next++];
            path.push_back({m, 0});
        }
    }
    return out;
}
