#pragma once

// What the grammar's files share: the bounds that keep every grammar within
// time and memory, positions in the rules and their character sets, the
// pool of parse stacks (a graph) with its expansion, and the states that
// filtering and acceptance follow through a text.

#include "../kestu-impl.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace gram {

// A rule that refers to another before its own end leaves a position behind
// on the stack, so nesting (x ::= "(" x ")") deepens the stacks with every
// character. A head whose stacks are all deeper than this is dropped, as a
// parser refuses input nested beyond its limit (with a warning where a state
// loses them); a start nested deeper is refused. (A head shared by shallow
// and deep stacks keeps them all: the shallow ones still parse.)
constexpr size_t MAX_DEPTH = 256;

// The stacks are shared as a graph whose heads have distinct positions, so
// the heads one step reaches never outnumber the grammar's character sets,
// and ambiguity (x ::= [a] y x | "", y ::= "" | "": 2^n stacks after n
// characters) costs nodes, not stacks. What remains to bound is work: a
// node's expansion is worked out once for the states' life (see
// stack_pool::closure), but a rule reached under many different
// continuations is expanded under each. One filtering
// (stack tops matched against characters, expansion steps, heads merged),
// one accepted token, and the start may each do at most work_bound(rules):
// the greater of MIN_WORK and WORK_PER_ELEMENT steps per element of the
// rules, so that a grammar of many words has room in proportion to its size
// while no grammar exhausts time or memory. Candidates a filtering cannot
// decide once that is spent are rejected; a token whose acceptance would
// spend it is one filtering rejects, and acceptance gives up on it, leaving
// no stacks; a start, or the first filtering from it, that spends it is
// refused.
constexpr size_t MIN_WORK         = size_t(1) << 21;
constexpr size_t WORK_PER_ELEMENT = 64;

size_t work_bound(const kestu_grammar_rules & rules);

inline bool same_pos(kestu_grammar_pos a, kestu_grammar_pos b) {
    return a.rule == b.rule && a.elem == b.elem;
}

inline uint64_t key_of(kestu_grammar_pos p) {
    return (uint64_t) p.rule << 32 | p.elem;
}

const kestu_grammar_element & elem_at(const kestu_grammar_rules & rules, kestu_grammar_pos pos);
kestu_grammar_pos             next_pos(kestu_grammar_pos pos);
bool                          is_end_of_sequence(const kestu_grammar_rules & rules, kestu_grammar_pos pos);
bool                          is_char_member(kestu_gretype type);

// Does the character set at pos match chr? Also gives the position after the set.
std::pair<bool, kestu_grammar_pos> match_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, uint32_t chr);
// Could the character begun by a token that ends inside it belong to the set at pos?
bool match_partial_char(const kestu_grammar_rules & rules, kestu_grammar_pos at, kestu_partial_utf8 partial);
// The code points a character begun with `partial` can still become, as
// [low, high]; false when it can become none (invalid input, or an overlong
// two-byte form).
bool partial_char_range(kestu_partial_utf8 partial, uint32_t & low, uint32_t & high);
// One character of a text's UTF-8, read from a byte where a character
// begins, or from the first byte when `pending` (a character an earlier text
// began) is under way there. A character is invalid as soon as no way of
// going on could make it valid UTF-8: a continuation byte that leads, a lead
// followed by a byte that continues nothing, or bytes that can only end
// overlong (0 written in two bytes, for one), as a surrogate or beyond
// U+10FFFF.
struct utf8_char {
    enum kind_t { WHOLE, UNFINISHED, INVALID } kind;
    uint32_t value;
    int      n_remain; // of an unfinished one
    size_t   end;      // the byte after it
};
utf8_char utf8_char_at(const char * text, size_t len, size_t pos, kestu_partial_utf8 pending);
// the position after the character set at `at`
kestu_grammar_pos end_of_set(const kestu_grammar_rules & rules, kestu_grammar_pos at);

// the rules that reach no character (see stack_pool::silent): all but
// those with a character set, and those that refer to one of them
std::vector<bool> silent_rules(const kestu_grammar_rules & rules);

// The parse stacks that the states of a walk (or a start) are made of: a
// node is a position on top of a set of nodes, and nodes and sets are
// interned, so equal ones are one id. A set holds one node for each
// position (see union_of), so that equal sets of stacks are one id as well.
// A node's set holds only older nodes, so ids ascend from the bottom up.
struct stack_pool {
    static constexpr uint32_t BOTTOM    = 0; // the node of the empty stack
    static constexpr uint32_t ON_BOTTOM = 0; // the set {BOTTOM}
    static constexpr uint32_t NONE      = UINT32_MAX;

