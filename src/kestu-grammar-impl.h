#pragma once

// What the grammar's files share: the bounds that keep every grammar within
// time and memory, positions in the rules and their character sets, the pool
// of parse stacks with their expansion, and the states that filtering
// follows through a text.

#include "kestu-impl.h"

#include <map>
#include <unordered_map>

namespace gram {

// Ambiguous rules reach one parse state along many paths, and nested
// ambiguity multiplies the stacks with every character (2^n after n
// characters under x ::= [a] y x | "", y ::= "" | ""). One step expands
// each stack it reaches once, identical stacks are merged, and of the
// distinct ones the first MAX_STACKS are kept; one step's expansion stops
// after MAX_EXPANSION steps. So no grammar can exhaust time or memory.
constexpr size_t MAX_STACKS    = 1024;
constexpr size_t MAX_EXPANSION = 16 * MAX_STACKS;

// A rule that refers to another before its own end leaves a position behind
// on the stack, so nesting (x ::= "(" x ")") deepens the stacks with every
// character. Stacks deeper than this are dropped, as a parser refuses input
// nested beyond its limit: every grammar state then stays within
// MAX_STACKS * MAX_DEPTH positions, however long the text.
constexpr size_t MAX_DEPTH = 256;

// Filtering follows the candidates through states shared by all candidates
// with the same beginning (see filter_states), so its work grows with those
// beginnings and the states they reach, never with the paths to them, and
// its depth needs no recursion. One filtering may still do at most this much
// new work (stack tops matched against a character, and expansion steps);
// candidates it cannot decide once that is spent are rejected. Accepting a
// token counts the work along its characters (the tops matched and the
// expansion steps of each), and filtering rejects a token whose count
// reaches the bound, so a token that costs more is one filtering rejects:
// like any rejected token, it leaves no stacks.
constexpr size_t MAX_FILTER_WORK = size_t(1) << 21;

inline bool same_pos(kestu_grammar_pos a, kestu_grammar_pos b) {
    return a.rule == b.rule && a.elem == b.elem;
}

// The stacks of one state share most of their bottoms, and copying or
// comparing them whole made each character cost their depth times their
// number. Inside one operation a stack is instead one node: a position on
// top of the node below. Equal stacks are the same node, so merging compares
// ids and a step copies nothing.
struct stack_pool {
    static constexpr uint32_t EMPTY = 0;

    struct node {
        uint32_t          below;
        kestu_grammar_pos top;
        uint32_t          depth;
    };
    std::vector<node>     nodes = {node{EMPTY, {}, 0}};
    std::vector<uint32_t> slots = std::vector<uint32_t>(1024, EMPTY); // open addressing by (below, top)
    std::vector<uint32_t> marks = {0}; // by node: the last round (of merging or expanding) that saw it
    uint32_t              round = 0;

    // by rule: it reaches no character, so every path through it ends where
    // it was referred to, and a reference to it is passed over on one path
    std::vector<bool> silent;

    uint32_t new_round() { return ++round; }

    static size_t slot_of(uint32_t below, kestu_grammar_pos top, size_t mask) {
        uint64_t h = ((uint64_t) below << 32 | top.rule) * 0x9E3779B97F4A7C15ull;
        h ^= (h >> 29) + top.elem * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 32;
        return (size_t) h & mask;
    }

    uint32_t push(uint32_t below, kestu_grammar_pos top) {
        if (2 * nodes.size() >= slots.size()) {
            std::vector<uint32_t> bigger(2 * slots.size(), EMPTY);
            for (uint32_t id = 1; id < (uint32_t) nodes.size(); id++) {
                size_t i = slot_of(nodes[id].below, nodes[id].top, bigger.size() - 1);
                while (bigger[i] != EMPTY) {
                    i = (i + 1) & (bigger.size() - 1);
                }
                bigger[i] = id;
            }
            slots = std::move(bigger);
        }
        const size_t mask = slots.size() - 1;
        size_t       i    = slot_of(below, top, mask);
        for (; slots[i] != EMPTY; i = (i + 1) & mask) {
            const node & n = nodes[slots[i]];
            if (n.below == below && same_pos(n.top, top)) {
                return slots[i];
            }
        }
        const uint32_t id = (uint32_t) nodes.size();
        nodes.push_back({below, top, nodes[below].depth + 1});
        marks.push_back(0);
        slots[i] = id;
        return id;
    }

