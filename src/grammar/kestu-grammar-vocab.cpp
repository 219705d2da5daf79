#include "kestu-grammar-impl.h"

// The vocabulary walk: which text tokens a grammar state rejects next, and
// whether some token the run may begin with can begin the grammar. The
// vocabulary's texts (without their NUL bytes) are indexed once, sorted by
// their bytes, so that tokens with a common beginning follow it once; what
// a state rejects is kept in its walk for the next time the grammar is
// there.

#include <algorithm>
#include <string_view>

using namespace gram;

// The text tokens (ids below end of text with a text) sorted by their bytes,
// each without its NUL bytes, as the texts that leave the library are (a
// byte-level vocabulary has a token of the single byte 0, whose text is then
// empty): tokens with a common beginning lie together, and filtering
// follows it once.
struct kestu_grammar_vocab {
    const kestu_vocab *      source;    // compared only, to tell the vocabulary it was made from
    size_t                   n_entries; // of the vocabulary's id-to-text map then
    kestu_token              eot;
    std::string              bytes;     // the texts in order
    std::vector<size_t>      begin;     // by token: where its text begins in bytes; one more at the end
    std::vector<size_t>      shared;    // by token: bytes it has in common with the one before
    std::vector<kestu_token> ids;
};

namespace {

std::shared_ptr<const kestu_grammar_vocab> make_vocab_index(const kestu_vocab & vocab) {
    std::vector<std::pair<std::string_view, kestu_token>> texts;
    for (auto it = vocab.id_to_token.begin(); it != vocab.id_to_token.end() && it->first < vocab.token_eot; ++it) {
        const std::string_view text = vocab.c_text(it->first);
        // a text of NUL bytes only is no text: no candidate
        if (!text.empty()) {
            texts.push_back({text, it->first});
        }
    }
    std::sort(texts.begin(), texts.end());
    auto v       = std::make_shared<kestu_grammar_vocab>();
    v->source    = &vocab;
    v->n_entries = vocab.id_to_token.size();
    v->eot       = vocab.token_eot;
    std::string_view prev;
    for (const auto & [text, id] : texts) {
        size_t n = 0;
        while (n < text.size() && n < prev.size() && text[n] == prev[n]) {
            n++;
        }
        v->begin.push_back(v->bytes.size());
        v->shared.push_back(n);
        v->ids.push_back(id);
        v->bytes += text;
        prev = text;
    }
    v->begin.push_back(v->bytes.size());
    return v;
}

// the grammar's index of the vocabulary, made anew for another vocabulary
const kestu_grammar_vocab & vocab_index_of(const kestu_vocab & vocab, const kestu_grammar & grammar) {
    const kestu_grammar_vocab * v = grammar.vocab_index.get();
    if (v == nullptr || v->source != &vocab || v->n_entries != vocab.id_to_token.size() || v->eot != vocab.token_eot) {
        grammar.vocab_index = make_vocab_index(vocab);
    }
    return *grammar.vocab_index;
}

// the text tokens of the index that the states reject from `first`, with the
// grammar's pending bytes before each, in no particular order
std::vector<kestu_token> rejected_from(const kestu_grammar_vocab & v, parse_states & states, uint32_t first,
                                       kestu_partial_utf8 start) {
    std::vector<kestu_token> rejects;

    // the characters of the token before, each with the state it leads to
    struct frame {
        size_t   end; // the byte after the character
        uint32_t state;
    };
    std::vector<frame> path      = {{0, first}};
    size_t             dead_from = SIZE_MAX; // tokens with these first bytes of the one before are rejected

    for (size_t k = 0; k < v.ids.size(); k++) {
        const char * text   = v.bytes.data() + v.begin[k];
        const size_t len    = v.begin[k + 1] - v.begin[k];
        const size_t shared = v.shared[k];
        if (shared >= dead_from) {
            rejects.push_back(v.ids[k]);
            continue;
        }
        dead_from = SIZE_MAX;
        while (path.back().end > shared) {
            path.pop_back();
        }
        bool accepted = false;
        while (true) {
            const frame & at = path.back();
            if (at.end == len) {
                // no bytes at all keep the pending state the text began with
                accepted = len > 0 || start.n_remain == 0 || (start.n_remain > 0 && states.takes_partial(first, start));
                break;
            }
            const utf8_char c = utf8_char_at(text, len, at.end, at.end == 0 ? start : kestu_partial_utf8{0, 0});
            if (c.kind == utf8_char::INVALID) {
                break;
            }
            if (c.kind == utf8_char::UNFINISHED) {
                accepted = states.takes_partial(at.state, {c.value, c.n_remain});
                break;
            }
            const uint32_t next = states.step(at.state, c.value);
            if (next == parse_states::DEAD) {
                dead_from = c.end;
                break;
            }
            path.push_back({c.end, next});
        }
        if (!accepted) {
            rejects.push_back(v.ids[k]);
        }
    }
    return rejects;
}

// What a grammar state rejects, from what its walk kept when it (or a copy)
// was there before with the same pending bytes; a list it could decide whole
// is kept for the next time. *spent: the work bound left tokens undecided,
// and they are among the rejected. *deep: tokens were rejected for nesting
// beyond the depth bound, which the walk has not told before.
std::vector<kestu_token> rejected_of(const kestu_grammar_vocab & index, const kestu_grammar & grammar, bool * spent,
                                     bool * deep) {
    walk_lock            w    = walk_of(grammar);
    kestu_grammar_walk & walk = w.walk;
    if (walk.vocab.get() != &index &&
        (walk.vocab == nullptr || walk.vocab->source != index.source || walk.vocab->n_entries != index.n_entries ||
         walk.vocab->eot != index.eot)) {
        walk.rejects.clear();
        walk.rejects_order.clear();
        walk.rejects_held = 0;
        walk.vocab        = grammar.vocab_index;
    }
    // (a copy that made its own index of the same vocabulary goes by the walk's)
    const kestu_grammar_vocab &         v     = *walk.vocab;
    const kestu_partial_utf8            start = grammar.partial_utf8;
    const std::pair<uint32_t, uint64_t> key   = {grammar.memo.at,
                                                 (uint64_t) start.value << 8 | (uint8_t) start.n_remain};
    const auto                          kept  = walk.rejects.find(key);
    if (kept != walk.rejects.end()) {
        // used last now
        walk.rejects_order.erase(std::find(walk.rejects_order.begin(), walk.rejects_order.end(), key));
        walk.rejects_order.push_back(key);
        *spent = false;
        *deep  = false;
        return kept->second;
    }
    std::vector<kestu_token> rejects = rejected_from(v, *walk.states, grammar.memo.at, start);
    walk.filterings++;
    *spent          = walk.states->spent();
    *deep           = walk.states->deep() && !walk.told_deep;
    walk.told_deep  = walk.told_deep || *deep;
    if (!*spent) {
        // A few vocabularies' worth for each record that shares the walk, up
        // to the decoders a run may have, each going on from states of its
        // own (the run's record that its decoders start from filters only
        // at the start); the longest unused go first.
        const size_t sharers = std::clamp<size_t>(grammar.memo.walk.use_count() - 1, 1, KESTU_MAX_DECODERS);
        while (walk.rejects_held > 4 * sharers * v.ids.size() && !walk.rejects_order.empty()) {
            walk.rejects_held -= walk.rejects[walk.rejects_order.front()].size();
            walk.rejects.erase(walk.rejects_order.front());
            walk.rejects_order.erase(walk.rejects_order.begin());
        }
        walk.rejects.emplace(key, rejects);
        walk.rejects_order.push_back(key);
        walk.rejects_held += rejects.size();
    }
    return rejects;
}

} // namespace

