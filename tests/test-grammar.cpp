// Grammar-constrained sampling: which texts a grammar's stacks accept,
// filtering against each token checked alone over random grammars (and
// within the bounds against a vocabulary of a model's size),
// partial UTF-8 sequences across tokens, texts with NUL bytes, ambiguous
// and deeply nested grammars, word lists of thousands of words against the
// words themselves, copies of a grammar state that go on from what their
// source worked out (alone, on threads at once, and in beam search), the
// penalty in logits processing, the refusal of broken
// grammars, of grammars that match no text and of starts beyond the bounds,
// the alternatives that can never complete, dropped when a grammar is read,
// the shared model steered to a few of its words, the grammars the driver
// takes or refuses, run on a thread with a small stack, and the begin check
// under the run's settings (leading blank, timestamps, suppressions).

#include "decode-test-vocab.h"
#include "full-test-helpers.h"
#include "grammar/kestu-grammar-impl.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <map>
#include <regex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>

using namespace full_test;

static bool operator==(const kestu_grammar_pos & a, const kestu_grammar_pos & b) {
    return a.rule == b.rule && a.elem == b.elem;
}

namespace {

// ---------------------------------------------------------------------------
// building rules

using rule = std::vector<kestu_grammar_element>;

struct item {
    enum kind_t { LIT, SET, NOT_SET, REF, ALT } kind;
    std::u32string text;
    uint32_t       ref = 0;
};

item L(const std::u32string & s) { return {item::LIT, s}; }
// a set: "a-c" is a range, other characters stand for themselves
item S(const std::u32string & s) { return {item::SET, s}; }
item N(const std::u32string & s) { return {item::NOT_SET, s}; }
item R(uint32_t r) { return {item::REF, U"", r}; }
const item A = {item::ALT, U""};

rule make_rule(const std::vector<item> & items) {
    rule r;
    for (const item & it : items) {
        switch (it.kind) {
            case item::LIT:
                for (char32_t c : it.text) {
                    r.push_back({KESTU_GRETYPE_CHAR, (uint32_t) c});
                }
                break;
            case item::SET:
            case item::NOT_SET: {
                bool first = true;
                for (size_t i = 0; i < it.text.size(); i++) {
                    const kestu_gretype t = !first ? KESTU_GRETYPE_CHAR_ALT
                                            : it.kind == item::SET ? KESTU_GRETYPE_CHAR
                                                                   : KESTU_GRETYPE_CHAR_NOT;
                    r.push_back({t, (uint32_t) it.text[i]});
                    if (i + 2 < it.text.size() && it.text[i + 1] == U'-') {
                        r.push_back({KESTU_GRETYPE_CHAR_RNG_UPPER, (uint32_t) it.text[i + 2]});
                        i += 2;
                    }
                    first = false;
                }
                break;
            }
            case item::REF:
                r.push_back({KESTU_GRETYPE_RULE_REF, it.ref});
                break;
            case item::ALT:
                r.push_back({KESTU_GRETYPE_ALT, 0});
                break;
        }
    }
    r.push_back({KESTU_GRETYPE_END, 0});
    return r;
}

struct grammar_def {
    std::vector<rule>                           rules;
    std::vector<const kestu_grammar_element *> ptrs;

    explicit grammar_def(const std::vector<std::vector<item>> & defs) {
        for (const auto & d : defs) {
            rules.push_back(make_rule(d));
        }
        for (const rule & r : rules) {
            ptrs.push_back(r.data());
        }
    }
    // raw elements, for rules the builder would not make
    explicit grammar_def(const std::vector<rule> & raw) : rules(raw) {
        for (const rule & r : rules) {
            ptrs.push_back(r.data());
        }
    }
    kestu_grammar init(size_t start = 0) const { return kestu_grammar_init(ptrs.data(), ptrs.size(), start); }
};

// a code point below 0x10000 in UTF-8
std::string utf8_of(char32_t c) {
    if (c < 0x80) {
        return std::string(1, (char) c);
    }
    if (c < 0x800) {
        return {(char) (0xC0 | (c >> 6)), (char) (0x80 | (c & 0x3F))};
    }
    return {(char) (0xE0 | (c >> 12)), (char) (0x80 | ((c >> 6) & 0x3F)), (char) (0x80 | (c & 0x3F))};
}

// a token's text as the grammar reads it: without its NUL bytes
std::string without_nul(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    return text;
}

// the texts of candidates a grammar state rejects (those with a text once
// their NUL bytes are left out)
std::set<std::string> rejected(const kestu_grammar & g, const std::vector<std::string> & texts) {
    std::vector<std::vector<uint32_t>>    decoded;
    std::vector<kestu_partial_utf8>       ends;
    for (const std::string & t : texts) {
        auto d = kestu_utf8_decode_partial(without_nul(t).c_str(), g.partial_utf8);
        decoded.push_back(d.first);
        ends.push_back(d.second);
    }
    std::vector<kestu_grammar_candidate> cands;
    for (size_t i = 0; i < texts.size(); i++) {
        if (!without_nul(texts[i]).empty()) {
            cands.push_back({(kestu_token) i, decoded[i].data(), ends[i]});
        }
    }
    std::set<std::string> out;
    for (const kestu_grammar_candidate & c : kestu_grammar_filter_candidates(g.rules, g.stacks, cands)) {
        out.insert(texts[c.id]);
        // a reject comes back as it entered, at its first code point
        EXPECT_EQ(c.code_points, decoded[c.id].data()) << texts[c.id];
    }
    // the same stacks given one by one, where they are few enough to list
    const kestu_grammar_stacks listed = kestu_grammar_stack_list(g.stacks, 4096);
    if (listed.size() < 4096) {
        std::set<std::string> one_by_one;
        for (const kestu_grammar_candidate & c : kestu_grammar_filter_candidates(g.rules, listed, cands)) {
            one_by_one.insert(texts[c.id]);
        }
        EXPECT_EQ(one_by_one, out);
    }
    return out;
}

// the stacks of a grammar state, one by one
kestu_grammar_stacks stacks_of(const kestu_grammar & g) {
    return kestu_grammar_stack_list(g.stacks);
}

// whether the grammar is complete on some path: the empty stack is one of its stacks
bool can_end(const kestu_grammar & g) {
    return !g.stacks->heads.empty() && g.stacks->heads[0] == 0;
}

// ---------------------------------------------------------------------------
// rules on candidate texts

struct filter_case {
    const char *                         name;
    std::vector<std::vector<item>>       rules;
    std::vector<std::string>             accepted;
    std::vector<std::string>             refused;
};

TEST(GrammarFilter, EachGrammarAcceptsExactlyThePrefixesOfItsLanguage) {
    const std::vector<filter_case> cases = {
        {"set then literal, or a literal",
         {{S(U"a-c"), L(U"x"), A, L(U"yz")}},
         {"", "a", "b", "cx", "y", "yz"},
         {"d", "axq", "z", "ay", "yzz", "ax "}},
        {"negated set, repeated",
         {{N(U"0-9"), R(0), A, N(U"0-9")}},
         {"abc", "a b", "?", "é"},
         {"a1", "7", "ab9c"}},
        {"a reference whose first alternative is empty",
         {{R(1), L(U"x")}, {A, L(U"y")}},
         {"x", "y", "yx"},
         {"xy", "z", "yy", "xx"}},
        {"two alternatives at the start",
         {{L(U"ab"), A, L(U"cd")}},
         {"a", "ab", "c", "cd"},
         {"ad", "ca", "abc", "b"}},
        {"ranges and single characters in one set",
         {{S(U"a-cx0-1")}},
         {"b", "x", "1", "a"},
         {"d", "y", "2", "ab"}},
        {"characters beyond one byte",
         {{L(U"é"), S(U"α-ω"), L(U"!")}},
         {"é", "éβ", "éω!"},
         {"e", "éa", "éβ?"}},
    };
    for (const filter_case & c : cases) {
        SCOPED_TRACE(c.name);
        const grammar_def def(c.rules);
        const kestu_grammar g = def.init();
        ASSERT_FALSE(g.stacks.empty());

        std::vector<std::string> all = c.accepted;
        all.insert(all.end(), c.refused.begin(), c.refused.end());
        const std::set<std::string> got = rejected(g, all);
        EXPECT_EQ(got, std::set<std::string>(c.refused.begin(), c.refused.end()));
    }
}

TEST(GrammarFilter, NoStacksRejectNothing) {
    const grammar_def def({{L(U"a")}});
    kestu_grammar     g = def.init();
    g.stacks          = {};
    EXPECT_TRUE(rejected(g, {"b", "a", "zz"}).empty());
}

TEST(GrammarFilter, ACopyOutlivesItsSource) {
    kestu_grammar copy;
    {
        const grammar_def def({{L(U"ab"), A, L(U"cd")}});
        kestu_grammar     g = def.init();
        copy                = g;
    }
    EXPECT_EQ(rejected(copy, {"a", "cd", "x"}), std::set<std::string>{"x"});
}

// ---------------------------------------------------------------------------
// partial UTF-8

struct decode_case {
    const char *          name;
    kestu_partial_utf8    start;
    std::string           text;
    std::vector<uint32_t> code_points; // with the closing 0
    kestu_partial_utf8    end;
};

TEST(GrammarUtf8, DecodesAcrossTokenBorders) {
    const std::vector<decode_case> cases = {
        {"ascii", {0, 0}, "ab", {'a', 'b', 0}, {'b', 0}},
        {"two bytes", {0, 0}, "\xC3\xA9", {0xE9, 0}, {0xE9, 0}},
        {"four bytes", {0, 0}, "\xF0\x9F\x98\x80", {0x1F600, 0}, {0x1F600, 0}},
        {"ends inside a character", {0, 0}, "a\xE2\x82", {'a', 0}, {0x82, 1}},
        {"completes a pending character", {0x3, 1}, "\xA9z", {0xE9, 'z', 0}, {'z', 0}},
        {"a pending character still pending", {0x2, 2}, "\x82", {0}, {0x82, 1}},
        {"empty text keeps the pending state", {0x3, 1}, "", {0}, {0x3, 1}},
        {"a continuation byte cannot lead", {0, 0}, "a\xA9", {0}, {0, -1}},
        {"a pending character needs continuation bytes", {0x3, 1}, "a", {0}, {0, -1}},
        // invalid from the first byte that no way of going on makes valid
        {"0 in two bytes", {0, 0}, "\xC0\x80x", {0}, {0, -1}},
        {"0 in three bytes", {0, 0}, "\xE0\x80\x80x", {0}, {0, -1}},
        {"0 in four bytes", {0, 0}, "\xF0\x80\x80\x80x", {0}, {0, -1}},
        {"A in two bytes", {0, 0}, "\xC1\x81", {0}, {0, -1}},
        {"an overlong form cut short", {0, 0}, "a\xE0\x80", {0}, {0, -1}},
        {"a surrogate", {0, 0}, "\xED\xA0\x80", {0}, {0, -1}},
        {"beyond U+10FFFF", {0, 0}, "\xF4\x90\x80\x80", {0}, {0, -1}},
        {"a lead beyond U+10FFFF", {0, 0}, "\xF5", {0}, {0, -1}},
        {"a lead followed by no continuation byte", {0, 0}, "\xC3" "A", {0}, {0, -1}},
        {"0 completed from a lead before", {0, 2}, "\x80\x80x", {0}, {0, -1}},
        {"the last and first of three bytes", {0, 0}, "\xEF\xBF\xBF\xE0\xA0\x80", {0xFFFF, 0x800, 0}, {0x800, 0}},
        {"U+10FFFF", {0, 0}, "\xF4\x8F\xBF\xBF", {0x10FFFF, 0}, {0x10FFFF, 0}},
    };
    for (const decode_case & c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = kestu_utf8_decode_partial(c.text.c_str(), c.start);
        EXPECT_EQ(d.first, c.code_points);
        EXPECT_EQ(d.second.n_remain, c.end.n_remain);
        EXPECT_EQ(d.second.value, c.end.value);
    }
}

struct partial_case {
    const char *      name;
    std::vector<item> rule;
    std::string       text; // ends inside a character
    bool              accepted;
};

TEST(GrammarUtf8, AnUnfinishedCharacterIsAcceptedWhereSomeCompletionFits) {
    const std::vector<partial_case> cases = {
        {"two-byte lead inside the range", {S(U"à-ÿ")}, "\xC3", true},
        {"two-byte lead against ascii", {S(U"a-z")}, "\xC3", false},
        {"two-byte lead against a negated ascii set", {N(U"a-z")}, "\xC3", true},
        {"two-byte lead against its own negated range", {N(U"\u00C0-\u00FF")}, "\xC3", false},
        {"single characters of the set", {S(U"xé")}, "\xC3", true},
        {"overlong form 0xC0", {N(U"a")}, "\xC0", false},
        {"overlong form 0xC1", {N(U"a")}, "\xC1", false},
        {"three-byte lead with zero bits starts at 0x800", {S(U"\u0900-\u097F")}, "\xE0", true},
        {"three-byte lead with zero bits excludes ascii", {S(U"a-z")}, "\xE0", false},
        {"four-byte lead", {S(U"\U0001F600")}, "\xF0\x9F", true},
        {"after complete characters", {L(U"a"), S(U"à-ÿ")}, "a\xC3", true},
    };
    for (const partial_case & c : cases) {
        SCOPED_TRACE(c.name);
        const grammar_def def({c.rule});
        const kestu_grammar g = def.init();
        EXPECT_EQ(rejected(g, {c.text}).empty(), c.accepted);
    }
}

TEST(GrammarUtf8, InvalidTextIsRejectedByEveryStack) {
    const grammar_def def({{N(U"a"), A, A, L(U"b")}}); // includes an empty alternative
    const kestu_grammar g = def.init();
    ASSERT_GE(stacks_of(g).size(), 3u);
    EXPECT_EQ(rejected(g, {"\xA9", "x\xBF"}).size(), 2u);
}

// A token that holds an encoding no UTF-8 text has (0 in two bytes, say) is
// judged whole, as any invalid byte is: what follows it passes no grammar.
TEST(GrammarUtf8, OverlongAndOtherInvalidEncodingsAreRejectedWholeAtEveryStep) {
    const std::vector<std::string> texts = {" ",        "5",        " 5",          "\xC0\x80",     "\xC0\x80 5",
                                            "\xE0\x80\x80", "5\xE0\x80\x80", "\xED\xA0\x80",  "\xF4\x90\x80\x80", "\xC1\xB5",
                                            "\xE0",     "\x80\x80"};
    test_vocab                     tv{texts, (int) texts.size(), 10};
    const grammar_def              def({{L(U" "), S(U"0-9")}});
    auto                           rejects = [&](const kestu_grammar & g) {
        std::set<std::string> out;
        for (const kestu_token id : kestu_grammar_rejected_tokens(tv.vocab(), g)) {
            out.insert(texts[id]);
        }
        EXPECT_EQ(out, rejected(g, texts)); // the vocabulary walk as the filter of candidates
        return out;
    };
    const std::set<std::string> invalid = {"\xC0\x80",  "\xC0\x80 5",     "\xE0\x80\x80", "5\xE0\x80\x80",
                                           "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC1\xB5",     "\x80\x80"};

    kestu_grammar         g = def.init();
    std::set<std::string> expected = invalid;
    expected.insert({"5", "\xE0"});
    EXPECT_EQ(rejects(g), expected);

    kestu_grammar_accept_token(tv.vocab(), g, tv.id(" "));
    expected = invalid;
    expected.insert({" ", " 5", "\xE0"});
    EXPECT_EQ(rejects(g), expected);
}

// ---------------------------------------------------------------------------
// acceptance of chosen tokens

const std::vector<std::string> k_texts = {" yes", " no", " y", "es", "o", " n", "x", "\xC3", "\xA9", "\xA9!", "!",
                                          " stop"};

TEST(GrammarAccept, TokensAdvanceTheStacksAndCarryPendingBytes) {
    test_vocab        tv{k_texts, 20, 10};
    const grammar_def def({{L(U"é!")}});
    kestu_grammar     g = def.init();

    kestu_grammar_accept_token(tv.vocab(), g, tv.id("\xC3"));
    EXPECT_EQ(g.partial_utf8.n_remain, 1);
    EXPECT_EQ(rejected(g, {"\xA9!", "\xA9", "x", "!"}), (std::set<std::string>{"x", "!"}));

    kestu_grammar_accept_token(tv.vocab(), g, tv.id("\xA9"));
    EXPECT_EQ(g.partial_utf8.n_remain, 0);
    EXPECT_EQ(rejected(g, {"!", "\xA9!", "x"}), (std::set<std::string>{"\xA9!", "x"}));

    // special tokens leave the state as it is
    const kestu_grammar before = g;
    for (kestu_token id : {tv.eot(), tv.vocab().token_sot, tv.beg() + 3}) {
        kestu_grammar_accept_token(tv.vocab(), g, id);
        EXPECT_EQ(stacks_of(g), stacks_of(before));
        EXPECT_EQ(g.partial_utf8.n_remain, before.partial_utf8.n_remain);
    }

    kestu_grammar_accept_token(tv.vocab(), g, tv.id("!"));
    ASSERT_EQ(stacks_of(g).size(), 1u);
    EXPECT_TRUE(stacks_of(g)[0].empty()); // complete
}

TEST(GrammarAccept, NulBytesAreLeftOutOfTokenTexts) {
    // a byte-level vocabulary has a token of the single byte 0: a text is
    // read without its NUL bytes, and one of NUL bytes only is no text, so
    // it is never penalised and changes nothing when taken
    const std::string        a_nul_b("a\0b", 3);
    const std::string        nul("\0", 1);
    const std::string        nul_nul("\0\0", 2);
    const std::vector<std::string> texts = {"ab", a_nul_b, nul, nul_nul, "x", "\xC3", "\xA9", "a"};
    test_vocab               tv{texts, (int) texts.size(), 10};
    const grammar_def        def({{L(U"ab\u00E9"), A, L(U"x")}});
    auto                     rejects = [&](const kestu_grammar & g) {
        std::set<std::string> out;
        for (const kestu_token id : kestu_grammar_rejected_tokens(tv.vocab(), g)) {
            out.insert(texts[id]);
        }
        return out;
    };

    kestu_grammar g = def.init();
    EXPECT_EQ(rejects(g), (std::set<std::string>{"\xC3", "\xA9"}));

    kestu_grammar plain = g;
    kestu_grammar_accept_token(tv.vocab(), plain, tv.id("ab"));
    kestu_grammar_accept_token(tv.vocab(), g, tv.id(a_nul_b));
    EXPECT_EQ(stacks_of(g), stacks_of(plain));

    const kestu_grammar before = g;
    kestu_grammar_accept_token(tv.vocab(), g, tv.id(nul));
    EXPECT_EQ(stacks_of(g), stacks_of(before));
    EXPECT_EQ(g.partial_utf8.n_remain, before.partial_utf8.n_remain);

    // between the bytes of a character
    kestu_grammar_accept_token(tv.vocab(), g, tv.id("\xC3"));
    ASSERT_EQ(g.partial_utf8.n_remain, 1);
    kestu_grammar_accept_token(tv.vocab(), g, tv.id(nul_nul));
    EXPECT_EQ(g.partial_utf8.n_remain, 1);
    EXPECT_EQ(g.partial_utf8.value, 0x3u);
    EXPECT_EQ(rejects(g), (std::set<std::string>{"ab", a_nul_b, "x", "\xC3", "a"}));
    kestu_grammar_accept_token(tv.vocab(), g, tv.id("\xA9"));
    EXPECT_TRUE(can_end(g));

    // with no stack left every text token is penalised, and still not these
    kestu_grammar_accept_token(tv.vocab(), g, tv.id("x"));
    ASSERT_TRUE(g.stacks.empty());
    EXPECT_EQ(rejects(g), (std::set<std::string>{"ab", a_nul_b, "x", "\xC3", "\xA9", "a"}));
}

TEST(GrammarAccept, ATokenNoStackTakesLeavesNoStack) {
    test_vocab        tv{k_texts, 20, 10};
    const grammar_def def({{L(U" yes")}});
    kestu_grammar     g = def.init();
    kestu_grammar_accept_token(tv.vocab(), g, tv.id(" no"));
    EXPECT_TRUE(g.stacks.empty());
}

TEST(GrammarAccept, AmbiguousRulesKeepTheirStacksFew) {
    // found by fuzzing: x ::= [a] y x | "" with y ::= "" | "" doubled the
    // stacks with every character, 2^40 of them after these 40
    test_vocab        tv{{"a", "aaaa", "b"}, 20, 10};
    const grammar_def def({{S(U"a"), R(1), R(0), A}, {A}});
    kestu_grammar     g = def.init();
    for (int i = 0; i < 40; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("a"));
    }
    // another [a], or the end
    EXPECT_EQ(stacks_of(g).size(), 2u);
    EXPECT_EQ(rejected(g, {"a", "aaaa", "b"}), std::set<std::string>{"b"});
}