    uint32_t intern(const kestu_grammar_stack & stack) {
        uint32_t id = EMPTY;
        for (const kestu_grammar_pos & p : stack) {
            id = push(id, p);
        }
        return id;
    }

    // The stacks of a state, in order. Each one after the first mostly
    // repeats the bottom of the one before: that much is taken from it by
    // comparing positions, and only the rest is looked up.
    std::vector<uint32_t> intern_all(const kestu_grammar_stacks & stacks) {
        std::vector<uint32_t>       ids;
        std::vector<uint32_t>       below; // by depth: the node of the stack before, up to that depth
        const kestu_grammar_stack * prev = nullptr;
        for (const kestu_grammar_stack & stack : stacks) {
            size_t n = 0;
            if (prev != nullptr) {
                while (n < stack.size() && n < prev->size() && same_pos(stack[n], (*prev)[n])) {
                    n++;
                }
            }
            below.resize(n);
            uint32_t id = n > 0 ? below[n - 1] : EMPTY;
            for (size_t i = n; i < stack.size(); i++) {
                id = push(id, stack[i]);
                below.push_back(id);
            }
            ids.push_back(id);
            prev = &stack;
        }
        return ids;
    }

    kestu_grammar_stack unfold(uint32_t id) const {
        kestu_grammar_stack stack(nodes[id].depth);
        for (size_t i = stack.size(); i > 0; i--, id = nodes[id].below) {
            stack[i - 1] = nodes[id].top;
        }
        return stack;
    }
};

// merges identical stacks, keeping the first of each in order; true when
// distinct stacks beyond MAX_STACKS were lost
bool merge_stacks(stack_pool & pool, std::vector<uint32_t> & ids);

const kestu_grammar_element & elem_at(const kestu_grammar_rules & rules, kestu_grammar_pos pos);
kestu_grammar_pos             next_pos(kestu_grammar_pos pos);
bool                          is_end_of_sequence(const kestu_grammar_rules & rules, kestu_grammar_pos pos);
bool                          is_char_member(kestu_gretype type);

// Does the character set at pos match chr? Also gives the position after the set.
std::pair<bool, kestu_grammar_pos> match_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, uint32_t chr);
// Could the character begun by a token that ends inside it belong to the set at pos?
bool match_partial_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, kestu_partial_utf8 partial);
// the position after the character set at `at`
kestu_grammar_pos end_of_set(const kestu_grammar_rules & rules, kestu_grammar_pos at);

// the rules that reach no character (see stack_pool::silent): all but
// those with a character set, and those that refer to one of them
std::vector<bool> silent_rules(const kestu_grammar_rules & rules);

// what one step's expansion reached
struct expansion {
    std::vector<uint32_t> stacks;        // in the order found
    uint32_t              round = 0;     // marks the stacks expanded so far; 0: every path is followed
    size_t                work  = 0;     // expansion steps taken
    bool                  cut   = false; // stopped after MAX_EXPANSION steps
    bool                  deep  = false; // a stack deeper than MAX_DEPTH was dropped
    std::vector<uint32_t> todo;          // stacks still to expand, last first
};

// adds every stack reachable from `id` whose top is a character set (or
// that is empty), depth first with the alternatives in order; the walk keeps
// its own list of stacks still to expand, so a long chain of references
// costs no native stack
void expand(const kestu_grammar_rules & rules, stack_pool & pool, uint32_t id, expansion & ex);

// The stacks of a state differ mostly in their bottoms: their tops, the
// character sets a next character is matched against, are few. Each
// distinct top is matched once, whatever number of stacks share it.
struct stack_tops {
    std::vector<kestu_grammar_pos>     tops;
    std::vector<std::vector<uint32_t>> members; // by top: indices into the stacks, ascending
};

stack_tops tops_of(const stack_pool & pool, const std::vector<uint32_t> & stacks);
// indices of the stacks whose top set matches chr, ascending
std::vector<uint32_t> fitting(const kestu_grammar_rules & rules, const stack_tops & t, uint32_t chr);

// The stacks after a character that the stacks of `fit` (indices into
// `stacks`) match: each without its top set, plus the position after the
// set, expanded. The next stacks do not depend on which character it was,
// only on the stacks it fits. Filtering and acceptance both step this way,
// so a token the filter lets through is one acceptance can follow.
expansion advance(const kestu_grammar_rules & rules, stack_pool & pool, const std::vector<uint32_t> & stacks,
                  const std::vector<uint32_t> & fit);