    struct node {
        uint32_t          below; // a set; NONE for the bottom
        kestu_grammar_pos top;
        uint32_t          depth; // positions on the shortest stack from it down
    };
    std::vector<node>     nodes;
    std::vector<uint32_t> set_begin; // by set: where its nodes begin in set_nodes; one more at the end
    std::vector<uint32_t> set_nodes; // ascending within a set
    std::vector<uint32_t> set_depth; // by set: the least depth of its nodes
    std::vector<uint32_t> marks;     // by node: the last round (of expanding) that saw it
    uint32_t              round = 0;

    // by rule: it reaches no character, so every path through it ends where
    // it was referred to, and a reference to it is passed over on one path
    std::vector<bool> silent;

    stack_pool();

    uint32_t new_round() { return ++round; }

    uint32_t push(uint32_t below, kestu_grammar_pos top);
    // the set of the given nodes, ascending and distinct
    uint32_t set_of(const uint32_t * ids, size_t n);
    uint32_t single(uint32_t id) { return set_of(&id, 1); }

    const uint32_t * begin_of(uint32_t set) const { return set_nodes.data() + set_begin[set]; }
    const uint32_t * end_of(uint32_t set) const { return set_nodes.data() + set_begin[set + 1]; }

    // The set of the stacks of sets a and b with one node for each
    // position: two nodes that share one are merged into a node on the
    // union of their sets, and so on down. As every set is made so, a set of
    // stacks has one form, and one id. Adds what it costs to work.
    uint32_t union_of(uint32_t a, uint32_t b, size_t & work);

    // the nodes expansion goes on to from node id, whose top is a rule
    // reference: the first of each alternative on what follows the
    // reference, or for an empty one what follows it, in order
    void successors(const kestu_grammar_rules & rules, uint32_t id, std::vector<uint32_t> & out);

    // Adds to `heads` what node id leads to without consuming a character:
    // the heads of its expansion, merged (see merge_heads), with those
    // deeper than MAX_DEPTH dropped (then sets deep). A node's closure never
    // changes, so it is made once for the pool's life, with the closures it
    // needs: nodes that many steps reach are expanded once, not once a
    // step. Adds its work; false, with nothing added, once work reaches
    // limit.
    bool closure(const kestu_grammar_rules & rules, uint32_t id, std::vector<uint32_t> & heads, bool & deep,
                 size_t & work, size_t limit);

    // a stack given position by position, bottom first
    uint32_t intern(const kestu_grammar_stack & stack);
    // a fresh pool takes the graph, with the same node and set ids; gives
    // its heads
    std::vector<uint32_t> load(const kestu_grammar_stack_graph & graph);
    // a pool in use takes the graph's nodes and sets as its own, equal ones
    // as the ones it has; gives its heads
    std::vector<uint32_t> add(const kestu_grammar_stack_graph & graph);
    // the nodes and sets the heads reach, numbered anew in the same order
    kestu_grammar_stack_graph save(const std::vector<uint32_t> & heads) const;

private:
    std::vector<uint32_t> node_slots; // open addressing by (below, top)
    std::vector<uint32_t> set_slots;  // open addressing by the nodes of a set
    std::vector<uint64_t> set_hash;   // by set
    std::unordered_map<uint64_t, uint32_t> unions; // by the two sets united, the lesser first

    struct closure_span {
        uint32_t begin = NONE; // in closure_heads; NONE: not made
        uint32_t size  = 0;
        bool     deep  = false; // heads nested too deeply were dropped
    };
    std::vector<closure_span> closures; // by node
    std::vector<uint32_t> closure_heads;

    void     index_node(uint32_t id);
    void     index_set(uint32_t id);
    uint32_t add_set(const uint32_t * ids, size_t n, uint64_t h);
};

// what one step's expansion reached
struct expansion {
    std::vector<uint32_t> heads;             // in the order found: nodes topped by a character set, or BOTTOM
    uint32_t              round = 0;         // marks the nodes expanded so far; 0: every path is followed
    size_t                work  = 0;         // expansion steps taken
    size_t                limit = SIZE_MAX;  // work at which it stops
    bool                  cut   = false;     // stopped at the limit
    bool                  deep  = false;     // a head deeper than MAX_DEPTH was dropped
    std::vector<uint32_t> todo;              // nodes still to expand, last first
};

// Adds every head reachable from node `id`, depth first with the
// alternatives in order; the walk keeps its own list of nodes still to
// expand, so a long chain of references costs no native stack.
void expand(const kestu_grammar_rules & rules, stack_pool & pool, uint32_t id, expansion & ex);

// Merges heads that share a position into one node on the union of their
// sets: the heads come back by position (the bottom first), distinct. Adds
// what it costs to work.
std::vector<uint32_t> merge_heads(stack_pool & pool, std::vector<uint32_t> heads, size_t & work);