TEST(GrammarAccept, AmbiguousNestingKeepsEveryStackInFewNodes) {
    // x ::= [a] x [b] | [a] x [c] | "": 2^n distinct stacks after n
    // characters, once cut to the first 1024 (so most closing texts were
    // lost); shared as a graph they are a few nodes per character, and every
    // closing text of the right length still ends the grammar
    test_vocab        tv{{"a", "b", "c", "z"}, 20, 10};
    const grammar_def def({{S(U"a"), R(0), S(U"b"), A, S(U"a"), R(0), S(U"c"), A}});
    kestu_grammar     g = def.init();
    log_capture       log;
    for (int i = 0; i < 30; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("a"));
    }
    EXPECT_EQ(log.lines.size(), 0u);
    EXPECT_LT(g.stacks->nodes.size(), 10u * 30);
    EXPECT_EQ(kestu_grammar_stack_list(g.stacks, 5000).size(), 5000u);
    EXPECT_EQ(rejected(g, {"a", "b", "c", "z"}), std::set<std::string>{"z"});

    std::mt19937 rng(7);
    for (int n = 0; n < 20; n++) {
        kestu_grammar closed = g;
        for (int i = 0; i < 30; i++) {
            ASSERT_FALSE(can_end(closed)) << "after " << i << " closing characters";
            kestu_grammar_accept_token(tv.vocab(), closed, tv.id(rng() % 2 ? "b" : "c"));
        }
        ASSERT_TRUE(can_end(closed));
        ASSERT_EQ(stacks_of(closed).size(), 1u);
        kestu_grammar_accept_token(tv.vocab(), closed, tv.id("b"));
        EXPECT_TRUE(closed.stacks.empty());
    }
}

TEST(GrammarFilter, ManyStacksDoNotCostEveryCandidateOfALargeVocabulary) {
    // the same 2^30 stacks against a vocabulary whose tokens start with
    // thousands of distinct characters, as a multilingual one does: matching
    // every stack against every first character spent the whole work limit
    // before any candidate was followed, and the fitting ones were rejected too
    const grammar_def def({{S(U"a"), R(0), S(U"b"), A, S(U"a"), R(0), S(U"c"), A}});
    kestu_grammar     g = def.init();
    test_vocab        tv{{"a"}, 20, 10};
    log_capture       log;
    for (int i = 0; i < 30; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("a"));
    }
    ASSERT_EQ(kestu_grammar_stack_list(g.stacks, 5000).size(), 5000u);

    std::vector<std::string> texts = {"a", "b", "c", "ab", "z"};
    std::set<std::string>    refused = {"z"};
    for (char32_t c = 0x4e00; c < 0x4e00 + 3000; c++) {
        const std::string t = utf8_of(c);
        texts.push_back(t);
        refused.insert(t);
    }
    EXPECT_EQ(rejected(g, texts), refused);
}

struct nesting_case {
    int                      opens; // "(" tokens accepted
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

TEST(GrammarAccept, NestingBeyondTheDepthLimitIsDropped) {
    // x ::= "(" x ")" | "a": each "(" leaves one more ")" on the stacks, and
    // stacks of more than 256 positions are dropped, by filtering and
    // acceptance alike
    test_vocab                      tv{{"(", "a", ")"}, 20, 10};
    const grammar_def               def({{L(U"("), R(0), L(U")"), A, L(U"a")}});
    const std::vector<nesting_case> cases = {
        {0, {"(", "a", "(a)", "((a"}, {")", "a)", "(()"}},
        {254, {"(", "(a", "a", "a)"}, {"((", ")"}},
        {255, {"a", "a)", "a))"}, {"(", ")"}},
    };
    for (const nesting_case & c : cases) {
        SCOPED_TRACE(c.opens);
        kestu_grammar g = def.init();
        log_capture   log;
        for (int i = 0; i < c.opens; i++) {
            kestu_grammar_accept_token(tv.vocab(), g, tv.id("("));
        }
        ASSERT_FALSE(g.stacks.empty());
        EXPECT_EQ(log.count("nested too deeply"), 0);
        std::vector<std::string> all = c.accepted;
        all.insert(all.end(), c.refused.begin(), c.refused.end());
        EXPECT_EQ(rejected(g, all), std::set<std::string>(c.refused.begin(), c.refused.end()));

        // what is opened can still be closed
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("a"));
        for (int i = 0; i < c.opens; i++) {
            kestu_grammar_accept_token(tv.vocab(), g, tv.id(")"));
        }
        ASSERT_EQ(stacks_of(g).size(), 1u);
        EXPECT_TRUE(stacks_of(g)[0].empty());
    }

    // one more "(" than the deepest case leaves nothing to go on with
    kestu_grammar g = def.init();
    log_capture   log;
    for (int i = 0; i < 256; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("("));
    }
    EXPECT_TRUE(g.stacks.empty());
    EXPECT_EQ(log.count("grammar nested too deeply: dropped its parse stacks beyond 256 positions"), 1);

    // decoding that reaches the bound says so, once however often its
    // decoders filter there
    kestu_grammar deepest = def.init();
    for (int i = 0; i < 255; i++) {
        kestu_grammar_accept_token(tv.vocab(), deepest, tv.id("("));
    }
    log_capture filtering;
    for (int step = 0; step < 3; step++) {
        const kestu_grammar copy = deepest; // as beam search's decoders filter
        std::set<kestu_token> rejects;
        for (const kestu_token id : kestu_grammar_rejected_tokens(tv.vocab(), copy)) {
            rejects.insert(id);
        }
        EXPECT_TRUE(rejects.count(tv.id("(")) && rejects.count(tv.id(")")) && !rejects.count(tv.id("a")));
    }
    EXPECT_EQ(filtering.count("grammar nested too deeply: the tokens that nest its parse stacks beyond 256 positions "
                              "are rejected"),
              1);
}

TEST(GrammarAccept, StacksNestedDeeplyThatShareAHeadWithAShallowOneAreKept) {
    // x ::= "(" x ")" | "(" x | "a": however many "(" came, one stack is
    // shallow (each "(" may open nothing to close), and it shares its heads
    // with the deep ones
    // (the stacks are 2^300 ways through the graph: they are not listed)
    test_vocab        tv{{"(", "a", ")"}, 20, 10};
    const grammar_def def({{L(U"("), R(0), L(U")"), A, L(U"("), R(0), A, L(U"a")}});
    kestu_grammar     g = def.init();
    log_capture       log;
    auto              refused = [&] {
        std::set<std::string> out;
        for (const kestu_token id : kestu_grammar_rejected_tokens(tv.vocab(), g)) {
            for (const char * t : {"(", "a", ")"}) {
                if (id == tv.id(t)) {
                    out.insert(t);
                }
            }
        }
        return out;
    };
    for (int i = 0; i < 300; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("("));
    }
    ASSERT_FALSE(g.stacks.empty());
    EXPECT_EQ(refused(), std::set<std::string>{")"});
    kestu_grammar_accept_token(tv.vocab(), g, tv.id("a"));
    EXPECT_EQ(refused(), (std::set<std::string>{"(", "a"}));
    for (int i = 0; i < 300; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id(")"));
    }
    ASSERT_FALSE(g.stacks.empty());
    EXPECT_EQ(refused(), (std::set<std::string>{"(", "a", ")"}));
    EXPECT_EQ(log.count("nested too deeply"), 0);
}

TEST(GrammarAccept, RulesThatReachNoCharacterAreFollowedOnce) {
    // x ::= [a] y1 x | "", y1 ::= y2 y2, ..., y12 ::= "" | "": 2^12 ways
    // through the y rules at every character, all of them ending where they
    // began
    std::vector<std::vector<item>> rules = {{S(U"a"), R(1), R(0), A}};
    for (uint32_t i = 1; i < 12; i++) {
        rules.push_back({R(i + 1), R(i + 1)});
    }
    rules.push_back({A});
    test_vocab        tv{{"a", "aaaa", "b"}, 20, 10};
    const grammar_def def(rules);
    kestu_grammar     g = def.init();
    for (int i = 0; i < 40; i++) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id("aaaa"));
    }
    EXPECT_EQ(stacks_of(g).size(), 2u);
    EXPECT_EQ(rejected(g, {"a", "aaaa", "b", "ab"}), (std::set<std::string>{"b", "ab"}));
}

TEST(GrammarAccept, AVeryLongTokenOfNestedBracketsIsAcceptedWhole) {
    // x ::= "(" x ")" x | "[" x "]" x | "": brackets nested up to 100 deep,
    // in an order that makes new stacks all the way through the token
    std::string text;
    std::string open;
    uint32_t    seed = 1;
    while (text.size() < 100000) {
        seed            = seed * 1664525u + 1013904223u;
        const bool close = open.size() >= 100 || (!open.empty() && (seed >> 16) % 2 == 0);
        if (close) {
            text += open.back() == '(' ? ')' : ']';
            open.pop_back();
        } else {
            open += (seed >> 20) % 2 == 0 ? '(' : '[';
            text += open.back();
        }
    }
    while (!open.empty()) {
        text += open.back() == '(' ? ')' : ']';
        open.pop_back();
    }
    test_vocab        tv{{text, ")", "("}, 20, 10};
    const grammar_def def({{L(U"("), R(0), L(U")"), R(0), A, L(U"["), R(0), L(U"]"), R(0), A}});
    kestu_grammar     g = def.init();
    kestu_grammar_accept_token(tv.vocab(), g, tv.id(text));
    // another pair, or the end
    EXPECT_EQ(stacks_of(g).size(), 3u);
    EXPECT_EQ(rejected(g, {"(", "[]", ")", "]"}), (std::set<std::string>{")", "]"}));
}

TEST(GrammarFilter, ALongTokenUnderAmbiguousRulesIsDecidedPromptly) {
    // the same rules from the start: filtering a token of 40 characters
    // follows 2^40 stacks unless its work is bounded; one that fails only at
    // its end is rejected, a short one that fits is taken
    const grammar_def def({{S(U"a"), R(0), S(U"b"), A, S(U"a"), R(0), S(U"c"), A}});
    const kestu_grammar g = def.init();
    const std::string   long_bad(40, 'a');
    EXPECT_EQ(rejected(g, {long_bad + "z", "aab", "aa", "z"}), (std::set<std::string>{long_bad + "z", "z"}));
}