// merges what a step reached; true when distinct stacks were lost to the limits
bool merge_expansion(stack_pool & pool, expansion & ex);

void warn_lost(const char * func, bool cut, bool deep);

// A long token leaves behind the nodes of every stack it passed through:
// the pool is rebuilt from the stacks still held once it has grown well past them.
void compact(stack_pool & pool, std::vector<uint32_t> & ids);

// Filtering follows every candidate's characters through states: the merged
// stacks that a beginning of the candidate leads to. Candidates with a common
// beginning share its states, and a state's step by a character is worked
// out once for all the characters that its stacks' tops treat alike: the
// members of the tops cut the code points into ranges, the characters of one
// range fit the same stacks, and so lead to the same state. The cost of a
// filtering thus follows the distinct beginnings of the candidates and the
// states they reach, not the code points a set spans.
class filter_states {
public:
    static constexpr uint32_t DEAD = UINT32_MAX;

    filter_states(const kestu_grammar_rules & grammar_rules, const kestu_grammar_stacks & stacks) :
        rules(grammar_rules) {
        pool.silent = silent_rules(rules);
        // the stacks as they are, duplicates too, as the first state
        add_state(pool.intern_all(stacks));
    }

    // The state after chr from state `from`, or DEAD when no stack takes
    // chr or the filtering's work is spent. Adds to path_work what
    // acceptance counts for this character.
    uint32_t step(uint32_t from, uint32_t chr, size_t & path_work) {
        top_set &    set  = sets[states[from].set];
        const size_t range = std::upper_bound(set.bounds.begin(), set.bounds.end(), chr) - set.bounds.begin();
        uint32_t     kind = set.kind_of_range[range];
        if (kind == UNKNOWN) {
            if (work >= MAX_FILTER_WORK) {
                return DEAD;
            }
            work += set.tops.size();
            std::vector<bool> fits(set.tops.size());
            for (size_t k = 0; k < set.tops.size(); k++) {
                fits[k] = match_char(rules, set.tops[k], chr).first;
            }
            const auto [it, added] = set.kind_ids.emplace(fits, (uint32_t) set.kinds.size());
            if (added) {
                set.kinds.push_back(std::move(fits));
            }
            kind                     = it->second;
            set.kind_of_range[range] = kind;
        }
        if (states[from].next.size() <= kind) {
            states[from].next.resize(set.kinds.size(), {UNKNOWN, 0});
        }
        if (states[from].next[kind].state == UNKNOWN) {
            // following may add states and sets
            const std::vector<bool> fits = set.kinds[kind];
            const transition        t    = follow(from, fits);
            states[from].next[kind]      = t;
        }
        path_work += states[from].next[kind].work;
        return states[from].next[kind].state;
    }

    // whether a character begun but not finished can belong to a set on top
    // of the state's stacks
    bool takes_partial(uint32_t at, kestu_partial_utf8 partial) {
        top_set &      set = sets[states[at].set];
        const uint64_t key = (uint64_t) partial.value << 8 | (uint8_t) partial.n_remain;
        const auto     it  = set.partial.find(key);
        if (it != set.partial.end()) {
            return it->second;
        }
        bool fits = false;
        for (size_t k = 0; k < set.tops.size() && !fits; k++) {
            fits = match_partial_char(rules, set.tops[k], partial);
        }
        set.partial.emplace(key, fits);
        return fits;
    }

private:
    static constexpr uint32_t UNKNOWN = UINT32_MAX - 1;

    // distinct stack tops, shared by the states that have them
    struct top_set {
        std::vector<kestu_grammar_pos> tops;   // ascending
        std::vector<uint32_t>          bounds; // ascending: where a member of a top begins or ends
        // by range of code points (before bounds[0], then from each bound):
        // which tops match its characters, as an index into kinds
        std::vector<uint32_t>                  kind_of_range;
        std::vector<std::vector<bool>>        kinds; // by top, whether it matches
        std::map<std::vector<bool>, uint32_t> kind_ids;
        std::unordered_map<uint64_t, bool>    partial; // by unfinished character: whether a top can take it
    };

    struct transition {
        uint32_t state;
        size_t   work; // what acceptance counts for the character
    };