// Filtering and acceptance follow a text's characters through states: the
// merged heads that a beginning of the text leads to. Texts with a common
// beginning share its states, and a state's step by a character is worked
// out once: for a state of a few heads by the character itself, for one of
// many heads once for all the characters that its heads' sets treat alike
// (the members of the sets cut the code points into ranges, and the
// characters of one range fit the same heads). Where a step reaches the end
// of a sequence, the nodes beneath are expanded once for all the steps that
// reach them: the state after a word of a list, with every word that may
// follow, is one state, whatever word ended there, and a step that also
// goes on with other words is made of it and of them without copying its
// heads. Along a literal (a word of a list) a text goes character by
// character with nothing pushed (see place). The cost of a filtering thus
// follows the distinct beginnings of the candidates and the states they
// reach, not the code points a set spans nor the number of stacks.
// Acceptance steps through the same states, so a token the filter lets
// through is one acceptance can follow, within the same work. The states
// may be kept from one step to the next (kestu_grammar_walk): each
// filtering or acceptance counts its own work from begin().
class parse_states {
public:
    static constexpr uint32_t DEAD = UINT32_MAX;

    explicit parse_states(const kestu_grammar_rules & grammar_rules);

    // the first state: the heads of a grammar state (into states made for
    // it alone), or of stacks given one by one
    uint32_t start(const kestu_grammar_stack_graph & graph);
    uint32_t start(const kestu_grammar_stacks & stacks);

    // begins one filtering or acceptance: its work and what it dropped are counted anew
    void begin();

    // The state after chr, or DEAD when no head takes chr or the work is spent.
    uint32_t step(uint32_t from, uint32_t chr);

    // whether a character begun but not finished can belong to a set on top
    // of the state's heads
    bool takes_partial(uint32_t at, kestu_partial_utf8 partial);

    bool   spent() const { return work >= limit; } // the work bound is reached: what is left is undecided
    bool   deep() const { return dropped_deep; }  // a step taken dropped stacks nested beyond MAX_DEPTH
    size_t bound() const { return limit; }
    size_t work_since_made() const { return lifetime; }

    // the stacks of a state, as a grammar state holds them
    kestu_grammar_stack_graph graph_of(uint32_t at);

private:
    static constexpr uint32_t UNKNOWN = UINT32_MAX - 1;
    static constexpr uint32_t NO_KIND = UINT32_MAX - 2; // a range no head's set matches
    static constexpr size_t   FEW     = 8;              // heads of a state stepped by the character itself
    static constexpr size_t   MAX_PARTS = 16;           // plain states a state is made of, at most
    // Parts spare a step from copying the many heads of a word list's
    // state; heads as few as this are copied and merged instead, so that
    // the same heads are one state by whatever way they were reached.
    static constexpr size_t   MAX_COPIED = 64;

    // the distinct tops of a state of many heads, shared by the states that have them
    struct top_set {
        std::vector<kestu_grammar_pos> tops;   // ascending
        std::vector<uint32_t>          bounds; // ascending: where a member of a top begins or ends
        // by range of code points (before bounds[0], then from each bound):
        // the tops of a positive set with a member that is exactly this
        // range, as [point_begin[r], point_begin[r + 1]) in point_tops
        std::vector<uint32_t> point_begin;
        std::vector<uint32_t> point_tops;
        // tops matched one by one: negated sets, and sets with a member
        // that spans several ranges
        std::vector<uint32_t>                     other_tops;
        std::vector<uint32_t>                     kind_of_range; // UNKNOWN until asked
        std::vector<std::vector<uint32_t>>        kinds;         // by kind: the tops that match, ascending
        std::map<std::vector<uint32_t>, uint32_t> kind_ids;
        std::unordered_map<uint64_t, bool>        partial; // by unfinished character: whether a top can take it
    };

    struct transition {
        uint32_t to   = UNKNOWN;
        bool     deep = false; // stacks nested too deeply were dropped on the way
    };

    // A state is plain, a list of heads, or made of plain states (parts),
    // whose heads together are its heads.
    struct state {
        std::vector<uint32_t>                        heads; // merged, by position; the bottom first if it is one
        std::vector<uint32_t>                        parts; // ascending; empty for a plain state
        uint32_t                                     first = 0;       // the index of the first head with a top
        uint32_t                                     set   = UNKNOWN; // the top set of a plain state of many heads
        transition                                   along;           // of a literal's beginning (see place)
        std::vector<transition>                      next;            // by kind of its set
        std::vector<std::pair<uint32_t, transition>> by_char;         // of the other states
    };

    // A place inside a literal: a plain state of one head whose set is one
    // character (its beginning), with the `ahead` single characters after
    // it matched as well. Texts mostly follow a literal (a word of a list)
    // character by character, and a place is stepped by comparing the
    // character, with nothing pushed or merged until the literal ends. Its
    // id is PLACE plus its index, beside the ids of the states.
    struct place {
        uint32_t   base;
        uint32_t   ahead;
        transition along; // the step by the literal's next character
    };
    static constexpr uint32_t NONE  = UINT32_MAX - 3;
    static constexpr uint32_t PLACE = 1u << 30;
    static bool               is_place(uint32_t id) { return id < NONE && (id & PLACE) != 0; }