TEST(GrammarFilter, ATokenTooCostlyToFollowIsRejectedAndLeavesNoStacks) {
    // x ::= y x "e" | "", y ::= z c0 | z c1 | ... | z c127, z ::= "a" | "a"
    // | ... (128 times): every y reaches z under 128 continuations, so each
    // pair "a" c expands 128 * 128 nodes, and the nesting makes them new
    // each time. A text of the language 200 pairs long costs more than the
    // work bound: one filtering rejects it, and acceptance gives up on it at
    // the same point; a short one is taken
    std::vector<item> y;
    std::vector<item> z;
    for (char32_t i = 0; i < 128; i++) {
        if (i > 0) {
            y.push_back(A);
            z.push_back(A);
        }
        y.push_back(R(2));
        y.push_back(L(std::u32string(1, 0x100 + i)));
        z.push_back(L(U"a"));
    }
    const std::string pair = "a" + utf8_of(0x100);
    std::string       long_text;
    for (int i = 0; i < 200; i++) {
        long_text += pair;
    }
    test_vocab          tv{{long_text, pair, "c"}, 20, 10};
    const grammar_def   def(std::vector<std::vector<item>>{{R(1), R(0), L(U"e"), A}, y, z});
    const kestu_grammar g = def.init();
    ASSERT_FALSE(g.stacks.empty());
    {
        log_capture log;
        EXPECT_EQ(rejected(g, {long_text, pair, "c"}), (std::set<std::string>{long_text, "c"}));
        EXPECT_EQ(log.count("grammar too costly to filter"), 1);
    }
    {
        // where every decoder begins, a filtering that leaves tokens
        // undecided refuses the grammar
        log_capture log;
        EXPECT_FALSE(kestu_grammar_can_begin(tv.vocab(), g, std::vector<bool>(tv.vocab().id_to_token.size(), true)));
        EXPECT_EQ(log.count("grammar beyond the library's bounds: its first filtering takes more than 2097152 steps"),
                  1);
    }

    kestu_grammar short_one = g;
    kestu_grammar_accept_token(tv.vocab(), short_one, tv.id(pair));
    EXPECT_FALSE(short_one.stacks.empty());

    kestu_grammar long_one = g;
    log_capture   log;
    kestu_grammar_accept_token(tv.vocab(), long_one, tv.id(long_text));
    EXPECT_TRUE(long_one.stacks.empty());
    EXPECT_EQ(log.count("grammar too costly to follow through this token"), 1);
}

TEST(GrammarFilter, AVeryLongTokenIsFilteredWithoutDeepRecursion) {
    // a model file may carry token texts of up to a megabyte; one level of
    // recursion per character overflowed the stack long before this length
    const grammar_def   def({{N(U"x"), R(0), A}});
    const kestu_grammar g = def.init();
    const std::string   long_text(1 << 18, 'a');
    EXPECT_EQ(rejected(g, {long_text, long_text + "x", "a"}), std::set<std::string>{long_text + "x"});
}

// ---------------------------------------------------------------------------
// filtering against each token checked alone

// The straightforward reading of the rules: each token alone, its code
// points through every stack, the stacks expanded by recursion.
namespace reference {

using stack  = kestu_grammar_stack;
using stacks = std::set<std::vector<std::pair<uint32_t, uint32_t>>>;

const kestu_grammar_element & at(const kestu_grammar_rules & rules, kestu_grammar_pos p) {
    return rules[p.rule][p.elem];
}

bool ends_sequence(const kestu_grammar_rules & rules, kestu_grammar_pos p) {
    return at(rules, p).type == KESTU_GRETYPE_END || at(rules, p).type == KESTU_GRETYPE_ALT;
}

// the members of the set at p as inclusive ranges, and the position after it
std::vector<std::pair<uint32_t, uint32_t>> members(const kestu_grammar_rules & rules, kestu_grammar_pos & p) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    do {
        const kestu_grammar_element & e     = at(rules, p);
        const bool                    range = rules[p.rule][p.elem + 1].type == KESTU_GRETYPE_CHAR_RNG_UPPER;
        out.push_back({e.value, range ? rules[p.rule][p.elem + 1].value : e.value});
        p.elem += range ? 2 : 1;
    } while (at(rules, p).type == KESTU_GRETYPE_CHAR_ALT);
    return out;
}

bool matches(const kestu_grammar_rules & rules, kestu_grammar_pos p, uint32_t c) {
    const bool positive = at(rules, p).type == KESTU_GRETYPE_CHAR;
    bool       in       = false;
    for (const auto & [lo, hi] : members(rules, p)) {
        in = in || (lo <= c && c <= hi);
    }
    return in == positive;
}

bool takes_partial(const kestu_grammar_rules & rules, kestu_grammar_pos p, kestu_partial_utf8 partial) {
    const int n = partial.n_remain;
    if (n < 0 || (n == 1 && partial.value < 2)) {
        return false;
    }
    uint32_t       low  = partial.value << (6 * n);
    const uint32_t high = low | ((1u << (6 * n)) - 1);
    if (low == 0) {
        low = n == 2 ? 0x800 : n == 3 ? 0x10000 : low;
    }
    const bool positive = at(rules, p).type == KESTU_GRETYPE_CHAR;
    bool       meets    = false;
    for (const auto & [lo, hi] : members(rules, p)) {
        meets = meets || (lo <= high && low <= hi);
    }
    return meets == positive;
}

void expand(const kestu_grammar_rules & rules, const stack & s, stacks & out) {
    if (s.empty() || at(rules, s.back()).type != KESTU_GRETYPE_RULE_REF) {
        std::vector<std::pair<uint32_t, uint32_t>> key;
        for (const kestu_grammar_pos & p : s) {
            key.push_back({p.rule, p.elem});
        }
        out.insert(key);
        return;
    }
    const kestu_grammar_pos ref = s.back();
    kestu_grammar_pos       alt{at(rules, ref).value, 0};
    while (true) {
        stack next(s.begin(), s.end() - 1);
        if (!ends_sequence(rules, {ref.rule, ref.elem + 1})) {
            next.push_back({ref.rule, ref.elem + 1});
        }
        if (!ends_sequence(rules, alt)) {
            next.push_back(alt);
        }
        expand(rules, next, out);
        while (!ends_sequence(rules, alt)) {
            alt.elem++;
        }
        if (at(rules, alt).type == KESTU_GRETYPE_END) {
            return;
        }
        alt.elem++;
    }
}

stack unkey(const std::vector<std::pair<uint32_t, uint32_t>> & key) {
    stack s;
    for (const auto & [r, e] : key) {
        s.push_back({r, e});
    }
    return s;
}

// whether the grammar state takes the text next
bool accepts(const kestu_grammar & g, const std::string & text) {
    const auto [code_points, end] = kestu_utf8_decode_partial(without_nul(text).c_str(), g.partial_utf8);
    stacks cur;
    for (const stack & s : kestu_grammar_stack_list(g.stacks)) {
        expand(g.rules, s, cur);
    }
    for (size_t i = 0; code_points[i] != 0; i++) {
        stacks next;
        for (const auto & key : cur) {
            stack s = unkey(key);
            if (s.empty() || !matches(g.rules, s.back(), code_points[i])) {
                continue;
            }
            kestu_grammar_pos after = s.back();
            members(g.rules, after);
            s.pop_back();
            if (!ends_sequence(g.rules, after)) {
                s.push_back(after);
            }
            expand(g.rules, s, next);
        }
        cur = std::move(next);
    }
    if (end.n_remain == 0) {
        return !cur.empty();
    }
    for (const auto & key : cur) {
        if (!key.empty() && takes_partial(g.rules, unkey(key).back(), end)) {
            return true;
        }
    }
    return false;
}

// Earley's recognizer from the start rule: whether a text is the
// beginning of one of the language's. Its work grows with the text, not
// with the ways of reading it, so it judges grammars whose stacks are too
// many to list. The text read so far is kept; a candidate is read on from
// it and forgotten.
struct earley {
    struct item {
        kestu_grammar_pos dot;
        uint32_t          origin;
    };
    const kestu_grammar_rules &    rules;
    std::vector<bool>              nullable;
    std::vector<std::vector<item>> sets;
    kestu_partial_utf8             pending{0, 0};

    earley(const kestu_grammar_rules & r, uint32_t start) : rules(r), nullable(r.size(), false) {
        for (bool grew = true; grew;) {
            grew = false;
            for (uint32_t k = 0; k < rules.size(); k++) {
                for (kestu_grammar_pos p : alternatives(k)) {
                    while (at(rules, p).type == KESTU_GRETYPE_RULE_REF && nullable[at(rules, p).value]) {
                        p.elem++;
                    }
                    if (!nullable[k] && ends_sequence(rules, p)) {
                        nullable[k] = grew = true;
                    }
                }
            }
        }
        sets.emplace_back();
        for (const kestu_grammar_pos p : alternatives(start)) {
            sets[0].push_back({p, 0});
        }
        close();
    }

    std::vector<kestu_grammar_pos> alternatives(uint32_t rule) const {
        std::vector<kestu_grammar_pos> out = {{rule, 0}};
        for (uint32_t e = 0; rules[rule][e].type != KESTU_GRETYPE_END; e++) {
            if (rules[rule][e].type == KESTU_GRETYPE_ALT) {
                out.push_back({rule, e + 1});
            }
        }
        return out;
    }

    // predictions and completions in the last set
    void close() {
        std::vector<item> &          set = sets.back();
        const uint32_t               k   = (uint32_t) sets.size() - 1;
        std::unordered_set<uint64_t> seen;
        auto add = [&](item it) {
            if (seen.insert((uint64_t) it.dot.rule << 48 | (uint64_t) it.dot.elem << 24 | it.origin).second) {
                set.push_back(it);
            }
        };
        const std::vector<item> scanned = std::move(set);
        set.clear();
        for (const item & it : scanned) {
            add(it);
        }
        for (size_t i = 0; i < set.size(); i++) {
            const item                    it = set[i];
            const kestu_grammar_element & e  = at(rules, it.dot);
            if (e.type == KESTU_GRETYPE_RULE_REF) {
                for (const kestu_grammar_pos p : alternatives(e.value)) {
                    add({p, k});
                }
                if (nullable[e.value]) {
                    add({{it.dot.rule, it.dot.elem + 1}, it.origin});
                }
            } else if (ends_sequence(rules, it.dot)) {
                const std::vector<item> & from = sets[it.origin];
                for (size_t j = 0; j < from.size(); j++) {
                    const item p = from[j];
                    if (at(rules, p.dot).type == KESTU_GRETYPE_RULE_REF && at(rules, p.dot).value == it.dot.rule) {
                        add({{p.dot.rule, p.dot.elem + 1}, p.origin});
                    }
                }
            }
        }
    }

    // reads a whole character; false once no reading goes on
    bool read(uint32_t c) {
        std::vector<item> next;
        for (const item & it : sets.back()) {
            const kestu_gretype t = at(rules, it.dot).type;
            if ((t == KESTU_GRETYPE_CHAR || t == KESTU_GRETYPE_CHAR_NOT) && matches(rules, it.dot, c)) {
                kestu_grammar_pos after = it.dot;
                members(rules, after);
                next.push_back({after, it.origin});
            }
        }
        sets.push_back(std::move(next));
        close();
        return !sets.back().empty();
    }

    // reads the text for good (it must fit)
    void take(const std::string & text) {
        const auto [points, end] = kestu_utf8_decode_partial(without_nul(text).c_str(), pending);
        for (size_t i = 0; points[i] != 0; i++) {
            read(points[i]);
        }
        pending = end;
    }

    // whether the text may come next
    bool fits(const std::string & text) {
        const size_t held        = sets.size();
        const auto [points, end] = kestu_utf8_decode_partial(without_nul(text).c_str(), pending);
        bool alive = end.n_remain >= 0;
        for (size_t i = 0; alive && points[i] != 0; i++) {
            alive = read(points[i]);
        }
        if (alive && end.n_remain > 0) {
            alive = false;
            for (const item & it : sets.back()) {
                const kestu_gretype t = at(rules, it.dot).type;
                alive = alive || ((t == KESTU_GRETYPE_CHAR || t == KESTU_GRETYPE_CHAR_NOT) &&
                                  takes_partial(rules, it.dot, end));
            }
        }
        sets.resize(held);
        return alive;
    }
};

} // namespace reference

// a code point in UTF-8, as the decoder reads it up to 21 bits (four bytes
// also beyond U+10FFFF)
std::string utf8_any(uint32_t c) {
    if (c < 0x10000) {
        return utf8_of(c);
    }
    return {(char) (0xF0 | (c >> 18)), (char) (0x80 | ((c >> 12) & 0x3F)), (char) (0x80 | ((c >> 6) & 0x3F)),
            (char) (0x80 | (c & 0x3F))};
}

// 50,256 texts as a byte-level vocabulary of English has them: the 256
// single bytes, then words of 2 to 12 letters with the letter odds of
// English, with a blank before them and without, and their beginnings and
// ends. Long words of letters are what ambiguous rules find costly: each
// letter may open and close their alternatives in many ways.
std::vector<std::string> byte_level_texts(uint32_t seed) {
    static const char   letters[] = "etaoinshrdlcumwfgypbvkjxqz";
    static const double odds[]    = {12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8,
                                     2.4,  2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1};
    std::mt19937                    rng(seed);
    std::discrete_distribution<int> letter(std::begin(odds), std::end(odds));
    std::set<std::string>           seen;
    std::vector<std::string>        texts;
    auto                            add = [&](const std::string & t) {
        if (texts.size() < 50256 && seen.insert(t).second) {
            texts.push_back(t);
        }
    };
    for (int b = 0; b < 256; b++) {
        add(std::string(1, (char) b));
    }
    while (texts.size() < 50256) {
        std::string w;
        for (size_t k = 2 + rng() % 11; k > 0; k--) {
            w += letters[letter(rng)];
        }
        add(" " + w);
        add(w);
        const size_t k = 1 + rng() % w.size();
        add(" " + w.substr(0, k));
        add(w.substr(w.size() - k));
    }
    return texts;
}

