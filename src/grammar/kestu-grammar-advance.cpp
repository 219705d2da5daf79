#include "kestu-grammar-impl.h"

// Advancing grammar states: token texts decoded into code points with a
// character left pending across tokens, candidates filtered against a list
// of stacks, and a chosen token accepted. Both follow the text's characters
// through the same states (parse_states), so a token filtering lets through
// is one acceptance can follow, within the same work.

#include <algorithm>
#include <cstring>

using namespace gram;

std::pair<std::vector<uint32_t>, kestu_partial_utf8> kestu_utf8_decode_partial(const char * text,
                                                                             kestu_partial_utf8 partial_start) {
    const size_t          len = strlen(text);
    std::vector<uint32_t> code_points;
    kestu_partial_utf8    end = partial_start;
    for (size_t pos = 0; pos < len;) {
        const utf8_char c = utf8_char_at(text, len, pos, pos == 0 ? partial_start : kestu_partial_utf8{0, 0});
        if (c.kind == utf8_char::INVALID) {
            return {std::vector<uint32_t>{0}, kestu_partial_utf8{0, -1}};
        }
        if (c.kind == utf8_char::WHOLE) {
            code_points.push_back(c.value);
        }
        end = {c.value, c.n_remain};
        pos = c.end;
    }
    code_points.push_back(0);
    return {std::move(code_points), end};
}

std::vector<kestu_grammar_candidate> kestu_grammar_filter_for_stack(
    const kestu_grammar_rules & rules, const kestu_grammar_stack & stack,
    const std::vector<kestu_grammar_candidate> & candidates) {
    return kestu_grammar_filter_candidates(rules, kestu_grammar_stacks{stack}, candidates);
}

namespace {

// the candidates that no stack takes, the stacks given one by one or as a
// grammar state holds them
template <class Stacks>
std::vector<kestu_grammar_candidate> filter_from(const kestu_grammar_rules & rules, const Stacks & stacks,
                                                 const std::vector<kestu_grammar_candidate> & candidates,
                                                 const char * func) {
    std::vector<kestu_grammar_candidate> rejects;
    if (candidates.empty() || stacks.empty()) {
        return rejects;
    }

    // candidates in the order of their code points, so that those with a
    // common beginning lie together and follow it once
    auto code_point_less = [](const uint32_t * a, const uint32_t * b) {
        for (; *a != 0 && *a == *b; a++, b++) {
        }
        return *a < *b;
    };
    std::vector<size_t> order(candidates.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return code_point_less(candidates[a].code_points, candidates[b].code_points);
    });

    parse_states          states(rules);
    std::vector<uint32_t> path      = {states.start(stacks)}; // by code points followed
    size_t                dead_from = SIZE_MAX; // candidates with these first code points of the last are rejected
    const uint32_t *      prev      = nullptr;
    std::vector<bool>     rejected(candidates.size(), false);
    for (const size_t i : order) {
        const kestu_grammar_candidate & c = candidates[i];
        size_t                          shared = 0;
        if (prev != nullptr) {
            while (c.code_points[shared] != 0 && c.code_points[shared] == prev[shared]) {
                shared++;
            }
        }
        prev = c.code_points;
        if (shared >= dead_from) {
            rejected[i] = true;
            continue;
        }
        dead_from = SIZE_MAX;
        path.resize(std::min(path.size(), shared + 1));
        while (true) {
            const size_t   n   = path.size() - 1;
            const uint32_t chr = c.code_points[n];
            if (chr == 0) {
                // every character matched; a pending one must still fit some stack
                const kestu_partial_utf8 p = c.partial_utf8;
                rejected[i] = !(p.n_remain == 0 || (p.n_remain > 0 && states.takes_partial(path.back(), p)));
                break;
            }
            const uint32_t next = states.step(path.back(), chr);
            if (next == parse_states::DEAD) {
                rejected[i] = true;
                dead_from   = n + 1;
                break;
            }
            path.push_back(next);
        }
    }
    if (states.spent()) {
        KESTU_LOG_WARN("%s: grammar too costly to filter: the candidates it could not decide within %zu steps "
                       "are rejected\n",
                       func, states.bound());
    }
    // each as it entered, at its first code point
    for (size_t i = 0; i < candidates.size(); i++) {
        if (rejected[i]) {
            rejects.push_back(candidates[i]);
        }
    }
    return rejects;
}

} // namespace

std::vector<kestu_grammar_candidate> kestu_grammar_filter_candidates(
    const kestu_grammar_rules & rules, const kestu_grammar_stacks & stacks,
    const std::vector<kestu_grammar_candidate> & candidates) {
    return filter_from(rules, stacks, candidates, __func__);
}

std::vector<kestu_grammar_candidate> kestu_grammar_filter_candidates(
    const kestu_grammar_rules & rules, const kestu_grammar_stack_graph & stacks,
    const std::vector<kestu_grammar_candidate> & candidates) {
    return filter_from(rules, stacks, candidates, __func__);
}

void kestu_grammar_accept_token(const kestu_vocab & vocab, kestu_grammar & grammar, kestu_token token) {
    const auto it = vocab.id_to_token.find(token);
    if (it == vocab.id_to_token.end() || it->second.rfind("[_", 0) == 0) {
        // special tokens (and ids without text) say nothing about the text
        return;
    }

    const std::string & text = vocab.c_text(token);
    if (text.empty()) {
        return; // no text: nothing to match, nothing pending changes
    }
    const auto decoded = kestu_utf8_decode_partial(text.c_str(), grammar.partial_utf8);
    if (decoded.first[0] != 0 && !grammar.stacks.empty()) {
        walk_lock      w      = walk_of(grammar);
        parse_states & states = *w.walk.states;
        uint32_t       at     = grammar.memo.at;
        for (const uint32_t * cp = decoded.first.data(); *cp != 0 && at != parse_states::DEAD; cp++) {
            at = states.step(at, *cp);
        }
        if (at == parse_states::DEAD && states.spent()) {
            KESTU_LOG_WARN("%s: grammar too costly to follow through this token (more than %zu steps): no parse "
                           "stack is left\n",
                           __func__, states.bound());
        }
        if (states.deep()) {
            KESTU_LOG_WARN("%s: grammar nested too deeply: dropped its parse stacks beyond %zu positions\n",
                           __func__, MAX_DEPTH);
        }
        if (at == parse_states::DEAD) {
            grammar.stacks = {};
            w.held.unlock(); // before the walk may go with the last record that held it
            grammar.memo = kestu_grammar_memo{};
        } else {
            grammar.stacks      = states.graph_of(at);
            grammar.memo.at     = at;
            grammar.memo.stacks = grammar.stacks;
        }
    }
    grammar.partial_utf8 = decoded.second;
}