    struct state {
        std::vector<uint32_t>              stacks;
        uint32_t                           set;
        std::vector<std::vector<uint32_t>> members; // by top of its set: indices of the stacks there, ascending
        std::vector<transition>            next;    // by kind of its set
    };

    struct ids_hash {
        size_t operator()(const std::vector<uint32_t> & ids) const {
            uint64_t h = ids.size();
            for (const uint32_t id : ids) {
                h = (h ^ id) * 0x9E3779B97F4A7C15ull;
                h ^= h >> 29;
            }
            return (size_t) h;
        }
    };

    const kestu_grammar_rules &                                   rules;
    stack_pool                                                    pool;
    std::vector<state>                                            states;
    std::unordered_map<std::vector<uint32_t>, uint32_t, ids_hash> state_ids;
    std::vector<top_set>                                          sets;
    std::map<std::vector<uint64_t>, uint32_t>                     set_ids; // by tops, ascending
    size_t                                                        work = 0; // new work, against MAX_FILTER_WORK

    static uint64_t key_of(kestu_grammar_pos p) { return (uint64_t) p.rule << 32 | p.elem; }

    uint32_t add_state(std::vector<uint32_t> stacks) {
        state s;
        s.stacks = std::move(stacks);
        std::vector<uint64_t> keys;
        for (const uint32_t id : s.stacks) {
            if (id != stack_pool::EMPTY) {
                keys.push_back(key_of(pool.nodes[id].top));
            }
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        s.members.resize(keys.size());
        for (uint32_t i = 0; i < (uint32_t) s.stacks.size(); i++) {
            if (s.stacks[i] != stack_pool::EMPTY) {
                const uint64_t key = key_of(pool.nodes[s.stacks[i]].top);
                s.members[std::lower_bound(keys.begin(), keys.end(), key) - keys.begin()].push_back(i);
            }
        }
        const auto [it, added] = set_ids.emplace(std::move(keys), (uint32_t) sets.size());
        if (added) {
            sets.push_back(make_top_set(it->first));
        }
        s.set = it->second;
        states.push_back(std::move(s));
        return (uint32_t) states.size() - 1;
    }

    top_set make_top_set(const std::vector<uint64_t> & keys) const {
        top_set set;
        for (const uint64_t key : keys) {
            const kestu_grammar_pos       top{(uint32_t) (key >> 32), (uint32_t) key};
            const kestu_grammar_element * pos = &elem_at(rules, top);
            set.tops.push_back(top);
            do {
                const bool     range = pos[1].type == KESTU_GRETYPE_CHAR_RNG_UPPER;
                const uint32_t high  = range ? pos[1].value : pos->value;
                set.bounds.push_back(pos->value);
                if (high != UINT32_MAX) {
                    set.bounds.push_back(high + 1);
                }
                pos += range ? 2 : 1;
            } while (pos->type == KESTU_GRETYPE_CHAR_ALT);
        }
        std::sort(set.bounds.begin(), set.bounds.end());
        set.bounds.erase(std::unique(set.bounds.begin(), set.bounds.end()), set.bounds.end());
        set.kind_of_range.assign(set.bounds.size() + 1, UNKNOWN);
        return set;
    }

    // the step from a state by the characters whose tops are `fits`
    transition follow(uint32_t from, const std::vector<bool> & fits) {
        std::vector<uint32_t> fit;
        size_t                n_matched = 0;
        for (size_t k = 0; k < fits.size(); k++) {
            if (fits[k]) {
                fit.insert(fit.end(), states[from].members[k].begin(), states[from].members[k].end());
                n_matched++;
            }
        }
        if (fit.empty() || work >= MAX_FILTER_WORK) {
            return {DEAD, 0};
        }
        if (n_matched > 1) {
            std::sort(fit.begin(), fit.end());
        }
        expansion ex = advance(rules, pool, states[from].stacks, fit);
        work += ex.work;
        merge_expansion(pool, ex);
        if (ex.stacks.empty() || work >= MAX_FILTER_WORK) {
            return {DEAD, 0};
        }
        // as acceptance counts a character: the tops matched, then the expansion
        const size_t step_work = fits.size() + ex.work;
        const auto   it        = state_ids.find(ex.stacks);
        if (it != state_ids.end()) {
            return {it->second, step_work};
        }
        const uint32_t id = add_state(ex.stacks);
        state_ids.emplace(std::move(ex.stacks), id);
        return {id, step_work};
    }
};

} // namespace gram