// Random grammars, each followed for several steps by tokens it takes;
// every step is judged against the recognizer, and with big_vocabulary
// also filters a vocabulary of a model's size.
void judge_random_grammars(bool big_vocabulary) {
    // code points at the edges of the UTF-8 lengths, of Unicode and beyond
    const std::vector<uint32_t> points = {'a',    'b',     ' ',     0x7F,     0x80,     0xE9,    0x7FF,
                                          0x800,  0x20AC,  0xFFFF,  0x10000,  0x1F600,  0x10FFFF, 0x110000,
                                          0x1FFFFF};
    std::mt19937 rng(20240613);
    auto         pick = [&](size_t n) { return (size_t) (rng() % n); };

    // texts of one to three characters, characters cut short, bytes that
    // cannot lead, an overlong 0, and a 0 byte inside
    std::vector<std::string> texts = {"\xC3", "\xE2\x82", "\xF0\x9F\x98", "\xF4\x8F", "\xA9", "\x82\xAC", "\x80\x80",
                                      "\xBF",  "a\xC3",    "a\x80",        "\xC0\x80", "a\xC0\x80", "\xC0\x80\xE2",
                                      "\xE0",  "\xC1",     std::string("a\0b", 3),     std::string("\0", 1)};
    for (uint32_t c : points) {
        texts.push_back(utf8_any(c));
    }
    while (texts.size() < 300) {
        std::string t;
        for (size_t n = 1 + pick(3); n > 0; n--) {
            t += utf8_any(points[pick(points.size())]);
        }
        const size_t cut = 1 + pick(2);
        if (pick(4) == 0 && t.size() > cut) {
            t.resize(t.size() - cut); // may end inside a character
        }
        texts.push_back(t);
    }
    test_vocab tv{texts, (int) texts.size(), 4};

    // sets of one to three members, each a character or a range, some
    // reaching U+10FFFF or beyond; negated sets; references; empty
    // alternatives; some rules of many alternatives, as a word list has
    auto random_rules = [&]() {
        const size_t      n_rules = 1 + pick(3);
        std::vector<rule> rules(n_rules);
        for (rule & r : rules) {
            for (size_t alt = pick(5) == 0 ? 10 + pick(6) : 1 + pick(3); alt > 0; alt--) {
                for (size_t n = pick(4); n > 0; n--) {
                    if (pick(4) == 0) {
                        r.push_back({KESTU_GRETYPE_RULE_REF, (uint32_t) pick(n_rules)});
                        continue;
                    }
                    const size_t n_members = 1 + pick(3);
                    for (size_t m = 0; m < n_members; m++) {
                        const kestu_gretype type = m > 0         ? KESTU_GRETYPE_CHAR_ALT
                                                   : pick(3) == 0 ? KESTU_GRETYPE_CHAR_NOT
                                                                  : KESTU_GRETYPE_CHAR;
                        r.push_back({type, points[pick(points.size())]});
                        if (pick(2) == 0) {
                            const uint32_t hi = pick(3) != 0   ? points[pick(points.size())]
                                                : pick(4) == 0 ? UINT32_MAX
                                                               : 0x10FFFF + (uint32_t) pick(3);
                            r.push_back({KESTU_GRETYPE_CHAR_RNG_UPPER, hi});
                        }
                    }
                }
                r.push_back({alt > 1 ? KESTU_GRETYPE_ALT : KESTU_GRETYPE_END, 0});
            }
        }
        return rules;
    };

    // and every step against a vocabulary of a model's size, where the
    // work of a filtering adds up: each must be decided within the bounds,
    // and a sample of it is checked against the recognizer
    const std::vector<std::string> big_texts = big_vocabulary ? byte_level_texts(5) : std::vector<std::string>();
    test_vocab                     big{big_texts, (int) big_texts.size(), 4};
    const std::vector<bool>        may_begin(big.vocab().id_to_token.size(), true);
    std::shared_ptr<const kestu_grammar_vocab> big_index; // made once, as a decoder's copies share it

    log_capture log; // refused grammars say why
    int         compared = 0;
    int         sampled  = 0;
    for (int n = 0; n < 300; n++) {
        const grammar_def def(random_rules());
        if (!kestu_grammar_validate(def.ptrs.data(), def.ptrs.size(), 0)) {
            continue;
        }
        kestu_grammar g = def.init();
        ASSERT_FALSE(g.stacks.empty()) << "grammar " << n;
        reference::earley read(g.rules, 0);
        bool              listed = true;
        // steps after several tokens, from pending bytes too
        for (int step = 0; step < 5 && !g.stacks.empty(); step++) {
            SCOPED_TRACE("grammar " + std::to_string(n) + ", step " + std::to_string(step));
            std::set<kestu_token>    expected;
            std::vector<kestu_token> fitting;
            for (kestu_token id = 0; id < tv.eot(); id++) {
                if (without_nul(texts[id]).empty()) {
                    continue; // no text, no candidate
                }
                if (read.fits(texts[id])) {
                    fitting.push_back(id);
                } else {
                    expected.insert(id);
                }
            }
            // the stacks listed, while they are few, agree with the recognizer
            listed = listed && kestu_grammar_stack_list(g.stacks, 64).size() < 64;
            if (listed) {
                for (kestu_token id = 0; id < tv.eot(); id++) {
                    if (!without_nul(texts[id]).empty()) {
                        ASSERT_EQ(reference::accepts(g, texts[id]), expected.count(id) == 0) << texts[id];
                    }
                }
            }
            const std::vector<kestu_token> got = kestu_grammar_rejected_tokens(tv.vocab(), g);
            ASSERT_EQ(std::set<kestu_token>(got.begin(), got.end()), expected);
            ASSERT_EQ(got.size(), expected.size());
            ASSERT_EQ(log.count("too costly"), 0);

            // and as a list of decoded candidates
            std::set<std::string> expected_texts;
            for (kestu_token id : expected) {
                expected_texts.insert(texts[id]);
            }
            ASSERT_EQ(rejected(g, texts), expected_texts);

            if (big_vocabulary) {
                // through a copy, as a decoder filters; at the start the begin
                // check filters first (no token may begin some of them: only a
                // refusal by the bounds fails here)
                kestu_grammar fresh = g;
                fresh.vocab_index   = big_index;
                if (step == 0) {
                    kestu_grammar_can_begin(big.vocab(), fresh, may_begin);
                }
                std::vector<kestu_token> big_rejected = kestu_grammar_rejected_tokens(big.vocab(), fresh);
                big_index                             = fresh.vocab_index;
                std::sort(big_rejected.begin(), big_rejected.end());
                ASSERT_EQ(log.count("too costly"), 0);
                ASSERT_EQ(log.count("beyond the library's bounds"), 0);
                for (kestu_token id = 0; id < big.eot(); id += 97) {
                    if (!without_nul(big_texts[id]).empty()) {
                        ASSERT_EQ(!std::binary_search(big_rejected.begin(), big_rejected.end(), id),
                                  read.fits(big_texts[id]))
                            << big_texts[id];
                        sampled++;
                    }
                }
            }
            compared++;
            if (fitting.empty()) {
                break;
            }
            // a fitting token, at times one that ends inside a character, and
            // at times any token, as a finite penalty lets one through
            kestu_token next = pick(6) == 0 ? (kestu_token) pick(texts.size()) : fitting[pick(fitting.size())];
            for (size_t tries = 0; tries < 8 && pick(2) == 0; tries++) {
                const kestu_token t = fitting[pick(fitting.size())];
                if (kestu_utf8_decode_partial(texts[t].c_str(), g.partial_utf8).second.n_remain > 0) {
                    next = t;
                    break;
                }
            }
            kestu_grammar_accept_token(tv.vocab(), g, next);
            ASSERT_EQ(log.count("too costly"), 0);
            if (!without_nul(texts[next]).empty() && std::find(fitting.begin(), fitting.end(), next) == fitting.end()) {
                break; // the grammar refused it: what follows is no text of its language
            }
            read.take(texts[next]);
        }
    }
    // enough of them are valid and go on for several steps
    EXPECT_GT(compared, 200);
    if (big_vocabulary) {
        EXPECT_GT(sampled, 100000);
    }
}

TEST(GrammarFilter, EveryTokenIsJudgedAsWhenCheckedAlone) {
    judge_random_grammars(false);
}

// (too slow for the sanitizers, which the test above and the others run
// through the same steps)
TEST(GrammarFilter, AVocabularyOfAModelsSizeIsFilteredExactlyWithinTheBounds) {
    judge_random_grammars(true);
}

// ---------------------------------------------------------------------------
// word lists

enum class list_form {
    BLANK_RULE, // root ::= " " w root | " " w
    FULL_STOP,  // root ::= w root | w "."
    PLAIN,      // root ::= w root | w
};

// n distinct words of 2 to 7 random letters
std::vector<std::string> random_words(size_t n, uint32_t seed) {
    std::mt19937          rng(seed);
    std::set<std::string> seen;
    std::vector<std::string> words;
    while (words.size() < n) {
        std::string w;
        for (size_t k = 2 + rng() % 6; k > 0; k--) {
            w += (char) ('a' + rng() % 26);
        }
        if (seen.insert(w).second) {
            words.push_back(w);
        }
    }
    return words;
}

// root and w ::= "word1" | "word2" | ... in one of the forms
grammar_def word_list(list_form form, const std::vector<std::string> & words) {
    std::vector<item> w;
    for (size_t i = 0; i < words.size(); i++) {
        if (i > 0) {
            w.push_back(A);
        }
        w.push_back(L(std::u32string(words[i].begin(), words[i].end())));
    }
    switch (form) {
        case list_form::BLANK_RULE:
            return grammar_def(std::vector<std::vector<item>>{{L(U" "), R(1), R(0), A, L(U" "), R(1)}, w});
        case list_form::FULL_STOP:
            return grammar_def(std::vector<std::vector<item>>{{R(1), R(0), A, R(1), L(U".")}, w});
        case list_form::PLAIN:
            break;
    }
    return grammar_def(std::vector<std::vector<item>>{{R(1), R(0), A, R(1)}, w});
}

// The texts such a list takes, read straight from its words: where a text
// may stand is a set of places, each the beginning of a unit read so far
// (" word" in the first form, "word" in the others), whether a unit has
// been read whole, and whether the full stop has come.
struct list_reference {
    struct place {
        std::string unit;
        bool        any_done = false;
        bool        stopped  = false;
        bool operator<(const place & o) const {
            return std::tie(unit, any_done, stopped) < std::tie(o.unit, o.any_done, o.stopped);
        }
    };

    list_form                       form;
    std::unordered_set<std::string> units;
    std::unordered_set<std::string> beginnings; // proper, not empty
    std::set<place>                 at = {place{}};

    list_reference(list_form f, const std::vector<std::string> & words) : form(f) {
        for (const std::string & w : words) {
            const std::string u = form == list_form::BLANK_RULE ? " " + w : w;
            units.insert(u);
            for (size_t k = 1; k < u.size(); k++) {
                beginnings.insert(u.substr(0, k));
            }
        }
    }

    std::set<place> after(const std::set<place> & from, const std::string & text) const {
        std::set<place> cur = from;
        for (const char c : text) {
            std::set<place> next;
            for (const place & p : cur) {
                if (p.stopped) {
                    continue;
                }
                if (form == list_form::FULL_STOP && c == '.' && p.unit.empty() && p.any_done) {
                    next.insert({"", true, true});
                }
                const std::string u = p.unit + c;
                if (beginnings.count(u)) {
                    next.insert({u, p.any_done, false});
                }
                if (units.count(u)) {
                    next.insert({"", true, false});
                }
            }
            cur = std::move(next);
        }
        return cur;
    }

    static bool ends(list_form form, const std::set<place> & s) {
        for (const place & p : s) {
            if (form == list_form::FULL_STOP ? p.stopped : p.unit.empty() && p.any_done) {
                return true;
            }
        }
        return false;
    }
};

// Tokens made from the words as a byte-pair vocabulary has them: words with
// and without a blank, their beginnings and ends, the end of one word with
// the beginning of another, near misses, and a few other texts.
std::vector<std::string> list_vocab(const std::vector<std::string> & words, uint32_t seed) {
    std::mt19937             rng(seed);
    std::set<std::string>    seen;
    std::vector<std::string> texts;
    auto                     add = [&](const std::string & t) {
        if (!t.empty() && seen.insert(t).second) {
            texts.push_back(t);
        }
    };
    for (const char * t : {" ", ".", "a", "e", "z", " a", "..", ". ", "\xC3\xA9", "\xC3", "x y"}) {
        add(t);
    }
    auto pick = [&]() -> const std::string & { return words[rng() % words.size()]; };
    for (int i = 0; i < 300; i++) {
        const std::string & w = pick();
        const std::string & v = pick();
        const size_t        k = 1 + rng() % w.size();
        add(w);
        add(" " + w);
        add(w.substr(0, k));
        add(" " + w.substr(0, k));
        add(w.substr(k - 1));
        add(w.substr(k - 1) + v.substr(0, 1 + rng() % v.size()));
        add(w.substr(k - 1) + " " + v.substr(0, 1 + rng() % v.size()));
        add(w + ".");
        add(w + v);
        std::string miss = w;
        miss[rng() % miss.size()] = (char) ('a' + rng() % 26);
        add(miss);
    }
    return texts;
}

struct list_case {
    const char * name;
    list_form    form;
    size_t       n_words;
};

TEST(GrammarWordList, LongListsKeepEveryWordAndEndAfterEachOne) {
    // A list of 1,000 words once kept 1,024 of its 2,000 stacks, so that
    // after most words the grammar could no longer end, and the other forms
    // were refused at their start. Now, step after step of a decoding, the
    // tokens rejected are exactly those the words themselves reject, the
    // grammar can end wherever they say so, and nothing is refused or dropped.
    const std::vector<list_case> cases = {
        {"' ' w root | ' ' w, 1,000 words", list_form::BLANK_RULE, 1000},
        {"' ' w root | ' ' w, 10,000 words", list_form::BLANK_RULE, 10000},
        {"w root | w '.', 1,000 words", list_form::FULL_STOP, 1000},
        {"w root | w '.', 10,000 words", list_form::FULL_STOP, 10000},
        {"w root | w, 1,000 words", list_form::PLAIN, 1000},
        {"w root | w, 10,000 words", list_form::PLAIN, 10000},
    };
    for (const list_case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> words = random_words(c.n_words, (uint32_t) c.n_words);
        const std::vector<std::string> texts = list_vocab(words, 17);
        test_vocab                     tv{texts, (int) texts.size(), 4};
        const grammar_def              def = word_list(c.form, words);
        list_reference                 ref(c.form, words);

        log_capture   log;
        kestu_grammar g = def.init();
        ASSERT_FALSE(g.stacks.empty());

        std::mt19937 rng(3);
        int          n_words_ended = 0;
        for (int step = 0; step < 50; step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            std::set<kestu_token>                   expected;
            std::vector<kestu_token>                fitting;
            std::vector<kestu_token>                ending; // fitting, and a word ends with it
            std::map<kestu_token, std::set<list_reference::place>> next;
            for (kestu_token id = 0; id < tv.eot(); id++) {
                const std::set<list_reference::place> a = ref.after(ref.at, texts[id]);
                if (a.empty()) {
                    expected.insert(id);
                    continue;
                }
                if (texts[id].find('.') != std::string::npos) {
                    continue; // the full stop is tried on a copy below
                }
                fitting.push_back(id);
                if (list_reference::ends(list_form::PLAIN, a)) {
                    ending.push_back(id);
                }
                next[id] = a;
            }
            const std::vector<kestu_token> got = kestu_grammar_rejected_tokens(tv.vocab(), g);
            ASSERT_EQ(std::set<kestu_token>(got.begin(), got.end()), expected);
            ASSERT_FALSE(fitting.empty());

            const std::vector<kestu_token> & from = !ending.empty() && rng() % 3 != 0 ? ending : fitting;
            const kestu_token                id   = from[rng() % from.size()];
            kestu_grammar_accept_token(tv.vocab(), g, id);
            ref.at = next[id];
            ASSERT_EQ(can_end(g), list_reference::ends(c.form, ref.at)) << "after '" << texts[id] << "'";
            if (!list_reference::ends(list_form::PLAIN, ref.at)) {
                continue;
            }
            n_words_ended++;
            if (c.form == list_form::FULL_STOP) {
                // ends once the full stop comes
                kestu_grammar stop = g;
                kestu_grammar_accept_token(tv.vocab(), stop, tv.id("."));
                ASSERT_TRUE(can_end(stop));
            }
        }
        EXPECT_GE(n_words_ended, 30);
        EXPECT_EQ(log.lines.size(), 0u) << log.lines.front();
    }
}