    struct ids_hash {
        size_t operator()(const std::vector<uint32_t> & ids) const;
    };

    const kestu_grammar_rules &                                     rules;
    stack_pool                                                      pool;
    std::deque<state>                                               states;
    std::vector<place>                                              places;
    std::unordered_map<std::vector<uint32_t>, uint32_t, ids_hash>   state_ids;   // plain, by heads, when not one
    std::vector<uint32_t>                                           single_ids;  // plain, by the node of its one head
    std::unordered_map<std::vector<uint32_t>, uint32_t, ids_hash>   part_ids;    // made of parts, by parts
    std::unordered_map<std::vector<uint32_t>, transition, ids_hash> after_ids;   // by what a step expands
    std::unordered_map<uint32_t, transition>                        under_ids;   // by a set of nodes expanded alone
    std::vector<top_set>                                            sets;
    std::map<std::vector<uint64_t>, uint32_t>                       set_ids;     // by tops, ascending
    size_t                                                          work     = 0; // since begin()
    size_t                                                          lifetime = 0; // since made
    size_t                                                          limit    = 0;
    bool                                                            dropped_deep = false;

    void add_work(size_t n) {
        work += n;
        lifetime += n;
    }
    uint32_t   add_state(std::vector<uint32_t> heads);
    // heads merged by position, the work counted
    std::vector<uint32_t> merged(std::vector<uint32_t> heads);
    bool                  closure(uint32_t id, std::vector<uint32_t> & heads, bool & deep);
    uint32_t   single_state(uint32_t head);
    bool       one_character(kestu_grammar_pos pos) const;
    uint32_t   settled(uint32_t place);
    uint32_t   step_literal(uint32_t place, uint32_t chr);
    uint32_t   step_plain(uint32_t from, uint32_t chr);
    uint32_t   parts_state(std::vector<uint32_t> parts);
    uint32_t   joined(std::vector<uint32_t> parts);
    top_set &  set_of(uint32_t at);
    top_set    make_top_set(const std::vector<uint64_t> & keys);
    uint32_t   kind_of(top_set & set, size_t range, uint32_t chr);
    void       fitting(uint32_t plain, uint32_t chr, std::vector<uint32_t> & fit);
    uint32_t   taken(const transition & t);
    transition follow(const std::vector<uint32_t> & fit);
    transition expanded(uint32_t set);
};

} // namespace gram

// What filtering and acceptance worked out from a grammar state, kept for
// the steps after it, by the grammar record and its copies (see
// kestu_grammar_memo): a word list comes back to the same states after every
// word, beam search's decoders go on from one another's states, and with the
// same heads a state rejects the same tokens. Its share of the rules keeps it
// valid wherever the grammar records go. Decoders filter and accept on
// threads of their own, so everything in it is used under its lock.
struct kestu_grammar_walk {
    std::mutex                              mutex;
    kestu_grammar_part<kestu_grammar_rules> rules;
    std::optional<gram::parse_states>       states;
    uint64_t                                round      = 1; // counts the times the states were made anew
    size_t                                  first_work = 0; // what the first operation of a round made
    size_t                                  filterings = 0; // walks of the vocabulary, every round
    bool                                    told_deep  = false; // the depth bound was logged

    // the tokens a state rejects, by state and the bytes pending before the
    // token, for the vocabulary index `vocab` (held, so that no other index
    // takes its place in memory); the longest unused go first once they hold
    // more than a few vocabularies' worth for each record that shares it
    std::shared_ptr<const kestu_grammar_vocab>                     vocab;
    std::map<std::pair<uint32_t, uint64_t>, std::vector<kestu_token>> rejects;
    std::vector<std::pair<uint32_t, uint64_t>>                     rejects_order;
    size_t                                                          rejects_held = 0;

    explicit kestu_grammar_walk(const kestu_grammar_part<kestu_grammar_rules> & r) : rules(r) {
        states.emplace(rules.get());
    }
};

namespace gram {

// the work a kept walk may always grow to (see walk_of)
constexpr size_t KEPT_WORK = size_t(1) << 18;

// the walk kept for the grammar and its copies, locked while this lives
struct walk_lock {
    kestu_grammar_walk &         walk;
    std::unique_lock<std::mutex> held;
};

// The grammar's walk, made when there is none (or it is of other rules),
// its states made anew once they have grown past the work bound; locked and
// begun, with grammar.memo.at the state of the grammar's stacks.
walk_lock walk_of(const kestu_grammar & grammar);

} // namespace gram