std::vector<kestu_token> kestu_grammar_rejected_tokens(const kestu_vocab & vocab, const kestu_grammar & grammar) {
    const kestu_grammar_vocab & v = vocab_index_of(vocab, grammar);
    if (grammar.stacks.empty()) {
        // the grammar cannot go on: no text fits it any more
        return v.ids;
    }
    bool                     spent   = false;
    bool                     deep    = false;
    std::vector<kestu_token> rejects = rejected_of(v, grammar, &spent, &deep);
    if (spent) {
        KESTU_LOG_WARN("%s: grammar too costly to filter: the tokens it could not decide within %zu steps are "
                       "rejected\n",
                       __func__, work_bound(grammar.rules));
    }
    if (deep) {
        KESTU_LOG_WARN("%s: grammar nested too deeply: the tokens that nest its parse stacks beyond %zu positions "
                       "are rejected\n",
                       __func__, MAX_DEPTH);
    }
    return rejects;
}

bool kestu_grammar_can_begin(const kestu_vocab & vocab, const kestu_grammar & grammar,
                             const std::vector<bool> & first_tokens) {
    if (grammar.stacks.empty()) {
        KESTU_LOG_ERROR("%s: no token of the vocabulary can begin the grammar\n", __func__);
        return false;
    }
    const kestu_grammar_vocab & v       = vocab_index_of(vocab, grammar);
    bool                        spent   = false;
    bool                        deep    = false;
    std::vector<kestu_token>    rejects = rejected_of(v, grammar, &spent, &deep);
    if (spent) {
        // every decoder begins here: with tokens left undecided, decoding
        // would keep to some other grammar than this one
        KESTU_LOG_ERROR("%s: grammar beyond the library's bounds: its first filtering takes more than %zu steps\n",
                        __func__, work_bound(grammar.rules));
        return false;
    }
    if (deep) {
        KESTU_LOG_WARN("%s: grammar nested too deeply: the tokens that nest its parse stacks beyond %zu positions "
                       "are rejected\n",
                       __func__, MAX_DEPTH);
    }
    std::vector<kestu_token>    taken   = v.ids; // in id order, as the error line names the first
    std::sort(rejects.begin(), rejects.end());
    std::sort(taken.begin(), taken.end());
    taken.erase(std::remove_if(taken.begin(), taken.end(),
                               [&](kestu_token id) { return std::binary_search(rejects.begin(), rejects.end(), id); }),
                taken.end());
    // what the grammar begins with may be what the run's settings suppress
    // where its text begins
    kestu_token suppressed   = -1;
    int         n_suppressed = 0;
    for (const kestu_token id : taken) {
        if (id < 0 || (size_t) id >= first_tokens.size()) {
            continue;
        }
        if (first_tokens[id]) {
            return true;
        }
        if (n_suppressed++ == 0) {
            suppressed = id;
        }
    }
    if (n_suppressed > 0) {
        KESTU_LOG_ERROR("%s: the tokens that can begin the grammar ('%s' and %d more) are suppressed where the text "
                        "begins by the run's settings (leading blank, suppress_pattern, non-speech tokens)\n",
                        __func__, vocab.c_text(suppressed).c_str(), n_suppressed - 1);
    } else {
        KESTU_LOG_ERROR("%s: no token of the vocabulary can begin the grammar\n", __func__);
    }
    return false;
}