TEST(GrammarWordList, TextsReadInManyWaysAreFollowedInAllOfThem) {
    // words "a", "aa", ..., 24 times "a": after n letters a text may have
    // ended a word after any of them, so a state is made of many others,
    // past the number kept apart, and then they are merged
    std::vector<std::string> words;
    std::vector<std::string> texts = {"b", "ab"};
    for (size_t n = 1; n <= 24; n++) {
        words.push_back(std::string(n, 'a'));
    }
    for (size_t n = 1; n <= 40; n++) {
        texts.push_back(std::string(n, 'a'));
    }
    test_vocab        tv{texts, (int) texts.size(), 4};
    const grammar_def def = word_list(list_form::PLAIN, words);
    list_reference    ref(list_form::PLAIN, words);
    kestu_grammar     g = def.init();
    for (const size_t n : {1, 3, 7, 2, 11, 5, 13, 1, 17}) {
        std::set<kestu_token> expected;
        for (kestu_token id = 0; id < tv.eot(); id++) {
            if (ref.after(ref.at, texts[id]).empty()) {
                expected.insert(id);
            }
        }
        const std::vector<kestu_token> got = kestu_grammar_rejected_tokens(tv.vocab(), g);
        ASSERT_EQ(std::set<kestu_token>(got.begin(), got.end()), expected);
        kestu_grammar_accept_token(tv.vocab(), g, tv.id(std::string(n, 'a')));
        ref.at = ref.after(ref.at, std::string(n, 'a'));
        ASSERT_EQ(can_end(g), list_reference::ends(list_form::PLAIN, ref.at));
    }
}

// ---------------------------------------------------------------------------
// copies of a grammar state

// the walks of the vocabulary made for the grammar states seen, each walk
// counted once, and held so that none goes before it is counted
struct walk_count {
    std::set<std::shared_ptr<kestu_grammar_walk>> walks;

    void see(const kestu_grammar & g) {
        if (g.memo.walk != nullptr) {
            walks.insert(g.memo.walk);
        }
    }
    size_t filterings() const {
        size_t n = 0;
        for (const auto & w : walks) {
            n += w->filterings;
        }
        return n;
    }
};

std::vector<kestu_token> sorted_rejects(const kestu_vocab & vocab, const kestu_grammar & g) {
    std::vector<kestu_token> r = kestu_grammar_rejected_tokens(vocab, g);
    std::sort(r.begin(), r.end());
    return r;
}

// the same state made anew, with nothing worked out yet
kestu_grammar anew(const kestu_grammar & g) {
    kestu_grammar a;
    a.rules        = g.rules;
    a.stacks       = g.stacks;
    a.partial_utf8 = g.partial_utf8;
    return a;
}

struct copies_case {
    std::vector<std::string> words = random_words(1000, 5);
    std::vector<std::string> texts = list_vocab(words, 17);
    test_vocab               tv{texts, (int) texts.size(), 4};
    grammar_def              def = word_list(list_form::PLAIN, words);

    // the text tokens g lets through, by id
    std::vector<kestu_token> allowed(const kestu_grammar & g) const {
        const std::vector<kestu_token> rejects = sorted_rejects(tv.vocab(), g);
        std::vector<kestu_token>       out;
        for (kestu_token id = 0; id < tv.eot(); id++) {
            if (!std::binary_search(rejects.begin(), rejects.end(), id)) {
                out.push_back(id);
            }
        }
        return out;
    }
};

TEST(GrammarCopies, ACopyGoesOnFromWhatItsSourceWorkedOut) {
    // Beam search copies every decoder's grammar state into its proposals at
    // every step and hands them back, so that its decoders go on from one
    // another's states: two decoders given copies of one proposal walk the
    // vocabulary once between them, and never for a state that either came
    // to before. The tokens rejected are those of the state made anew.
    const copies_case   c;
    const kestu_vocab & vocab = c.tv.vocab();
    walk_count          count;
    kestu_grammar       a = c.def.init();
    sorted_rejects(vocab, a);
    count.see(a);
    EXPECT_EQ(count.filterings(), 1u);
    kestu_grammar b = a;
    sorted_rejects(vocab, b);
    count.see(b);
    EXPECT_EQ(count.filterings(), 1u);
    // nor are its rules and stacks copied, whatever their size
    EXPECT_EQ(&b.rules.get(), &a.rules.get());
    EXPECT_EQ(&b.stacks.get(), &a.stacks.get());

    std::mt19937 rng(3);
    for (int step = 0; step < 20; step++) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::vector<kestu_token> fit = c.allowed(a);
        ASSERT_FALSE(fit.empty());
        kestu_grammar proposal = step % 2 == 0 ? a : b;
        kestu_grammar_accept_token(vocab, proposal, fit[rng() % fit.size()]);
        a = proposal;
        b = proposal;

        const size_t                   before = count.filterings();
        const std::vector<kestu_token> got    = sorted_rejects(vocab, a);
        count.see(a);
        EXPECT_LE(count.filterings(), before + 1);
        EXPECT_EQ(sorted_rejects(vocab, b), got);
        count.see(b);
        const size_t after = count.filterings();
        EXPECT_LE(after, before + 1);
        EXPECT_EQ(sorted_rejects(vocab, anew(a)), got);

        // a copy that goes its own way rejects what its state rejects
        kestu_grammar                  other     = a;
        const std::vector<kestu_token> other_fit = c.allowed(other);
        kestu_grammar_accept_token(vocab, other, other_fit[rng() % other_fit.size()]);
        EXPECT_EQ(sorted_rejects(vocab, other), sorted_rejects(vocab, anew(other)));
        count.see(other);
        // and back where the others are, it walks nothing
        other = a;
        sorted_rejects(vocab, other);
        count.see(other);
        EXPECT_LE(count.filterings(), after + 1);
    }

    // what the walk holds outlives the state it was made for
    const std::vector<kestu_token> kept  = sorted_rejects(vocab, b);
    const size_t                   total = count.filterings();
    a                                     = kestu_grammar{};
    EXPECT_EQ(sorted_rejects(vocab, b), kept);
    count.see(b);
    EXPECT_EQ(count.filterings(), total);
}

TEST(GrammarCopies, ACopyGivenOtherStacksOrLeftBehindFindsItsStateAgain) {
    // Brackets of two kinds, nested, each opening followed by a rule of 200
    // alike alternatives: every way of nesting them is a state of its own,
    // and a costly one, so a walk that follows them keeps growing until its
    // states are made anew. A copy left behind at a state made before, and a
    // copy given the stacks of a state from elsewhere, find their states
    // among those made for others, and reject what the state made anew
    // rejects.
    std::vector<item> a;
    for (int i = 0; i < 200; i++) {
        if (i > 0) {
            a.push_back(A);
        }
        a.push_back(L(U"a"));
    }
    const grammar_def def(std::vector<std::vector<item>>{
        {L(U"("), R(1), R(0), L(U")"), R(0), A, L(U"["), R(1), R(0), L(U"]"), R(0), A}, a});
    const std::vector<std::string> texts = {"(a", ")", "[a", "]", "(a(a", "[a(a", ")]", "])", "(a)", "x"};
    test_vocab                     tv{texts, (int) texts.size(), 4};
    const kestu_vocab &            vocab = tv.vocab();
    const std::vector<kestu_token> open  = {tv.id("(a"), tv.id("[a"), tv.id("(a(a"), tv.id("[a(a")};

    kestu_grammar ahead = def.init();
    sorted_rejects(vocab, ahead);
    kestu_grammar behind = ahead;
    // a state of a grammar record of its own, three openings deep
    kestu_grammar elsewhere = def.init();
    for (const std::string t : {"[a", "(a", "[a"}) {
        kestu_grammar_accept_token(vocab, elsewhere, tv.id(t));
    }

    std::mt19937 rng(5);
    int          depth = 0;
    for (int step = 0; step < 50000 && ahead.memo.walk->round < 2; step++) {
        // openings while shallow, closings while deep, as the filter allows
        const std::vector<kestu_token> rejects = sorted_rejects(vocab, ahead);
        std::vector<kestu_token>       fit;
        for (kestu_token id = 0; id < tv.eot(); id++) {
            const bool opens = std::find(open.begin(), open.end(), id) != open.end();
            if (!std::binary_search(rejects.begin(), rejects.end(), id) && opens == (depth < 24 || rng() % 4 == 0)) {
                fit.push_back(id);
            }
        }
        if (fit.empty()) {
            for (kestu_token id = 0; id < tv.eot(); id++) {
                if (!std::binary_search(rejects.begin(), rejects.end(), id)) {
                    fit.push_back(id);
                }
            }
        }
        ASSERT_FALSE(fit.empty()) << "step " << step;
        const std::string & text = texts[fit[rng() % fit.size()]];
        for (const char ch : text) {
            depth += ch == '(' || ch == '[' ? 1 : ch == 'a' ? 0 : -1;
        }
        kestu_grammar_accept_token(vocab, ahead, tv.id(text));
        if (step % 400 == 0) {
            EXPECT_EQ(sorted_rejects(vocab, ahead), sorted_rejects(vocab, anew(ahead))) << "step " << step;
        }
    }
    // the states were made anew while the copy stood still
    ASSERT_GE(ahead.memo.walk->round, 2u);
    EXPECT_EQ(sorted_rejects(vocab, behind), sorted_rejects(vocab, anew(behind)));

    kestu_grammar given = ahead;
    given.stacks        = elsewhere.stacks;
    given.partial_utf8  = elsewhere.partial_utf8;
    for (const std::string t : {"]", ")", "(a"}) {
        EXPECT_EQ(sorted_rejects(vocab, given), sorted_rejects(vocab, anew(given))) << "before '" << t << "'";
        kestu_grammar_accept_token(vocab, given, tv.id(t));
    }
    EXPECT_EQ(given.memo.walk, ahead.memo.walk);
}

TEST(GrammarCopies, CopiesFilterAndAcceptOnThreadsAtOnceAsEachDoesAlone) {
    // Decoders filter and accept on threads of their own, and their states
    // are copies of one another's: eight copies of one state, each going its
    // own way, give on threads at once the tokens that a state with nothing
    // shared gives for the same way.
    const copies_case   c;
    const kestu_vocab & vocab   = c.tv.vocab();
    const int           n_copies = 8;
    const int           n_steps  = 12;

    // each copy's way, from a state of its own
    std::vector<std::vector<kestu_token>>              way(n_copies);
    std::vector<std::vector<std::vector<kestu_token>>> expected(n_copies);
    for (int k = 0; k < n_copies; k++) {
        std::mt19937  rng(100 + k);
        kestu_grammar alone = c.def.init();
        for (int step = 0; step < n_steps; step++) {
            expected[k].push_back(sorted_rejects(vocab, alone));
            const std::vector<kestu_token> fit = c.allowed(alone);
            ASSERT_FALSE(fit.empty());
            way[k].push_back(fit[rng() % fit.size()]);
            kestu_grammar_accept_token(vocab, alone, way[k].back());
        }
    }

    kestu_grammar g = c.def.init();
    sorted_rejects(vocab, g); // the start worked out, as the driver's check does
    std::vector<kestu_grammar>                         copies(n_copies, g);
    std::vector<std::vector<std::vector<kestu_token>>> got(n_copies);
    std::vector<std::thread>                           threads;
    for (int k = 0; k < n_copies; k++) {
        threads.emplace_back([&, k] {
            for (int step = 0; step < n_steps; step++) {
                got[k].push_back(sorted_rejects(vocab, copies[k]));
                // a copy of a copy, as a proposal of beam search
                kestu_grammar next = copies[k];
                kestu_grammar_accept_token(vocab, next, way[k][step]);
                copies[k] = next;
            }
        });
    }
    for (std::thread & t : threads) {
        t.join();
    }
    for (int k = 0; k < n_copies; k++) {
        for (int step = 0; step < n_steps; step++) {
            EXPECT_EQ(got[k][step], expected[k][step]) << "copy " << k << ", step " << step;
        }
    }
}

// ---------------------------------------------------------------------------
// the penalty in logits processing

class GrammarLogits : public ::testing::Test {
protected:
    test_vocab                   tv{k_texts, 20, 10};
    std::unique_ptr<kestu_state> st = std::make_unique<kestu_state>();
    kestu_full_params            p  = kestu_full_default_params(KESTU_SAMPLING_GREEDY);
    grammar_def                  def{std::vector<std::vector<item>>{{R(1), R(0), A, R(1)}, {L(U" yes"), A, L(U" no")}}};

    void SetUp() override {
        p.grammar_rule_list      = def.ptrs.data();
        p.grammar_rule_count     = def.ptrs.size();
        p.grammar_start_rule     = 0;
        p.grammar_reject_penalty = 100.0f;
        p.suppress_leading_blank = false;
        p.no_timestamps          = true;
    }

    kestu_decoder & decoder_with(const kestu_grammar & g) {
        st->logits.assign(tv.n_vocab(), 0.0f);
        kestu_decoder & d = st->decoders[0];
        test_reset_decoder(d);
        d.sequence.tokens = test_tokens({tv.id(" y")});
        d.i_batch         = 0;
        d.grammar         = g;
        return d;
    }
};

TEST_F(GrammarLogits, RejectedTextTokensLoseThePenaltyAndNothingElseChanges) {
    kestu_decoder & d = decoder_with(def.init());
    kestu_filter_logits(*tv.ctx, *st, d, p, 0.0f, nullptr);

    for (int id = 0; id < tv.eot(); id++) {
        const std::string & text = tv.vocab().id_to_token.at(id);
        const bool          ok   = text == " yes" || text == " no" || text == " y" || text == " n";
        EXPECT_EQ(d.logits[id], ok ? 0.0f : -100.0f) << text;
    }
    EXPECT_EQ(d.logits[tv.eot()], 0.0f);
    // log-probabilities follow the lowered logits
    EXPECT_NEAR(d.logprobs[tv.id(" yes")] - d.logprobs[tv.id("x")], 100.0f, 1e-3f);
}

TEST_F(GrammarLogits, AfterACompleteTextOnlyTheEndOfTextKeepsItsLogit) {
    kestu_grammar g = def.init();
    for (const char * t : {" y", "es"}) {
        kestu_grammar_accept_token(tv.vocab(), g, tv.id(t));
    }
    // " yes" may end the text or go on with another word
    kestu_decoder & d = decoder_with(g);
    kestu_filter_logits(*tv.ctx, *st, d, p, 0.0f, nullptr);
    EXPECT_EQ(d.logits[tv.id(" no")], 0.0f);
    EXPECT_EQ(d.logits[tv.id("x")], -100.0f);

    // a grammar that allows nothing more penalises every text token
    const grammar_def one({{L(U" yes")}});
    kestu_grammar     done = one.init();
    kestu_grammar_accept_token(tv.vocab(), done, tv.id(" yes"));
    p.grammar_rule_list  = one.ptrs.data();
    p.grammar_rule_count = one.ptrs.size();
    kestu_decoder & e    = decoder_with(done);
    kestu_filter_logits(*tv.ctx, *st, e, p, 0.0f, nullptr);
    for (int id = 0; id < tv.eot(); id++) {
        EXPECT_EQ(e.logits[id], -100.0f) << tv.vocab().id_to_token.at(id);
    }
    EXPECT_EQ(e.logits[tv.eot()], 0.0f);
    int best = 0;
    for (int id = 1; id < tv.n_vocab(); id++) {
        best = e.probs[id] > e.probs[best] ? id : best;
    }
    EXPECT_EQ(best, tv.eot());
}

TEST_F(GrammarLogits, AGrammarThatLostEveryStackPenalisesEveryTextToken) {
    // a token the grammar rejected was taken all the same (the penalty is
    // finite): the text has left the grammar, and only its end is free
    kestu_grammar g = def.init();
    kestu_grammar_accept_token(tv.vocab(), g, tv.id("x"));
    ASSERT_TRUE(g.stacks.empty());
    kestu_decoder & d = decoder_with(g);
    kestu_filter_logits(*tv.ctx, *st, d, p, 0.0f, nullptr);
    for (int id = 0; id < tv.eot(); id++) {
        EXPECT_EQ(d.logits[id], -100.0f) << tv.vocab().id_to_token.at(id);
    }
    EXPECT_EQ(d.logits[tv.eot()], 0.0f);
}

// ---------------------------------------------------------------------------
// broken grammars

struct invalid_case {
    const char *      name;
    std::vector<rule> rules;
    size_t            start;
};

kestu_grammar_element el(kestu_gretype t, uint32_t v = 0) {
    return {t, v};
}

TEST(GrammarValidate, BrokenGrammarsAreRefusedAndGoodOnesPass) {
    const kestu_grammar_element END = el(KESTU_GRETYPE_END);
    const kestu_grammar_element ALT = el(KESTU_GRETYPE_ALT);
    auto                        ch  = [](uint32_t c) { return el(KESTU_GRETYPE_CHAR, c); };
    auto                        ref = [](uint32_t r) { return el(KESTU_GRETYPE_RULE_REF, r); };

    const std::vector<invalid_case> bad = {
        {"a reference to a missing rule", {{ch('a'), ref(2), END}, {ch('b'), END}}, 0},
        {"the start rule is missing", {{ch('a'), END}}, 1},
        {"direct left recursion", {{ref(0), ch('a'), ALT, ch('b'), END}}, 0},
        {"left recursion through an empty rule",
         {{ref(1), ref(0), ch('x'), ALT, ch('y'), END}, {ALT, ch('z'), END}},
         0},
        {"a cycle of rules that never consume", {{ref(1), END}, {ref(0), ALT, END}}, 0},
        {"a cycle away from the start rule",
         {{ch('a'), END}, {ref(2), END}, {ref(1), ch('b'), ALT, ch('c'), END}}, 0},
        {"a range with no start", {{el(KESTU_GRETYPE_CHAR_RNG_UPPER, 'z'), END}}, 0},
        {"a range after a range", {{ch('a'), el(KESTU_GRETYPE_CHAR_RNG_UPPER, 'c'),
                                    el(KESTU_GRETYPE_CHAR_RNG_UPPER, 'd'), END}},
         0},
        {"a set member after a reference", {{ref(1), el(KESTU_GRETYPE_CHAR_ALT, 'x'), END}, {ch('a'), END}}, 0},
        {"a set member opening an alternative", {{ch('a'), ALT, el(KESTU_GRETYPE_CHAR_ALT, 'x'), END}}, 0},
        {"an unknown element type", {{el((kestu_gretype) 9, 'x'), END}}, 0},
        // alternatives that can never complete are dropped first: what is left still recurses
        {"left recursion beside a dead one", {{ref(0), ch('a'), ALT, ref(0), ch(0x110000), ALT, ch('b'), END}}, 0},
        {"left recursion in a start rule that never completes", {{ref(0), ch('a'), END}}, 0},
        {"left recursion in a rule a start rule that never completes reaches",
         {{ch('a'), ref(1), END}, {ref(1), ch('x'), END}}, 0},
        {"left recursion in a rule beside a dead alternative that reaches it",
         {{ref(1), ALT, ref(1), ch(0x110000), END}, {ref(1), ch('x'), ALT, ch('y'), END}}, 0},
    };
    for (const invalid_case & c : bad) {
        SCOPED_TRACE(c.name);
        const grammar_def def(c.rules);
        log_capture       log;
        EXPECT_FALSE(kestu_grammar_validate(def.ptrs.data(), def.ptrs.size(), c.start));
        EXPECT_EQ(log.count("invalid grammar"), 1);
        // the driver never gets here with it; on its own it steers nothing
        const kestu_grammar g = kestu_grammar_init(def.ptrs.data(), def.ptrs.size(), c.start);
        EXPECT_TRUE(g.rules.empty() && g.stacks.empty());
    }

    const std::vector<invalid_case> good = {
        {"right recursion", {{ch('a'), ref(0), ALT, END}}, 0},
        {"recursion after a character", {{ch('('), ref(0), ch(')'), ALT, END}}, 0},
        {"an empty rule", {{END}}, 0},
        {"references to later and earlier rules", {{ref(1), ref(2), END}, {ALT, ch('b'), END}, {ref(1), ch('c'), END}}, 0},
        // left recursion only through alternatives that can never complete, which are dropped
        {"left recursion through a character beyond Unicode", {{ref(0), ch(0x110000), ALT, ch('b'), END}}, 0},
        {"left recursion through a rule that never completes",
         {{ref(0), ref(1), ALT, ch('b'), END}, {ch('t'), ref(1), END}}, 0},
        {"a left-recursive rule only a dead alternative reaches", {{ref(1), ALT, ch('b'), END}, {ref(1), ch('x'), END}},
         0},
        {"left recursion past an empty rule through a character beyond Unicode",
         {{ref(1), ref(0), ch(0x110000), ALT, ch('b'), END}, {ALT, ch('z'), END}}, 0},
        {"a rule recursing past an empty rule, only a dead alternative reaches",
         {{ref(1), ref(2), ALT, ch('b'), END}, {ALT, ch('z'), END}, {ref(1), ref(2), ch('x'), END}}, 0},
        // rules that never complete have no alternative left, reached or not
        {"a cycle that never completes away from the start rule",
         {{ch('a'), END}, {ref(2), END}, {ref(1), ch('b'), END}}, 0},
    };
    for (const invalid_case & c : good) {
        SCOPED_TRACE(c.name);
        const grammar_def def(c.rules);
        EXPECT_TRUE(kestu_grammar_validate(def.ptrs.data(), def.ptrs.size(), c.start));
        EXPECT_FALSE(def.init(c.start).rules.empty());
    }

    EXPECT_FALSE(kestu_grammar_validate(nullptr, 1, 0));
    const kestu_grammar_element * missing[] = {nullptr};
    EXPECT_FALSE(kestu_grammar_validate(missing, 1, 0));
}

struct language_case {
    const char *      name;
    std::vector<rule> rules;
    bool              derives; // some text is a sentence of the grammar
};

TEST(GrammarLanguage, GrammarsThatMatchNoTextAreFoundAndOthersPass) {
    const kestu_grammar_element END = el(KESTU_GRETYPE_END);
    const kestu_grammar_element ALT = el(KESTU_GRETYPE_ALT);
    auto                        ch  = [](uint32_t c) { return el(KESTU_GRETYPE_CHAR, c); };
    auto                        non = [](uint32_t c) { return el(KESTU_GRETYPE_CHAR_NOT, c); };
    auto                        up  = [](uint32_t c) { return el(KESTU_GRETYPE_CHAR_RNG_UPPER, c); };
    auto                        alt = [](uint32_t c) { return el(KESTU_GRETYPE_CHAR_ALT, c); };
    auto                        ref = [](uint32_t r) { return el(KESTU_GRETYPE_RULE_REF, r); };

    // a ring of n rules, each a character and a reference to the next: no end
    std::vector<rule> ring;
    for (uint32_t i = 0; i < 100000; i++) {
        ring.push_back({ch('x'), ref((i + 1) % 100000), END});
    }
    std::vector<rule> ring_with_exit = ring;
    ring_with_exit.back() = {ch('x'), ref(0), ALT, ch('y'), END};

    const std::vector<language_case> cases = {
        {"a blank, then an empty range", {{ch(' '), ch('x'), up('w'), END}}, false},
        {"an empty range alone", {{ch('x'), up('w'), END}}, false},
        {"a rule that never completes", {{ref(1), END}, {ch('x'), ref(1), END}}, false},
        {"two rules that only lead to each other", {{ch('x'), ref(1), END}, {ch('y'), ref(0), END}}, false},
        {"a never-ending rule after a good one", {{ref(1), ref(2), END}, {ch('a'), END}, {ch('b'), ref(2), END}},
         false},
        {"an empty set in every alternative",
         {{ch(' '), ch('x'), up('w'), ALT, ch(' '), ch('z'), up('a'), alt('q'), up('p'), END}}, false},
        {"the character 0", {{ch(0), END}}, false},
        {"a character no text can give", {{ch(0x400000), END}}, false},
        {"a negated set of every character", {{non(1), up(0x3FFFFF), END}}, false},
        {"a negated set of every character of Unicode", {{non(0), up(0x10FFFF), END}}, false},
        // a malformed lead byte reads as more, but no text says such a character
        {"a character beyond Unicode", {{ch(0x110000), END}}, false},
        {"a negated set that leaves only what lies beyond Unicode", {{non(1), up(0x10FFFF), END}}, false},
        {"a negated set of every character in pieces", {{non(0), up('a'), alt('b'), up(0x7FFFFFFF), END}}, false},
        {"a ring of 100000 rules", ring, false},
        // fine ones
        {"one good alternative among empty ones", {{ch(' '), ch('x'), up('w'), ALT, ch(' '), ch('b'), END}}, true},
        {"a set with an empty range and a character", {{ch('x'), up('w'), alt('q'), END}}, true},
        {"a rule that may stop", {{ref(1), END}, {ALT, ch('x'), ref(1), END}}, true},
        {"the empty text", {{END}}, true},
        {"a negated set that leaves one character", {{non(1), up('a'), alt('c'), up(0x3FFFFF), END}}, true},
        {"a negated set that leaves the last character", {{non(1), up(0x10FFFE), END}}, true},
        {"the last character of Unicode", {{ch(0x10FFFF), END}}, true},
        {"a ring of 100000 rules with a way out", ring_with_exit, true},
        {"a word, repeated", {{ref(1), ref(0), ALT, ref(1), END}, {ch(' '), ch('y'), END}}, true},
    };
    for (const language_case & c : cases) {
        SCOPED_TRACE(c.name);
        const grammar_def   def(c.rules);
        const kestu_grammar g = def.init();
        ASSERT_FALSE(g.rules.empty());
        log_capture log;
        EXPECT_EQ(kestu_grammar_derives_text(g, 0), c.derives);
        EXPECT_EQ(log.count("the grammar matches no text"), c.derives ? 0 : 1);
    }
}

// [^\x00-\U0010FFFF]: no character of a text
const item NOTHING = {item::NOT_SET, std::u32string(U"\0-\U0010FFFF", 3)};
// [U+110000]: a character beyond Unicode, which no text says
const item BEYOND = {item::SET, std::u32string(1, (char32_t) 0x110000)};

struct drop_case {
    const char *                   name;
    std::vector<std::vector<item>> written;
    std::vector<std::vector<item>> kept;      // what the grammar holds after reading it
    std::vector<std::vector<item>> parsed_as = {}; // the grammar parsing starts as, if not `kept`
};

TEST(GrammarInit, AlternativesThatCannotCompleteAreDroppedAndNothingElse) {
    const std::vector<std::vector<item>> all_end = {
        {R(1), R(0), A, R(1), A},
        {L(U" yes"), A, S(U"a-c"), L(U"x"), A, R(2), L(U"w")},
        {A, L(U"z")},
    };
    const std::vector<drop_case> cases = {
        {"every alternative can end: nothing changes", all_end, all_end},
        {"a dead alternative first", {{L(U" stop"), R(1), A, L(U" two")}, {L(U"x"), R(1)}},
         {{L(U" two")}, {L(U"x"), R(1)}}},
        {"a dead alternative last", {{L(U" two"), A, L(U" stop"), R(1)}, {L(U"x"), R(1)}},
         {{L(U" two")}, {L(U"x"), R(1)}}},
        {"a dead alternative between empty ones", {{A, R(1), A}, {L(U"x"), R(1)}}, {{A}, {L(U"x"), R(1)}}},
        {"a dead alternative of a nullable rule",
         {{R(1), L(U" two")}, {A, L(U" stop"), A, R(2)}, {L(U" right"), R(2)}},
         {{R(1), L(U" two")}, {A, L(U" stop")}, {L(U" right"), R(2)}}},
        {"the only way a nullable rule matches text is dead", {{R(1), L(U" two")}, {A, R(2)}, {L(U"x"), R(2)}},
         {{R(1), L(U" two")}, {}, {L(U"x"), R(2)}}},
        {"a set no character matches", {{L(U" two"), NOTHING, A, L(U" one")}}, {{L(U" one")}}},
        {"an empty range", {{L(U"a"), S(U"x-w"), A, L(U"b")}}, {{L(U"b")}}},
        // a rule that never completes keeps what was written: nothing that can end reaches it
        {"a rule that never completes through another",
         {{R(1), A, L(U" two")}, {L(U" a"), R(2)}, {L(U"x"), R(2)}},
         {{L(U" two")}, {L(U" a"), R(2)}, {L(U"x"), R(2)}}},
        {"a start rule that never completes", {{L(U" stop"), R(1)}, {L(U"x"), R(1)}},
         {{L(U" stop"), R(1)}, {L(U"x"), R(1)}}},
        // left recursion only through them is left behind with them
        {"left recursion through a character beyond Unicode", {{R(0), BEYOND, A, L(U" stop")}}, {{L(U" stop")}}},
        {"left recursion through a rule that never completes", {{R(0), R(1), A, L(U" stop")}, {L(U" two"), R(1)}},
         {{L(U" stop")}, {L(U" two"), R(1)}}},
        // a left-recursive rule that never completes is kept, though
        // nothing uses it any more (nor is it refused: see GrammarValidate)
        {"a left-recursive rule only a dead alternative reaches", {{R(1), A, L(U" stop")}, {R(1), L(U" x")}},
         {{L(U" stop")}, {R(1), L(U" x")}}, {{L(U" stop")}}},
        {"left recursion past a nullable rule through a set no character matches",
         {{R(1), R(0), NOTHING, A, L(U" stop")}, {A, L(U" two")}}, {{L(U" stop")}, {A, L(U" two")}}},
        {"a rule recursing past a nullable rule, only a dead alternative reaches",
         {{R(1), R(2), A, L(U" stop")}, {A, L(U" two")}, {R(1), R(2), L(U" x")}},
         {{L(U" stop")}, {A, L(U" two")}, {R(1), R(2), L(U" x")}}, {{L(U" stop")}}},
    };
    for (const drop_case & c : cases) {
        SCOPED_TRACE(c.name);
        const grammar_def   written(c.written);
        const grammar_def   kept(c.kept);
        const kestu_grammar g = written.init();
        ASSERT_EQ(g.rules.size(), kept.rules.size());
        for (size_t r = 0; r < g.rules.size(); r++) {
            ASSERT_EQ(g.rules[r].size(), kept.rules[r].size()) << "rule " << r;
            for (size_t i = 0; i < g.rules[r].size(); i++) {
                EXPECT_EQ(g.rules[r][i].type, kept.rules[r][i].type) << "rule " << r << ", element " << i;
                EXPECT_EQ(g.rules[r][i].value, kept.rules[r][i].value) << "rule " << r << ", element " << i;
            }
        }
        // parsing starts as it would from the grammar written without them
        EXPECT_FALSE(g.stacks.empty());
        EXPECT_EQ(stacks_of(g), stacks_of(grammar_def(c.parsed_as.empty() ? c.kept : c.parsed_as).init()));
    }
}

TEST(GrammarValidate, TheDriverRefusesABrokenGrammarBeforeAnyWork) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    const grammar_def def(std::vector<rule>{{el(KESTU_GRETYPE_RULE_REF, 0), el(KESTU_GRETYPE_END)}});

    kestu_full_params p  = worker_params();
    p.grammar_rule_list  = def.ptrs.data();
    p.grammar_rule_count = def.ptrs.size();

    const clip &  k        = sample_clips().at(0);
    const int32_t n_encode = ctx->state->n_encode;
    log_capture   log;
    EXPECT_EQ(kestu_full(ctx, p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_ERR_GRAMMAR);
    EXPECT_EQ(ctx->state->n_encode, n_encode);
    EXPECT_EQ(log.count("invalid grammar"), 1);
    EXPECT_TRUE(ctx->state->result.empty());
}

// ---------------------------------------------------------------------------
// the shared model

std::vector<std::string> words_of(const std::string & text) {
    std::vector<std::string> words;
    size_t                   i = 0;
    while (i < text.size()) {
        const size_t j = text.find(' ', i);
        words.push_back(text.substr(i, j == std::string::npos ? std::string::npos : j - i));
        i = j == std::string::npos ? text.size() : j + 1;
    }
    return words;
}

// root ::= word root | word ; word ::= " w1" | " w2" | ...
grammar_def words_grammar(const std::vector<std::u32string> & words) {
    std::vector<item> word;
    for (size_t i = 0; i < words.size(); i++) {
        if (i > 0) {
            word.push_back(A);
        }
        word.push_back(L(U" " + words[i]));
    }
    return grammar_def(std::vector<std::vector<item>>{{R(1), R(0), A, R(1)}, word});
}

struct steer_case {
    const char *                clip;
    std::vector<std::u32string> words;
    std::set<std::string>       allowed;
    std::string                 expected; // the clip's words that the grammar allows
};

TEST(GrammarSharedModel, AGrammarSteersTheTextToItsWords) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);

    const std::vector<steer_case> cases = {
        {"09.f32", {U"four", U"down", U"stop", U"yes"}, {"four", "down", "stop", "yes"}, "four down stop"},
        {"01.f32", {U"yes", U"no", U"stop"}, {"yes", "no", "stop"}, "stop stop"},
        {"07.f32", {U"nine", U"left"}, {"nine", "left"}, "nine"},
    };
    for (const steer_case & c : cases) {
        SCOPED_TRACE(c.clip);
        const clip * k = nullptr;
        for (const clip & x : sample_clips()) {
            k = x.name == c.clip ? &x : k;
        }
        ASSERT_NE(k, nullptr);

        kestu_full_params plain = worker_params();
        ASSERT_EQ(kestu_full(ctx, plain, k->samples.data(), (int) k->samples.size()), KESTU_FULL_OK);
        ASSERT_EQ(text_of(*ctx->state), k->text);

        const grammar_def def = words_grammar(c.words);
        kestu_full_params p   = worker_params();
        p.grammar_rule_list   = def.ptrs.data();
        p.grammar_rule_count  = def.ptrs.size();
        ASSERT_EQ(kestu_full(ctx, p, k->samples.data(), (int) k->samples.size()), KESTU_FULL_OK);
        const std::string text = text_of(*ctx->state);
        for (const std::string & w : words_of(text)) {
            EXPECT_TRUE(c.allowed.count(w)) << "'" << w << "' in '" << text << "'";
        }
        // the model's own choice among what the grammar leaves: the clip's allowed words
        EXPECT_EQ(text, c.expected);
    }
}

// ---------------------------------------------------------------------------
// grammars the driver takes or refuses

// r0 ::= r1, ..., r(n-1) ::= rn, rn ::= " yes" | " no"
std::vector<rule> chain_of(uint32_t n) {
    std::vector<rule> rules;
    for (uint32_t i = 0; i < n; i++) {
        rules.push_back(make_rule({R(i + 1)}));
    }
    rules.push_back(make_rule({L(U" yes"), A, L(U" no")}));
    return rules;
}

// r0 ::= r1 "x", ..., r(n-1) ::= rn "x", rn ::= " yes": n positions deep before a character
std::vector<rule> nested_of(uint32_t n) {
    std::vector<rule> rules;
    for (uint32_t i = 0; i < n; i++) {
        rules.push_back(make_rule({R(i + 1), L(U"x")}));
    }
    rules.push_back(make_rule({L(U" yes")}));
    return rules;
}

// r0 ::= r1 words; r1 ::= r2, ..., rn ::= "" (a chain that matches nothing);
// words ::= word words | word; word ::= " yes" | " no" | " stop"
std::vector<rule> nullable_chain_of(uint32_t n) {
    std::vector<rule> rules = {make_rule({R(1), R(n + 1)})};
    for (uint32_t i = 1; i < n; i++) {
        rules.push_back(make_rule({R(i + 1)}));
    }
    rules.push_back(make_rule({}));
    rules.push_back(make_rule({R(n + 2), R(n + 1), A, R(n + 2)}));
    rules.push_back(make_rule({L(U" yes"), A, L(U" no"), A, L(U" stop")}));
    return rules;
}

std::u32string u32_of(const std::string & ascii) {
    return std::u32string(ascii.begin(), ascii.end());
}

// one rule of n words " w0" | " w1" | ...
rule alternatives_of(int n) {
    std::vector<item> words;
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            words.push_back(A);
        }
        words.push_back(L(u32_of(" w" + std::to_string(i))));
    }
    return make_rule(words);
}

// r0 ::= r1 " 0" | r1 " 1" | ... (k of them), r1 ::= " w0" | ... (m words):
// the start expands r1 under k continuations, k * m steps
std::vector<rule> continuations_of(int k, int m) {
    std::vector<item> alts;
    for (int i = 0; i < k; i++) {
        if (i > 0) {
            alts.push_back(A);
        }
        alts.push_back(R(1));
        alts.push_back(L(u32_of(" " + std::to_string(i))));
    }
    return {make_rule(alts), alternatives_of(m)};
}

// the words the shipped model knows, then " w0", " w1", ... up to n words
std::vector<std::u32string> model_words_and_more(int n) {
    std::vector<std::u32string> words = {U"zero", U"one", U"two", U"three", U"four", U"five", U"six",
                                         U"seven", U"eight", U"nine", U"yes", U"no", U"up", U"down",
                                         U"left", U"right", U"on", U"off", U"stop", U"go"};
    for (int i = 0; (int) words.size() < n; i++) {
        words.push_back(u32_of("w" + std::to_string(i)));
    }
    return words;
}

struct bound_case {
    const char *      name;
    std::vector<rule> rules;
    const char *      refusal; // nullptr: taken
};

TEST(GrammarInit, AStartBeyondTheBoundsLeftIsRefusedNamingTheBound) {
    // The stacks have no bound of their own; nesting and work have.
    const std::vector<bound_case> cases = {
        {"100,000 words, repeated", word_list(list_form::PLAIN, random_words(100000, 1)).rules, nullptr},
        {"a chain of 100,000 references", chain_of(100000), nullptr},
        {"a rule of 2,000 words under 2,000 continuations", continuations_of(2000, 2000),
         "grammar beyond the library's bounds: its start takes more than 2097152 expansion steps"},
        {"300 positions deep before the first character", nested_of(300),
         "grammar beyond the library's bounds: its start nests deeper than 256 positions"},
    };
    for (const bound_case & c : cases) {
        SCOPED_TRACE(c.name);
        const grammar_def   def(c.rules);
        log_capture         log;
        const kestu_grammar g = def.init();
        if (c.refusal == nullptr) {
            EXPECT_FALSE(g.stacks.empty());
            EXPECT_EQ(log.lines.size(), 0u);
        } else {
            EXPECT_TRUE(g.rules.empty() && g.stacks.empty());
            EXPECT_EQ(log.count(c.refusal), 1);
        }
    }
}

// runs fn on a thread whose stack holds `bytes`
void on_stack_of(size_t bytes, const std::function<void()> & fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t thread;
    auto      body = [](void * f) -> void * {
        (*(const std::function<void()> *) f)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, (void *) &fn), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// whether the whole of text is a sentence of the grammar
bool in_language(const grammar_def & def, const std::string & text) {
    test_vocab    tv{{text}, 20, 10};
    kestu_grammar g = def.init();
    kestu_grammar_accept_token(tv.vocab(), g, tv.id(text));
    return can_end(g);
}

struct driver_case {
    const char *      name;
    std::vector<rule> rules;
    int               code;     // KESTU_FULL_OK: the text is a sentence of the grammar (or of `language`)
    const char *      log_part; // of a refusal
    float             penalty = 100.0f;
    bool              suppress_leading_blank = true;
    const char *      clip = "01.f32";
    // run four times from the defaults: timestamps on (as the defaults have
    // them) and off, rejected tokens masked (+inf) and lowered by 1e9
    bool              each_setting = false;
    const char *      language = nullptr; // the texts allowed, as an expression; else the grammar's sentences
};

driver_case in_each_setting(const char * name, const char * clip, std::vector<rule> rules, int code,
                            const char * log_part, const char * language = nullptr) {
    driver_case c{name, std::move(rules), code, log_part};
    c.clip         = clip;
    c.each_setting = true;
    c.language     = language;
    return c;
}

TEST(GrammarDriver, EachGrammarSteersTheTextOrIsRefusedBeforeAnyWork) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);

    const kestu_grammar_element END = el(KESTU_GRETYPE_END);
    const kestu_grammar_element ALT = el(KESTU_GRETYPE_ALT);
    const char * const          NO_TOKEN = "no token of the vocabulary can begin the grammar";
    const char * const          SUPPRESSED = "are suppressed where the text begins by the run's settings";
    const char * const          NO_TEXT    = "the grammar matches no text";
    const char * const          LEFT_0 = "invalid grammar: rule 0 can recurse into itself without consuming a character";
    const char * const          LEFT_1 = "invalid grammar: rule 1 can recurse into itself without consuming a character";

    // dead ::= " stop" dead, a rule that never completes, is the grammar's
    // last rule; the clip begins with " stop"
    auto with_dead = [](std::vector<std::vector<item>> defs) {
        const uint32_t dead = (uint32_t) defs.size();
        defs.push_back({L(U" stop"), R(dead)});
        return grammar_def(defs).rules;
    };
    const uint32_t DEAD_1 = 1; // its index after one rule
    const uint32_t DEAD_2 = 2; // after two

    const std::vector<driver_case> cases = {
        // (with the default penalty in GrammarSharedModel)
        {"words, with rejected tokens masked outright", words_grammar({U"yes", U"no", U"stop"}).rules,
         KESTU_FULL_OK, "", INFINITY},
        // one native frame per reference overflowed a 1 MiB stack near here
        {"a chain of 16000 references", chain_of(16000), KESTU_FULL_OK, ""},
        {"a chain of 100000 references that match nothing, then words", nullable_chain_of(100000), KESTU_FULL_OK,
         ""},
        // the model's words all begin with a space
        {"words without the leading space", {make_rule({L(U"yes"), A, L(U"no")})}, KESTU_FULL_ERR_GRAMMAR,
         NO_TOKEN},
        {"an empty rule", {{END}}, KESTU_FULL_ERR_GRAMMAR, NO_TOKEN},
        {"a rule of empty alternatives", {{ALT, ALT, END}}, KESTU_FULL_ERR_GRAMMAR, NO_TOKEN},
        {"an inverted range [z-a]", {{el(KESTU_GRETYPE_CHAR, 'z'), el(KESTU_GRETYPE_CHAR_RNG_UPPER, 'a'), END}},
         KESTU_FULL_ERR_GRAMMAR, NO_TOKEN},
        {"the character 0", {{el(KESTU_GRETYPE_CHAR, 0), END}}, KESTU_FULL_ERR_GRAMMAR, NO_TOKEN},
        {"a character beyond every UTF-8 sequence", {{el(KESTU_GRETYPE_CHAR, 0x200000), END}},
         KESTU_FULL_ERR_GRAMMAR, NO_TOKEN},
        // the work bound grows with the grammar: a longer chain is no longer refused
        {"a chain of 100000 references", chain_of(100000), KESTU_FULL_OK, ""},
        // 2000 alternatives were once more stacks than the start could hold
        {"2000 words, repeated", words_grammar(model_words_and_more(2000)).rules, KESTU_FULL_OK, ""},
        {"a rule of 2000 words under 2000 continuations at the start", continuations_of(2000, 2000),
         KESTU_FULL_ERR_GRAMMAR,
         "grammar beyond the library's bounds: its start takes more than 2097152 expansion steps"},
        {"300 positions deep before the first character", nested_of(300), KESTU_FULL_ERR_GRAMMAR,
         "grammar beyond the library's bounds: its start nests deeper than 256 positions"},
        // the vocabulary has " " and no word that begins with "c", "d" or "y"
        // alone: only the blank can begin these, and the first step suppresses it
        {"' cat' | ' dog', with rejected tokens masked outright", {make_rule({L(U" cat"), A, L(U" dog")})},
         KESTU_FULL_ERR_GRAMMAR, SUPPRESSED, INFINITY},
        {"' cat' | ' dog'", {make_rule({L(U" cat"), A, L(U" dog")})}, KESTU_FULL_ERR_GRAMMAR, SUPPRESSED},
        {"' y'", {make_rule({L(U" y")})}, KESTU_FULL_ERR_GRAMMAR, SUPPRESSED},
        // the model decodes without timestamps whatever the parameters say,
        // so no first timestamp can let the blank come first
        in_each_setting("' cat' | ' dog' on a clip of other words", "02.f32", {make_rule({L(U" cat"), A, L(U" dog")})},
                        KESTU_FULL_ERR_GRAMMAR, SUPPRESSED),
        in_each_setting("blanks only", "05.f32", {make_rule({R(1)}), make_rule({L(U" "), A, L(U" "), R(1)})},
                        KESTU_FULL_ERR_GRAMMAR, SUPPRESSED),
        // grammars that match no text at all
        {"a blank, then an empty range, with the blank free at the start", {make_rule({L(U" "), S(U"x-w")})},
         KESTU_FULL_ERR_GRAMMAR, NO_TEXT, 100.0f, false},
        {"a word, then an empty range", {make_rule({L(U" one"), S(U"x-w")})}, KESTU_FULL_ERR_GRAMMAR, NO_TEXT},
        {"words that never end", {make_rule({R(1)}), make_rule({L(U" one"), R(1), A, L(U" two"), R(1)})},
         KESTU_FULL_ERR_GRAMMAR, NO_TEXT},
        in_each_setting("a set no character matches", "01.f32", {make_rule({NOTHING})}, KESTU_FULL_ERR_GRAMMAR,
                        NO_TOKEN),
        // alternatives that can never complete are not followed
        in_each_setting("' stop' dead | ' two'", "01.f32", with_dead({{L(U" stop"), R(DEAD_1), A, L(U" two")}}),
                        KESTU_FULL_OK, "", "^ two$"),
        in_each_setting("' stop' dead | 'x'", "01.f32", with_dead({{L(U" stop"), R(DEAD_1), A, L(U"x")}}),
                        KESTU_FULL_ERR_GRAMMAR, NO_TOKEN),
        // the end of text is never penalised: the text may stop inside " one"
        in_each_setting("' two' [^\\x00-\\U0010FFFF] | ' one'", "01.f32",
                        {make_rule({L(U" two"), NOTHING, A, L(U" one")})}, KESTU_FULL_OK, "", "^ one?$"),
        // ... nor when they are alternatives of a rule that may match the
        // empty text, or are reached past one
        in_each_setting("opt ' two', opt ::= '' | ' right' | dead", "01.f32",
                        with_dead({{R(1), L(U" two")}, {A, L(U" right"), A, R(DEAD_2)}}), KESTU_FULL_OK, "",
                        "^( right)? two$"),
        in_each_setting("opt ' two', opt ::= '' | dead", "01.f32", with_dead({{R(1), L(U" two")}, {A, R(DEAD_2)}}),
                        KESTU_FULL_OK, "", "^ two$"),
        in_each_setting("opt ' two', opt ::= '' | ' stop' [^\\x00-\\U0010FFFF]", "01.f32",
                        {make_rule({R(1), L(U" two")}), make_rule({A, L(U" stop"), NOTHING})}, KESTU_FULL_OK, "",
                        "^ two$"),
        in_each_setting("opt dead | ' two', opt ::= '' | ' stop'", "01.f32",
                        with_dead({{R(1), R(DEAD_2), A, L(U" two")}, {A, L(U" stop")}}), KESTU_FULL_OK, "",
                        "^ two$"),
        in_each_setting("none dead | ' two', none ::= ''", "01.f32",
                        with_dead({{R(1), R(DEAD_2), A, L(U" two")}, {}}), KESTU_FULL_OK, "", "^ two$"),
        // left recursion only through such alternatives goes with them
        in_each_setting("root [U+110000] | ' stop'", "01.f32", {make_rule({R(0), BEYOND, A, L(U" stop")})},
                        KESTU_FULL_OK, "", "^ stop$"),
        in_each_setting("root dead | ' stop'", "01.f32", with_dead({{R(0), R(DEAD_1), A, L(U" stop")}}),
                        KESTU_FULL_OK, "", "^ stop$"),
        in_each_setting("d | ' stop', d ::= d ' x'", "01.f32",
                        {make_rule({R(1), A, L(U" stop")}), make_rule({R(1), L(U" x")})}, KESTU_FULL_OK, "",
                        "^ stop$"),
        in_each_setting("opt root [^\\x00-\\U0010FFFF] | ' stop', opt ::= '' | ' two'", "01.f32",
                        {make_rule({R(1), R(0), NOTHING, A, L(U" stop")}), make_rule({A, L(U" two")})},
                        KESTU_FULL_OK, "", "^ stop$"),
        in_each_setting("d | ' stop', opt ::= '' | ' two', d ::= opt d ' x'", "01.f32",
                        {make_rule({R(2), A, L(U" stop")}), make_rule({A, L(U" two")}),
                         make_rule({R(1), R(2), L(U" x")})},
                        KESTU_FULL_OK, "", "^ stop$"),
        // live left recursion stays refused
        {"root ' a' | ' b'", {make_rule({R(0), L(U" a"), A, L(U" b")})}, KESTU_FULL_ERR_GRAMMAR, LEFT_0},
        {"opt root ' a' | ' b', opt ::= '' | ' c'",
         {make_rule({R(1), R(0), L(U" a"), A, L(U" b")}), make_rule({A, L(U" c")})}, KESTU_FULL_ERR_GRAMMAR,
         LEFT_0},
        {"root ' a' | root [U+110000] | ' stop'", {make_rule({R(0), L(U" a"), A, R(0), BEYOND, A, L(U" stop")})},
         KESTU_FULL_ERR_GRAMMAR, LEFT_0},
        {"d | ' stop', d ::= d ' x' | ' y'", {make_rule({R(1), A, L(U" stop")}), make_rule({R(1), L(U" x"), A, L(U" y")})},
         KESTU_FULL_ERR_GRAMMAR, LEFT_1},
        {"root ' a'", {make_rule({R(0), L(U" a")})}, KESTU_FULL_ERR_GRAMMAR, LEFT_0},
        // the same answer whether a dead alternative refers to the rule or
        // nothing does: x ::= x ' one' never ends, x ::= x ' one' | ' two' recurses
        {"' two', x ::= x ' one'", {make_rule({L(U" two")}), make_rule({R(1), L(U" one")})}, KESTU_FULL_OK, ""},
        {"' two' | x ' two', x ::= x ' one'",
         {make_rule({L(U" two"), A, R(1), L(U" two")}), make_rule({R(1), L(U" one")})}, KESTU_FULL_OK, ""},
        {"' two', x ::= x ' one' | ' two'", {make_rule({L(U" two")}), make_rule({R(1), L(U" one"), A, L(U" two")})},
         KESTU_FULL_ERR_GRAMMAR, LEFT_1},
        {"' two' | x [U+110000], x ::= x ' one' | ' two'",
         {make_rule({L(U" two"), A, R(1), BEYOND}), make_rule({R(1), L(U" one"), A, L(U" two")})},
         KESTU_FULL_ERR_GRAMMAR, LEFT_1},
    };
    for (const driver_case & c : cases) {
        SCOPED_TRACE(c.name);
        const clip * k = nullptr;
        for (const clip & x : sample_clips()) {
            k = x.name == c.clip ? &x : k;
        }
        ASSERT_NE(k, nullptr);
        const grammar_def def(c.rules);

        std::vector<kestu_full_params> settings;
        if (c.each_setting) {
            for (const bool no_timestamps : {false, true}) {
                for (const float penalty : {INFINITY, 1e9f}) {
                    kestu_full_params p      = kestu_full_default_params(KESTU_SAMPLING_GREEDY);
                    p.n_threads              = 2;
                    p.no_timestamps          = no_timestamps;
                    p.grammar_reject_penalty = penalty;
                    settings.push_back(p);
                }
            }
        } else {
            kestu_full_params p      = worker_params();
            p.grammar_reject_penalty = c.penalty;
            settings.push_back(p);
        }
        for (kestu_full_params p : settings) {
            SCOPED_TRACE(std::string("no_timestamps ") + (p.no_timestamps ? "true" : "false") + ", penalty " +
                         std::to_string(p.grammar_reject_penalty));
            p.grammar_rule_list      = def.ptrs.data();
            p.grammar_rule_count     = def.ptrs.size();
            p.suppress_leading_blank = c.suppress_leading_blank;

            const int32_t n_encode = ctx->state->n_encode;
            int           status   = INT_MIN;
            log_capture   log;
            // the whole run on a thread with a small stack, as an application may start one
            on_stack_of(1 << 20, [&] { status = kestu_full(ctx, p, k->samples.data(), (int) k->samples.size()); });
            EXPECT_EQ(status, c.code);
            if (status != c.code) {
                continue;
            }
            if (c.code != KESTU_FULL_OK) {
                EXPECT_EQ(log.count(c.log_part), 1);
                EXPECT_EQ(ctx->state->n_encode, n_encode);
                EXPECT_TRUE(ctx->state->result.empty());
                continue;
            }
            std::string text;
            for (const kestu_segment & s : ctx->state->result) {
                text += s.text;
            }
            EXPECT_FALSE(text.empty());
            if (c.language != nullptr) {
                EXPECT_TRUE(std::regex_match(text, std::regex(c.language))) << "'" << text << "'";
            } else {
                EXPECT_TRUE(in_language(def, text)) << "'" << text << "'";
            }
        }
    }
}

// the decoder steps of a run (the logits of every decoder at every step)
// and the walks of the vocabulary made for its decoders' grammar states
struct run_count {
    int        steps = 0;
    walk_count walks;

    static void on_logits(kestu_context *, kestu_state * state, const kestu_token_data *, int, float *,
                          void * user_data) {
        run_count * self = (run_count *) user_data;
        self->steps++;
        for (const kestu_decoder & d : state->decoders) {
            self->walks.see(d.grammar);
        }
    }
};

TEST(GrammarDriver, BeamSearchFiltersTheVocabularyNoMoreOftenPerDecoderThanGreedy) {
    // Beam search hands every decoder a copy of some decoder's grammar state
    // at every step; the copies go on from what their sources worked out, so
    // that a decoder of beam search walks the vocabulary no more often than
    // a greedy decoder does.
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    const grammar_def letters(std::vector<std::vector<item>>{{S(U"a-zA-Z ,.'"), R(0), A, L(U".")}});
    const grammar_def words = words_grammar({U"zero", U"one", U"two", U"three", U"four", U"five", U"six", U"seven",
                                             U"eight", U"nine", U"yes", U"no", U"up", U"down", U"left", U"right",
                                             U"on", U"off", U"stop", U"go"});
    for (const grammar_def * def : {&letters, &words}) {
        SCOPED_TRACE(def == &letters ? "letters" : "words");
        for (const char * name : {"01.f32", "09.f32"}) {
            SCOPED_TRACE(name);
            const clip * k = nullptr;
            for (const clip & x : sample_clips()) {
                k = x.name == name ? &x : k;
            }
            ASSERT_NE(k, nullptr);
            double per_step[2] = {};
            for (const kestu_sampling_strategy strategy : {KESTU_SAMPLING_GREEDY, KESTU_SAMPLING_BEAM_SEARCH}) {
                // (decoders the run does not use keep the states of runs before)
                for (kestu_decoder & d : ctx->state->decoders) {
                    d.grammar = kestu_grammar{};
                }
                run_count         count;
                kestu_full_params p   = worker_params(strategy);
                p.grammar_rule_list   = def->ptrs.data();
                p.grammar_rule_count  = def->ptrs.size();
                p.on_logits           = run_count::on_logits;
                p.on_logits_user_data = &count;
                ASSERT_EQ(kestu_full(ctx, p, k->samples.data(), (int) k->samples.size()), KESTU_FULL_OK);
                ASSERT_GT(count.steps, 0);
                per_step[strategy == KESTU_SAMPLING_BEAM_SEARCH] = (double) count.walks.filterings() / count.steps;
            }
            EXPECT_LE(per_step[1], per_step[0]);
        }
    }
}

struct begin_case {
    const char *                              name;
    std::vector<rule>                         rules;
    std::function<void(kestu_full_params &)> settings;
    int                                       code;
    const kestu_context *                     model = nullptr; // the shipped one
};

// The check before decoding counts the tokens the run's first text token may
// be under its settings: what the first step leaves, or the step after a
// first timestamp or speaker turn, which no longer suppresses the blank,
// with the timestamps the model lets the run have.
TEST(GrammarDriver, OnlyTokensTheRunMayBeginWithCanBeginTheGrammar) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    // the shipped model has two text layers and decodes without timestamps;
    // over these vocabularies only " " begins ' cat' | ' dog'
    test_vocab keeps_timestamps{{" ", "cat", "dog"}, 20, 10};
    test_vocab two_layers{{" ", "cat", "dog"}, 20, 10};
    two_layers.ctx->model.hparams.n_text_layer = 2;
    test_vocab two_layers_kept{{" ", "cat", "dog"}, 20, 10};
    two_layers_kept.ctx->model.hparams.n_text_layer = 2;
    two_layers_kept.ctx->model.hparams.n_vocab      = 51866; // the size that keeps them

    const std::vector<rule> cat_dog = {make_rule({L(U" cat"), A, L(U" dog")})}; // only " " begins it
    const std::vector<rule> y       = {make_rule({L(U" y")})};
    const std::vector<rule> yes_no  = {make_rule({L(U" yes"), A, L(U" no")})};
    auto                    blank_free = [](kestu_full_params & p) { p.suppress_leading_blank = false; };
    auto                    timestamps = [](kestu_full_params & p) { p.no_timestamps = false; };

    const std::vector<begin_case> cases = {
        {"blank suppressed", cat_dog, [](kestu_full_params &) {}, KESTU_FULL_ERR_GRAMMAR},
        {"blank suppressed, rejected tokens masked", cat_dog,
         [](kestu_full_params & p) { p.grammar_reject_penalty = INFINITY; }, KESTU_FULL_ERR_GRAMMAR},
        {"blank suppressed, ' y'", y, [](kestu_full_params &) {}, KESTU_FULL_ERR_GRAMMAR},
        {"blank free", cat_dog, blank_free, KESTU_FULL_OK},
        {"blank free, rejected tokens masked", cat_dog,
         [&](kestu_full_params & p) {
             blank_free(p);
             p.grammar_reject_penalty = INFINITY;
         },
         KESTU_FULL_OK},
        {"blank free, ' y'", y, blank_free, KESTU_FULL_OK},
        {"timestamps asked for, but the model decodes without them", cat_dog, timestamps, KESTU_FULL_ERR_GRAMMAR},
        {"timestamps asked for, rejected tokens masked, but the model decodes without them", cat_dog,
         [&](kestu_full_params & p) {
             timestamps(p);
             p.grammar_reject_penalty = INFINITY;
         },
         KESTU_FULL_ERR_GRAMMAR},
        {"a first timestamp lets the blank follow", cat_dog, timestamps, KESTU_FULL_OK, keeps_timestamps.ctx.get()},
        {"no timestamps asked for", cat_dog, [](kestu_full_params &) {}, KESTU_FULL_ERR_GRAMMAR,
         keeps_timestamps.ctx.get()},
        {"two text layers turn timestamps off", cat_dog, timestamps, KESTU_FULL_ERR_GRAMMAR, two_layers.ctx.get()},
        {"two text layers and the vocabulary that keeps them", cat_dog, timestamps, KESTU_FULL_OK,
         two_layers_kept.ctx.get()},
        {"a segment full after one token leaves no text after the timestamp", cat_dog,
         [&](kestu_full_params & p) {
             timestamps(p);
             p.max_segment_tokens = 1;
         },
         KESTU_FULL_ERR_GRAMMAR, keeps_timestamps.ctx.get()},
        {"the pattern suppresses the blank after a timestamp too", cat_dog,
         [&](kestu_full_params & p) {
             timestamps(p);
             p.suppress_pattern = " ";
         },
         KESTU_FULL_ERR_GRAMMAR, keeps_timestamps.ctx.get()},
        {"a first speaker turn lets the blank follow", cat_dog,
         [](kestu_full_params & p) { p.speaker_turn_detection = true; }, KESTU_FULL_OK},
        {"a logits callback may lift the blank's mask", cat_dog,
         [](kestu_full_params & p) {
             p.on_logits = [](kestu_context *, kestu_state *, const kestu_token_data *, int, float *, void *) {};
         },
         KESTU_FULL_OK},
        {"both words suppressed by the pattern", yes_no,
         [](kestu_full_params & p) { p.suppress_pattern = " (yes|no)"; }, KESTU_FULL_ERR_GRAMMAR},
        {"one word suppressed by the pattern", yes_no, [](kestu_full_params & p) { p.suppress_pattern = " yes"; },
         KESTU_FULL_OK},
    };
    for (const begin_case & c : cases) {
        SCOPED_TRACE(c.name);
        const grammar_def def(c.rules);
        kestu_full_params p      = worker_params();
        p.grammar_rule_list      = def.ptrs.data();
        p.grammar_rule_count     = def.ptrs.size();
        p.grammar_reject_penalty = 100.0f;
        c.settings(p);
        log_capture log;
        EXPECT_EQ(kestu_full_refusal(c.model != nullptr ? *c.model : *ctx, p, nullptr, 0), c.code);
        EXPECT_EQ(log.count("are suppressed where the text begins by the run's settings"),
                  c.code == KESTU_FULL_OK ? 0 : 1);
    }

    // non-speech tokens, over a vocabulary that has them
    test_vocab        tv{{" (", " yes"}, 20, 10};
    const grammar_def paren({make_rule({L(U" ("), S(U"a-z")})});
    for (const bool suppress : {false, true}) {
        SCOPED_TRACE(suppress ? "non-speech suppressed" : "non-speech free");
        kestu_full_params p   = worker_params();
        p.grammar_rule_list   = paren.ptrs.data();
        p.grammar_rule_count  = paren.ptrs.size();
        p.suppress_non_speech = suppress;
        log_capture log;
        EXPECT_EQ(kestu_full_refusal(*tv.ctx, p, nullptr, 0), suppress ? KESTU_FULL_ERR_GRAMMAR : KESTU_FULL_OK);
        EXPECT_EQ(log.count("(' (' and 0 more) are suppressed"), suppress ? 1 : 0);
    }
}

} // namespace
