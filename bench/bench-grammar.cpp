// What checking a grammar costs: a grammar of any lower-case words followed
// by a chain of n nullable rule references, checked and expanded on its own
// (kestu_grammar_init), and the refusal by kestu_full of an invalid grammar
// of the same size (a rule that reaches itself through the chain); both
// should grow with n, not with its square. Beside them a whole run under the
// valid grammar and one without a grammar: kestu_full on a 3-second clip
// (samples/01) with the shipped F16 model, greedy, the worker's settings,
// one thread. (Most of a run's grammar time is filtering the vocabulary at
// every step, whatever n.)
//
// Then a grammar over wide character sets on a vocabulary of UTF-8 text:
// a model of the writer's smallest shape with random weights whose 50,256
// text tokens are filler words, words ending in 2- to 4-byte characters,
// those characters alone and pieces of them (as a multilingual vocabulary
// has), under three rules whose sets span up to U+10FFFF; the same clip,
// greedy, audio context 512, one thread, rejected tokens masked. Every step
// filters the whole vocabulary against parse stacks that deepen with each
// character, so this row shows what one step's filtering costs.
//
// Then word lists, in the three forms root ::= " " w root | " " w,
// root ::= w root | w "." and root ::= w root | w, where w is 1,000 or
// 10,000 words (w ::= "word1" | "word2" | ..., with a blank before each word
// in the second and third forms), over a vocabulary of 50,256 text tokens
// made like a byte-pair one from 30,000 random words with the letter odds
// of English: characters, words with and without a blank, and their
// beginnings and ends. A greedy decoding of 40 steps is played out by taking
// an allowed token at each step (a long one when there is one): per step,
// filtering the vocabulary (kestu_grammar_rejected_tokens) and accepting the
// token (kestu_grammar_accept_token), beside a decoder step of the shipped
// model without a grammar (a one-token decoder run and its sampling, the
// 5-second speech, one thread). The first filtering, the check's of the
// start before decoding, works out the states the later steps come back to
// (a decoder begins with a copy of the start, which shares them), so it is
// shown apart. Then whole
// runs, one thread, with and without the list, of a random-weight model of
// the shipped model's shape that has this vocabulary: the time of a run
// after its spectrogram, encoder and prompt, per step (one-token decoder
// runs, sampling with the grammar's filtering, the grammar's acceptance,
// and the grammar's start and first filtering spread over the steps), end
// of text held back so that every run decodes alike; greedy, and beam
// search, whose decoders take copies of their grammar states at every step.
//
// Medians of several runs; every row carries the one-minute load average.
//
// The single rows below are meant to run each in a fresh process, so that
// the peak memory is that row's and no earlier row has warmed anything up:
//
// --list N W: the grammar's own work per step of a decoding played out with
// W decoders (1: greedy; more: as beam search does it, every decoder
// filtering, proposing W tokens on copies of its grammar state, and taking
// one of the proposals back and accepting it), under the list
// root ::= w root | w "." of N words (N up to 300,000) over the word-list
// vocabulary above, in processor time: the first step apart (from copies
// of the start, which the check before decoding filtered), then the later
// steps' mean, median and most, and their filtering, copies of grammar
// states and acceptance apart (means per step; together the mean); the
// process's peak resident memory beside what it held before the grammar.
//
// --run G [W]: processor time of whole runs, beam search of width W (5 when
// not given; 1: greedy), the library's defaults without timestamps, one
// thread, on clip 01 with a random-weight model of the writer's smallest
// shape whose vocabulary is byte-level: its first 256 texts the single
// bytes in byte-level order (the NUL byte written as the tokenizer's files
// write it), then the longer texts of the word-list vocabulary, 50,256 in
// all. Under free text (root ::= [^\n] root | ""), letters
// (root ::= [a-zA-Z ,.'] root | "."), or all three, one run after another:
// free text, letters and a JSON grammar (an object of strings, numbers,
// literals, arrays and objects); end of text held back, so that a run
// decodes until its grammar or the window ends it. Beside each the same run
// without a grammar; the time of their sampling stage (logits processing,
// where the grammar filters, and token choice, where it accepts), and the
// decoder steps of both (the logits of every decoder at every step).
//
// --shipped-list W: the shipped model on its ten clips under the list
// root ::= w root | w "." of its 21 words and random ones up to 10,000,
// one thread, W 1 greedy (the worker's settings) or W beam search of that
// width; ms per clip (wall and processor) and the decoder steps of the ten
// clips (the logits of every decoder at every step), with and without the
// list.
//
//   bench-grammar                 every table
//   bench-grammar --words         the word lists only
//   bench-grammar --list N W      one word-list row
//   bench-grammar --run G [W]     G: free-text, letters or three
//   bench-grammar --shipped-list W

#include "speech-bench.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace speech_bench;

namespace {

constexpr int REPS = 3;

const std::string SAMPLES = std::string(KESTU_MODELS_DIR) + "/samples";

using rule = std::vector<kestu_grammar_element>;

// root ::= text r2; text ::= [ a-z] text | [ a-z]; r2 ::= r3, ..., r(n+1) ::= "";
// invalid adds loop ::= r2 loop, which reaches itself consuming nothing. The
// text rule keeps its index, so every n filters the tokens alike.
std::vector<rule> chain_grammar(int n, bool invalid) {
    std::vector<rule> rules(n + 2);
    rules[0] = { { KESTU_GRETYPE_RULE_REF, 1 }, { KESTU_GRETYPE_RULE_REF, 2 }, { KESTU_GRETYPE_END, 0 } };
    const rule letter = { { KESTU_GRETYPE_CHAR, ' ' }, { KESTU_GRETYPE_CHAR_ALT, 'a' },
                          { KESTU_GRETYPE_CHAR_RNG_UPPER, 'z' } };
    rule & t = rules[1];
    t.insert(t.end(), letter.begin(), letter.end());
    t.push_back({ KESTU_GRETYPE_RULE_REF, 1 });
    t.push_back({ KESTU_GRETYPE_ALT, 0 });
    t.insert(t.end(), letter.begin(), letter.end());
    t.push_back({ KESTU_GRETYPE_END, 0 });
    for (int i = 2; i <= n; ++i) {
        rules[i] = { { KESTU_GRETYPE_RULE_REF, (uint32_t) i + 1 }, { KESTU_GRETYPE_END, 0 } };
    }
    rules[n + 1] = { { KESTU_GRETYPE_END, 0 } };
    if (invalid) {
        const uint32_t loop = (uint32_t) rules.size();
        rules.push_back({ { KESTU_GRETYPE_RULE_REF, 2 }, { KESTU_GRETYPE_RULE_REF, loop }, { KESTU_GRETYPE_END, 0 } });
    }
    return rules;
}

// x ::= y x z | [^ \x80-\uFFFF] y y | [€中\U10FFFF]
// y ::= [^\x00-\x7F] [\U10FFFF] | [\u0800-\uFFFF] | [\U10000-\U10FFFF] [\U10000-\U10FFFF] | [^ \x80-\uFFFF]
// z ::= [^ \x80-\uFFFF] | " "
std::vector<rule> wide_sets_grammar() {
    const kestu_gretype END = KESTU_GRETYPE_END, ALT = KESTU_GRETYPE_ALT, REF = KESTU_GRETYPE_RULE_REF,
                        CHR = KESTU_GRETYPE_CHAR, NOT = KESTU_GRETYPE_CHAR_NOT, UP = KESTU_GRETYPE_CHAR_RNG_UPPER,
                        OR = KESTU_GRETYPE_CHAR_ALT;
    return {
        { { REF, 1 },      { REF, 0 },    { REF, 2 },       { ALT, 0 },       { NOT, 32 },     { OR, 128 },
          { UP, 65535 },   { REF, 1 },    { REF, 1 },       { ALT, 0 },       { CHR, 8364 },   { OR, 20013 },
          { OR, 1114111 }, { END, 0 } },
        { { NOT, 0 },       { UP, 127 },     { CHR, 1114111 }, { ALT, 0 },   { CHR, 2048 }, { UP, 65535 },
          { ALT, 0 },       { CHR, 65536 },  { UP, 1114111 },  { CHR, 65536 }, { UP, 1114111 }, { ALT, 0 },
          { NOT, 32 },      { OR, 128 },     { UP, 65535 },    { END, 0 } },
        { { NOT, 32 }, { OR, 128 }, { UP, 65535 }, { ALT, 0 }, { CHR, 32 }, { END, 0 } },
    };
}

// Filler words "zq00000" .. "zq50255" by id; among them, every 291st id from
// 30 holds one of the texts below.
std::vector<std::string> utf8_vocab() {
    const std::vector<std::string> chars  = { "\xC3\xA9",         "\xC3\x9F",         "\xCE\xA9",
                                              "\xDF\xBF",         "\xE0\xA0\x80",     "\xE2\x82\xAC",
                                              "\xE4\xB8\xAD",     "\xEF\xBF\xBD",     "\xF0\x90\x80\x80",
                                              "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF" };
    const std::vector<std::string> words  = { " zero", " one", " two", " three", " four" };
    const std::vector<std::string> others = { " five", " six",  " seven", " eight", " nine", " yes", " no", " up",
                                              " down", " left", " right", " on",    " off",  " stop", " go", " oh",
                                              " " };
    std::vector<std::string>       texts  = others;
    for (const std::string & w : words) {
        texts.push_back(w);
        for (const std::string & c : chars) {
            texts.push_back(w + c);
        }
    }
    for (const std::string & c : chars) {
        texts.push_back(c);
        texts.push_back(" " + c);
        texts.push_back(c + " one");
        for (size_t n = 1; n < c.size(); ++n) {
            texts.push_back(c.substr(0, n)); // cut short
            texts.push_back(c.substr(n));    // its rest
        }
    }
    std::vector<std::string> vocab(50256);
    for (size_t id = 0; id < vocab.size(); ++id) {
        char name[16];
        snprintf(name, sizeof name, "zq%05zu", id);
        vocab[id] = name;
    }
    for (size_t k = 0; k < texts.size(); ++k) {
        vocab[30 + 291 * k] = texts[k];
    }
    return vocab;
}

struct timed {
    double ms     = 0;
    int    status = 0;
};

struct rule_list {
    std::vector<rule>                          rules;
    std::vector<const kestu_grammar_element *> ptrs;

    explicit rule_list(std::vector<rule> r) : rules(std::move(r)) {
        for (const rule & x : rules) {
            ptrs.push_back(x.data());
        }
    }
};

timed time_full(kestu_context * ctx, kestu_full_params params, const rule_list * grammar,
                const std::vector<float> & audio) {
    if (grammar != nullptr) {
        params.grammar_rule_list  = grammar->ptrs.data();
        params.grammar_rule_count = grammar->ptrs.size();
    }
    std::vector<double> ms;
    int                 status = 0;
    for (int r = 0; r < REPS; ++r) {
        const auto t0 = clock::now();
        status        = kestu_full(ctx, params, audio.data(), (int) audio.size());
        ms.push_back(ms_since(t0));
    }
    return { median(ms), status };
}

double time_init(const rule_list & grammar) {
    std::vector<double> ms;
    for (int r = 0; r < REPS; ++r) {
        const auto          t0 = clock::now();
        const kestu_grammar g  = kestu_grammar_init(grammar.ptrs.data(), grammar.ptrs.size(), 0);
        ms.push_back(ms_since(t0));
        if (g.stacks.empty()) {
            fprintf(stderr, "the grammar of %zu rules was not taken\n", grammar.rules.size());
        }
    }
    return median(ms);
}

// the grammar over wide character sets on the UTF-8 vocabulary, beside the
// same runs without it
int utf8_case(const kestu_full_params & worker, const std::vector<float> & audio) {
    kestu_model_recipe recipe; // the writer's smallest shape
    recipe.vocab               = utf8_vocab();
    std::vector<uint8_t> image = kestu_write_model(recipe); // read while the context lives
    kestu_context *      ctx   = kestu_init_from_buffer_with_params(image.data(), image.size(),
                                                                    kestu_context_default_params());
    if (ctx == nullptr) {
        fprintf(stderr, "the UTF-8 model did not load\n");
        return 1;
    }
    kestu_full_params params      = worker;
    params.audio_ctx              = 512;
    params.grammar_reject_penalty = INFINITY;
    const rule_list grammar(wide_sets_grammar());
    const timed     bare = time_full(ctx, params, nullptr, audio);
    kestu_reset_timings(ctx);
    const timed run     = time_full(ctx, params, &grammar, audio);
    const int   n_steps = ctx->state->n_decode / REPS; // every run decodes alike
    printf("\nUTF-8 vocabulary of 50,256 text tokens, 3 rules over wide character sets; random-weight model of\n"
           "the smallest shape, clip 01, greedy, audio context 512, 1 thread\n");
    printf("%9s %9s %6s %7s | %5s\n", "run", "no gram.", "code", "steps", "load");
    printf("%9.1f %9.1f %6d %7d | %5.1f\n", run.ms, bare.ms, run.status, n_steps, load1());
    kestu_free(ctx);
    return 0;
}


// ---------------------------------------------------------------------------
// word lists

// n distinct random words of 3 to 10 letters with the letter odds of English
std::vector<std::string> random_words(size_t n, uint32_t seed) {
    static const char   letters[] = "etaoinshrdlcumwfgypbvkjxqz";
    static const double odds[]    = { 12.7, 9.1, 8.2, 7.5, 7.0, 6.7, 6.3, 6.1, 6.0, 4.3, 4.0, 2.8, 2.8,
                                      2.4,  2.4, 2.2, 2.0, 2.0, 1.9, 1.5, 1.0, 0.8, 0.2, 0.2, 0.1, 0.1 };
    std::mt19937                       rng(seed);
    std::discrete_distribution<int>    letter(std::begin(odds), std::end(odds));
    std::uniform_int_distribution<int> length(3, 10);
    std::set<std::string>              seen;
    std::vector<std::string>           words;
    while (words.size() < n) {
        std::string w;
        for (int k = length(rng); k > 0; --k) {
            w += letters[letter(rng)];
        }
        if (seen.insert(w).second) {
            words.push_back(w);
        }
    }
    return words;
}

// 50,256 texts made like a byte-pair vocabulary from the words, in a
// shuffled order: the printable characters, the first 16,000 words with a
// blank and 8,000 without, then beginnings (with a blank) and ends of words
std::vector<std::string> word_vocab(const std::vector<std::string> & words) {
    std::vector<std::string> texts;
    std::set<std::string>    seen;
    auto                     add = [&](const std::string & t) {
        if (texts.size() < 50256 && seen.insert(t).second) {
            texts.push_back(t);
        }
    };
    for (char c = ' '; c <= '~'; ++c) {
        add(std::string(1, c));
    }
    for (size_t i = 0; i < 16000; ++i) {
        add(" " + words[i]);
    }
    for (size_t i = 0; i < 8000; ++i) {
        add(words[i]);
    }
    for (size_t k = 2; texts.size() < 50256; ++k) {
        for (size_t i = 0; i < words.size() && texts.size() < 50256; ++i) {
            if (words[i].size() > k) {
                add(" " + words[i].substr(0, k));
                add(words[i].substr(words[i].size() - k));
            }
        }
    }
    std::shuffle(texts.begin(), texts.end(), std::mt19937(3));
    return texts;
}

struct word_form {
    const char * name;
    bool         blank_rule; // root ::= " " w root | " " w; else the blank is in w
    bool         full_stop;  // root ::= w root | w "."
};

const word_form WORD_FORMS[] = {
    { "\" \" w root | \" \" w", true, false },
    { "w root | w \".\"", false, true },
    { "w root | w", false, false },
};

// rules 0 (root) and 1 (w) of a word list in one of the forms
std::vector<rule> word_list_grammar(const word_form & form, const std::vector<std::string> & words) {
    auto chars = [](rule & r, const std::string & text) {
        for (const char c : text) {
            r.push_back({ KESTU_GRETYPE_CHAR, (uint32_t) (unsigned char) c });
        }
    };
    rule root;
    const kestu_grammar_element w    = { KESTU_GRETYPE_RULE_REF, 1 };
    const kestu_grammar_element self = { KESTU_GRETYPE_RULE_REF, 0 };
    if (form.blank_rule) {
        chars(root, " ");
    }
    root.push_back(w);
    root.push_back(self);
    root.push_back({ KESTU_GRETYPE_ALT, 0 });
    if (form.blank_rule) {
        chars(root, " ");
    }
    root.push_back(w);
    if (form.full_stop) {
        chars(root, ".");
    }
    root.push_back({ KESTU_GRETYPE_END, 0 });
    rule list;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) {
            list.push_back({ KESTU_GRETYPE_ALT, 0 });
        }
        chars(list, form.blank_rule ? words[i] : " " + words[i]);
    }
    list.push_back({ KESTU_GRETYPE_END, 0 });
    return { root, list };
}

// A decoder's vocabulary: the texts as ids 0, 1, ..., then end of text.
kestu_vocab vocab_of(const std::vector<std::string> & texts) {
    kestu_vocab v;
    for (size_t id = 0; id < texts.size(); ++id) {
        v.id_to_token[(kestu_token) id] = texts[id];
        v.token_to_id[texts[id]]        = (kestu_token) id;
    }
    v.token_eot          = (kestu_token) texts.size();
    v.id_to_token[v.token_eot] = "[_EOT_]";
    v.n_vocab            = v.token_eot + 1;
    return v;
}

struct step_figures {
    double init_ms   = 0;
    double first_ms  = 0; // the first filtering, of a state no step has seen
    double filter_ms = 0; // medians per step
    double accept_ms = 0;
    double most_ms   = 0; // the costliest step, filtering and acceptance
    size_t heads     = 0; // the most heads a state had
    int    ends      = 0; // steps after which the grammar could end
    int    steps     = 0;
};

// a greedy decoding of n_steps played out: at each step an allowed token,
// one of the longest when some are 4 bytes or more
step_figures play_out(const kestu_vocab & vocab, const rule_list & grammar, int n_steps) {
    step_figures f;
    const auto   t0    = clock::now();
    kestu_grammar start = kestu_grammar_init(grammar.ptrs.data(), grammar.ptrs.size(), 0);
    f.init_ms           = ms_since(t0);
    // as in a run: the check before decoding filters the start, and each
    // decoder begins with a copy of it, which shares the states that
    // filtering worked out; timed with the vocabulary indexed already (by a
    // start made before)
    kestu_grammar indexed = kestu_grammar_init(grammar.ptrs.data(), grammar.ptrs.size(), 0);
    kestu_grammar_rejected_tokens(vocab, indexed);
    start.vocab_index = indexed.vocab_index;
    const auto c0     = clock::now();
    kestu_grammar_rejected_tokens(vocab, start);
    f.first_ms      = ms_since(c0);
    kestu_grammar g = start;
    std::mt19937        rng(11);
    std::vector<double> filter, accept;
    std::vector<bool>   rejected(vocab.token_eot);
    for (int step = 0; step < n_steps && !g.stacks.empty(); ++step) {
        const auto                     a       = clock::now();
        const std::vector<kestu_token> rejects = kestu_grammar_rejected_tokens(vocab, g);
        filter.push_back(ms_since(a));
        std::fill(rejected.begin(), rejected.end(), false);
        for (const kestu_token id : rejects) {
            rejected[id] = true;
        }
        std::vector<kestu_token> allowed, long_ones;
        for (kestu_token id = 0; id < vocab.token_eot; ++id) {
            if (!rejected[id]) {
                allowed.push_back(id);
                if (vocab.id_to_token.at(id).size() >= 4) {
                    long_ones.push_back(id);
                }
            }
        }
        const std::vector<kestu_token> & from = long_ones.empty() ? allowed : long_ones;
        if (from.empty()) {
            break;
        }
        const auto b = clock::now();
        kestu_grammar_accept_token(vocab, g, from[rng() % from.size()]);
        accept.push_back(ms_since(b));
        f.most_ms = std::max(f.most_ms, filter.back() + accept.back());
        f.heads = std::max(f.heads, g.stacks->heads.size());
        f.ends += !g.stacks->heads.empty() && g.stacks->heads[0] == 0;
        f.steps++;
    }
    f.filter_ms = median(filter);
    f.accept_ms = median(accept);
    return f;
}

// one token step of a whole run: a one-token decoder run and its sampling
// (with the grammar's filtering), and the rest of the step (the grammar's
// acceptance among the checks of the token), per step
struct run_step {
    double ms     = 0;
    int    steps  = 0;
    int    status = 0;
};

run_step time_steps(kestu_context * ctx, kestu_full_params params, const rule_list * grammar,
                    const std::vector<float> & audio, int n_decoders = 1) {
    if (grammar != nullptr) {
        params.grammar_rule_list      = grammar->ptrs.data();
        params.grammar_rule_count     = grammar->ptrs.size();
        params.grammar_reject_penalty = INFINITY;
    }
    params.temperature_step = 0.0f; // one attempt: every run decodes a whole window
    step_counter counter;
    counter.block_eot = true;
    counter.eot       = kestu_token_eot(ctx);
    counter.attach(params);
    std::vector<double> per_step;
    run_step            r;
    for (int rep = 0; rep < REPS; ++rep) {
        kestu_reset_timings(ctx);
        const auto t0 = clock::now();
        r.status      = kestu_full(ctx, params, audio.data(), (int) audio.size());
        const double total = ms_since(t0);
        const kestu_state & s = *ctx->state;
        // the steps' share: the whole run less the spectrogram, the encoder and the prompt
        const double steps_ms = total - (s.t_mel_us + s.t_encode_us + s.t_batchd_us + s.t_prompt_us) / 1e3;
        r.steps               = counter.n_steps / n_decoders; // the logits of every decoder at each step
        per_step.push_back(r.steps > 0 ? steps_ms / r.steps : 0);
        counter.n_steps = 0;
    }
    r.ms = median(per_step);
    return r;
}

int word_lists() {
    // a decoder step of the shipped model without a grammar
    const std::string model_path = std::string(KESTU_MODELS_DIR) + "/digits-tiny-f16.bin";
    kestu_context *   shipped = kestu_init_from_file_with_params(model_path.c_str(), kestu_context_default_params());
    if (shipped == nullptr) {
        fprintf(stderr, "cannot load %s\n", model_path.c_str());
        return 1;
    }
    const std::vector<float> speech  = speech_of(SAMPLES, 5);
    const kestu_full_params  params1 = worker_like_params(1);
    step_counter             counter;
    kestu_full_params        counted = params1;
    counter.attach(counted);
    run_full(shipped, counted, speech, counter); // warm-up
    std::vector<stage_times> runs;
    for (int r = 0; r < 5; ++r) {
        runs.push_back(run_full(shipped, counted, speech, counter));
    }
    const stage_times t         = median_of(runs);
    const double      decode_ms = t.n_decode > 0 ? t.decode / t.n_decode : 0;
    const double      sample_ms = t.n_steps > 0 ? t.sample / t.n_steps : 0;
    kestu_free(shipped);

    const std::vector<std::string> words  = random_words(30000, 5);
    const std::vector<std::string> texts  = word_vocab(words);
    const kestu_vocab              vocab  = vocab_of(texts);
    // the listed words: every third of the 30,000, so that some are a token and some are not
    std::vector<std::string> listed;
    for (size_t i = 0; i < words.size(); i += 3) {
        listed.push_back(words[i]);
    }

    printf("\nword lists over a vocabulary of %zu text tokens, machine of %d cores, 1 thread\n", texts.size(),
           cores());
    printf("shipped model, a decoder step without a grammar: %.3f ms (one-token decoder run %.3f ms, sampling "
           "%.3f ms; %d steps, load %.1f)\n",
           decode_ms + sample_ms, decode_ms, sample_ms, t.n_steps, load1());
    printf("per step of a played-out greedy decoding (medians of 40 steps; start: the grammar's start state;\n"
           "first: the check's filtering of the start, which decoders' copies share; most: the costliest step), "
           "ms:\n");
    printf("%-22s %6s | %7s %7s | %7s %7s %7s %7s | %6s %5s %5s | %5s\n", "form", "words", "start", "first",
           "filter", "accept", "step", "most", "heads", "ends", "steps", "load");
    std::vector<rule_list> lists;
    for (const word_form & form : WORD_FORMS) {
        for (const size_t n : { (size_t) 1000, (size_t) 10000 }) {
            const std::vector<std::string> w(listed.begin(), listed.begin() + n);
            lists.emplace_back(word_list_grammar(form, w));
            const step_figures f = play_out(vocab, lists.back(), 40);
            printf("%-22s %6zu | %7.2f %7.2f | %7.3f %7.3f %7.3f %7.2f | %6zu %5d %5d | %5.1f\n", form.name, n,
                   f.init_ms, f.first_ms, f.filter_ms, f.accept_ms, f.filter_ms + f.accept_ms, f.most_ms, f.heads,
                   f.ends, f.steps, load1());
            fflush(stdout);
        }
    }

    // whole runs of a random-weight model of the shipped shape with this vocabulary
    kestu_model_recipe recipe;
    recipe.n_vocab       = (int32_t) texts.size() + 1608; // the special tokens and timestamps after the texts
    recipe.n_audio_state = 128;
    recipe.n_audio_head  = 4;
    recipe.n_audio_layer = 2;
    recipe.n_text_state  = 128;
    recipe.n_text_head   = 4;
    recipe.n_text_layer  = 2;
    recipe.vocab         = texts;
    std::vector<uint8_t> image = kestu_write_model(recipe); // read while the context lives
    kestu_context *      ctx   = kestu_init_from_buffer_with_params(image.data(), image.size(),
                                                                    kestu_context_default_params());
    if (ctx == nullptr) {
        fprintf(stderr, "the word-list model did not load\n");
        return 1;
    }
    const run_step bare = time_steps(ctx, params1, nullptr, speech);
    printf("\nwhole runs, random-weight model of the shipped shape with this vocabulary, 5-second speech, end of "
           "text held back; ms per step\n");
    printf("%-22s %6s | %8s %8s %6s %6s | %5s\n", "form", "words", "step", "no gram.", "steps", "code", "load");
    size_t k = 0;
    for (const word_form & form : WORD_FORMS) {
        for (const size_t n : { (size_t) 1000, (size_t) 10000 }) {
            const run_step r = time_steps(ctx, params1, &lists[k++], speech);
            printf("%-22s %6zu | %8.3f %8.3f %6d %6d | %5.1f\n", form.name, n, r.ms, bare.ms, r.steps, r.status,
                   load1());
            fflush(stdout);
        }
    }
    // beam search copies each decoder's grammar into its candidates at every step
    kestu_full_params beam = kestu_full_default_params(KESTU_SAMPLING_BEAM_SEARCH);
    beam.n_threads         = 1;
    beam.language          = "en";
    beam.no_timestamps     = true;
    beam.log_progress      = false;
    beam.log_segments_live = false;
    const int      width     = beam.beam_width;
    const run_step bare_beam = time_steps(ctx, beam, nullptr, speech, width);
    printf("beam search of width %d:\n", width);
    k = 0;
    for (const word_form & form : WORD_FORMS) {
        for (const size_t n : { (size_t) 1000, (size_t) 10000 }) {
            const run_step r = time_steps(ctx, beam, &lists[k++], speech, width);
            printf("%-22s %6zu | %8.3f %8.3f %6d %6d | %5.1f\n", form.name, n, r.ms, bare_beam.ms, r.steps, r.status,
                   load1());
            fflush(stdout);
        }
    }
    kestu_free(ctx);
    return 0;
}

// ---------------------------------------------------------------------------
// single rows, each in a process of its own

// processor time of the calling thread, ms
double thread_ms() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// the process's peak resident memory so far, MB
double peak_mb() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024.0;
}

// resident memory now, MB
double resident_mb() {
    long  pages = 0, resident = 0;
    FILE * f    = fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return -1;
    }
    const int n = fscanf(f, "%ld %ld", &pages, &resident);
    fclose(f);
    return n == 2 ? resident * (double) sysconf(_SC_PAGESIZE) / (1024.0 * 1024.0) : -1;
}

struct decoding_figures {
    double first_ms  = 0; // the first step: filterings from copies of the start
    double mean_ms   = 0; // of the later steps
    double median_ms = 0;
    double most_ms   = 0; // the costliest step
    double filter_ms = 0; // the later steps' filterings, copies and acceptances, per step
    double copy_ms   = 0;
    double accept_ms = 0;
    int    steps     = 0;
};

// A decoding of n_steps played out with `width` decoders, timing only the
// grammar's work: filtering, acceptance and (with more than one decoder) the
// copies beam search makes. Each decoder takes an allowed token a step, a
// long one when some are 4 bytes or more. With more than one, each decoder
// proposes `width` distinct tokens, each on a copy of its grammar state,
// and the decoders take the proposals back in a shuffled order (where the
// driver ranks them), so that they go on from one another's states.
decoding_figures play_out_decoders(const kestu_vocab & vocab, const rule_list & grammar, int n_steps, int width) {
    kestu_grammar start = kestu_grammar_init(grammar.ptrs.data(), grammar.ptrs.size(), 0);
    // as in a run: the check before decoding filters the start, and each
    // decoder begins with a copy of it
    kestu_grammar_rejected_tokens(vocab, start);
    std::vector<kestu_grammar> decoders(width, start);

    struct proposal {
        kestu_grammar grammar;
        kestu_token   token;
    };
    std::vector<proposal> proposals;
    std::mt19937          rng(11);
    std::vector<double>   steps;
    double                filter_ms = 0, copy_ms = 0, accept_ms = 0; // after the first step
    std::vector<bool>     rejected(vocab.token_eot);
    for (int step = 0; step < n_steps; ++step) {
        double ms = 0;
        auto   add = [&](double & part, double t0) {
            const double d = thread_ms() - t0;
            ms += d;
            part += step > 0 ? d : 0;
        };
        proposals.clear();
        std::vector<kestu_token> taken; // greedy: its one token
        for (kestu_grammar & g : decoders) {
            if (g.stacks.empty()) {
                continue;
            }
            auto                           a       = thread_ms();
            const std::vector<kestu_token> rejects = kestu_grammar_rejected_tokens(vocab, g);
            add(filter_ms, a);
            std::fill(rejected.begin(), rejected.end(), false);
            for (const kestu_token id : rejects) {
                rejected[id] = true;
            }
            std::vector<kestu_token> allowed, long_ones;
            for (kestu_token id = 0; id < vocab.token_eot; ++id) {
                if (!rejected[id]) {
                    allowed.push_back(id);
                    if (vocab.id_to_token.at(id).size() >= 4) {
                        long_ones.push_back(id);
                    }
                }
            }
            std::vector<kestu_token> & from = long_ones.empty() ? allowed : long_ones;
            std::shuffle(from.begin(), from.end(), rng);
            from.resize(std::min(from.size(), (size_t) width));
            if (width == 1) {
                taken = from;
                continue;
            }
            a = thread_ms();
            for (const kestu_token id : from) {
                proposals.push_back({ g, id });
            }
            add(copy_ms, a);
        }
        if (width == 1) {
            if (taken.empty()) {
                break;
            }
            const auto b = thread_ms();
            kestu_grammar_accept_token(vocab, decoders[0], taken[0]);
            add(accept_ms, b);
        } else {
            if (proposals.empty()) {
                break;
            }
            std::shuffle(proposals.begin(), proposals.end(), rng);
            for (size_t j = 0; j < decoders.size(); ++j) {
                const proposal & p = proposals[j % proposals.size()];
                const auto       b = thread_ms();
                decoders[j]        = p.grammar;
                add(copy_ms, b);
                const auto c = thread_ms();
                kestu_grammar_accept_token(vocab, decoders[j], p.token);
                add(accept_ms, c);
            }
        }
        steps.push_back(ms);
    }
    decoding_figures f;
    f.steps = (int) steps.size();
    if (f.steps > 1) {
        f.filter_ms = filter_ms / (f.steps - 1);
        f.copy_ms   = copy_ms / (f.steps - 1);
        f.accept_ms = accept_ms / (f.steps - 1);
    }
    if (!steps.empty()) {
        f.first_ms = steps.front();
        f.most_ms  = *std::max_element(steps.begin(), steps.end());
        f.median_ms = median(std::vector<double>(steps.begin() + 1, steps.end()));
        f.mean_ms   = f.filter_ms + f.copy_ms + f.accept_ms;
    }
    return f;
}

int list_row(size_t n_words, int width) {
    // the vocabulary of the word-list tables, and as many listed words as asked
    const std::vector<std::string> words = random_words(std::max<size_t>(30000, 3 * n_words), 5);
    const std::vector<std::string> texts = word_vocab(std::vector<std::string>(words.begin(), words.begin() + 30000));
    const kestu_vocab              vocab = vocab_of(texts);
    std::vector<std::string>       listed;
    for (size_t i = 0; i < words.size() && listed.size() < n_words; i += 3) {
        listed.push_back(words[i]);
    }
    const word_form & form = WORD_FORMS[1];
    const rule_list   grammar(word_list_grammar(form, listed));
    const double      before = resident_mb();
    const double      cpu0   = cpu_ms();
    const auto        t0     = clock::now();
    const decoding_figures f = play_out_decoders(vocab, grammar, 40, width);
    printf("%-18s %7zu %5d | %9.2f %8.3f %8.3f %9.2f | %8.3f %8.3f %8.3f | %6d | %9.1f %9.1f | %8.0f %8.0f | %5.1f\n",
           form.name, n_words, width, f.first_ms, f.mean_ms, f.median_ms, f.most_ms, f.filter_ms, f.copy_ms,
           f.accept_ms, f.steps, ms_since(t0), cpu_ms() - cpu0, before, peak_mb(), load1());
    return 0;
}

// Rules in the usual notation, one a line: name ::= items, where an item is
// a literal "...", a set [...] (ranges a-z; ^ first for its complement), the
// name of a rule, or | between alternatives; \n, \t, \\, \", \] and \xHH
// escape a character. The first rule is the start.
std::vector<rule> rules_of(const std::vector<std::string> & lines) {
    std::vector<std::string> names;
    for (const std::string & line : lines) {
        names.push_back(line.substr(0, line.find(' ')));
    }
    auto index_of = [&](const std::string & name) {
        const auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) {
            fprintf(stderr, "no rule %s\n", name.c_str());
            exit(1);
        }
        return (uint32_t) (it - names.begin());
    };
    std::vector<rule> rules;
    for (const std::string & line : lines) {
        const char * c = line.c_str() + line.find("::=") + 3;
        auto         character = [&]() -> uint32_t {
            if (*c != '\\') {
                return (unsigned char) *c++;
            }
            c++;
            const char e = *c++;
            if (e == 'x') {
                const uint32_t v = (uint32_t) strtoul(std::string(c, 2).c_str(), nullptr, 16);
                c += 2;
                return v;
            }
            return e == 'n' ? '\n' : e == 't' ? '\t' : (unsigned char) e;
        };
        rule r;
        while (*c != 0) {
            if (*c == ' ') {
                c++;
            } else if (*c == '|') {
                r.push_back({ KESTU_GRETYPE_ALT, 0 });
                c++;
            } else if (*c == '"') {
                for (c++; *c != '"';) {
                    r.push_back({ KESTU_GRETYPE_CHAR, character() });
                }
                c++;
            } else if (*c == '[') {
                c++;
                const bool negated = *c == '^';
                c += negated;
                bool first = true;
                while (*c != ']') {
                    const kestu_gretype t = !first ? KESTU_GRETYPE_CHAR_ALT
                                            : negated ? KESTU_GRETYPE_CHAR_NOT
                                                      : KESTU_GRETYPE_CHAR;
                    r.push_back({ t, character() });
                    if (c[0] == '-' && c[1] != ']') {
                        c++;
                        r.push_back({ KESTU_GRETYPE_CHAR_RNG_UPPER, character() });
                    }
                    first = false;
                }
                c++;
            } else {
                const char * end = c;
                while (*end != 0 && *end != ' ') {
                    end++;
                }
                r.push_back({ KESTU_GRETYPE_RULE_REF, index_of(std::string(c, end)) });
                c = end;
            }
        }
        r.push_back({ KESTU_GRETYPE_END, 0 });
        rules.push_back(r);
    }
    return rules;
}

const std::vector<std::string> FREE_TEXT = { R"(root ::= [^\n] root | "")" };
const std::vector<std::string> LETTERS   = { R"(root ::= [a-zA-Z ,.'] root | ".")" };
const std::vector<std::string> JSON      = {
    R"(root ::= object)",
    R"(value ::= object | array | string | number | "true" ws | "false" ws | "null" ws)",
    R"(object ::= "{" ws "}" ws | "{" ws pair pairs "}" ws)",
    R"(pairs ::= "," ws pair pairs | "")",
    R"(pair ::= string ":" ws value)",
    R"(array ::= "[" ws "]" ws | "[" ws value items "]" ws)",
    R"(items ::= "," ws value items | "")",
    R"(string ::= "\"" chars "\"" ws)",
    R"(chars ::= char chars | "")",
    R"(char ::= [^"\\\x00-\x1F] | "\\" escape)",
    R"(escape ::= ["\\/bfnrt] | "u" hex hex hex hex)",
    R"(hex ::= [0-9a-fA-F])",
    R"(number ::= int frac exp ws)",
    R"(int ::= "-" natural | natural)",
    R"(natural ::= [0-9] | [1-9] digits)",
    R"(digits ::= [0-9] digits | [0-9])",
    R"(frac ::= "." digits | "")",
    R"(exp ::= [eE] sign digits | "")",
    R"(sign ::= [-+] | "")",
    R"(ws ::= [ \t\n] ws | "")",
};

int run_row(const std::string & which, int width) {
    std::vector<std::pair<const char *, std::vector<std::string>>> grammars;
    if (which == "free-text" || which == "three") {
        grammars.push_back({ "free text", FREE_TEXT });
    }
    if (which == "letters" || which == "three") {
        grammars.push_back({ "letters", LETTERS });
    }
    if (which == "three") {
        grammars.push_back({ "JSON", JSON });
    }
    if (grammars.empty()) {
        fprintf(stderr, "--run free-text, letters or three\n");
        return 1;
    }
    const byte_level_model model(word_vocab(random_words(30000, 5)));
    kestu_context *        ctx = model.ctx;
    const std::vector<float> audio  = read_clip(SAMPLES + "/01.f32");
    kestu_full_params        params = kestu_full_default_params(width > 1 ? KESTU_SAMPLING_BEAM_SEARCH
                                                                           : KESTU_SAMPLING_GREEDY);
    params.beam_width               = width > 1 ? width : params.beam_width;
    params.n_threads                = 1;
    params.log_progress             = false;
    params.log_segments_live        = false;
    params.no_timestamps            = true;
    // end of text held back, so that a run decodes until the grammar or the window ends it
    step_counter counter;
    counter.block_eot = true;
    counter.eot       = kestu_token_eot(ctx);
    counter.attach(params);

    kestu_reset_timings(ctx);
    double       cpu0     = cpu_ms();
    const int    bare     = kestu_full(ctx, params, audio.data(), (int) audio.size());
    const double bare_s   = (cpu_ms() - cpu0) / 1e3;
    const double bare_smp = ctx->state->t_sample_us / 1e6;
    const int    bare_n   = counter.n_steps;
    double       total  = 0;
    for (const auto & [name, lines] : grammars) {
        const rule_list grammar(rules_of(lines));
        kestu_full_params p  = params;
        p.grammar_rule_list  = grammar.ptrs.data();
        p.grammar_rule_count = grammar.ptrs.size();
        counter.n_steps      = 0;
        kestu_reset_timings(ctx);
        cpu0                 = cpu_ms();
        const int    status  = kestu_full(ctx, p, audio.data(), (int) audio.size());
        const double s       = (cpu_ms() - cpu0) / 1e3;
        total += s;
        printf("%-10s | %9.2f %9.2f | %9.2f %9.2f | %6d %6d | %7d %7d | %8.0f | %5.1f\n", name, s, bare_s,
               ctx->state->t_sample_us / 1e6, bare_smp, status, bare, counter.n_steps, bare_n, peak_mb(), load1());
        fflush(stdout);
    }
    if (grammars.size() > 1) {
        printf("%-10s | %9.2f\n", "together", total);
    }
    return 0;
}

int shipped_list_row(int width) {
    const std::string model_path = std::string(KESTU_MODELS_DIR) + "/digits-tiny-f16.bin";
    kestu_context *   ctx = kestu_init_from_file_with_params(model_path.c_str(), kestu_context_default_params());
    if (ctx == nullptr) {
        fprintf(stderr, "cannot load %s\n", model_path.c_str());
        return 1;
    }
    std::vector<std::string> words = { "zero", "one",  "two", "three", "four", "five", "six",
                                       "seven", "eight", "nine", "oh",   "yes", "no",  "up",
                                       "down", "left", "right", "stop", "go",   "on",  "off" };
    for (const std::string & w : random_words(10000, 5)) {
        if (words.size() < 10000) {
            words.push_back(w);
        }
    }
    const rule_list grammar(word_list_grammar(WORD_FORMS[1], words));

    kestu_full_params params = worker_like_params(1);
    if (width > 1) {
        params                   = kestu_full_default_params(KESTU_SAMPLING_BEAM_SEARCH);
        params.beam_width        = width;
        params.n_threads         = 1;
        params.language          = "en";
        params.no_timestamps     = true;
        params.log_progress      = false;
        params.log_segments_live = false;
    }
    std::vector<std::vector<float>> clips;
    for (int i = 1; i <= 10; ++i) {
        char name[16];
        snprintf(name, sizeof name, "/%02d.f32", i);
        clips.push_back(read_clip(SAMPLES + name));
    }
    step_counter counter;
    counter.attach(params);
    kestu_full(ctx, params, clips[0].data(), (int) clips[0].size()); // warm-up
    for (const bool with : { false, true }) {
        kestu_full_params p = params;
        if (with) {
            p.grammar_rule_list  = grammar.ptrs.data();
            p.grammar_rule_count = grammar.ptrs.size();
        }
        counter.n_steps    = 0;
        const double cpu0  = cpu_ms();
        const auto   t0    = clock::now();
        int          status = 0;
        for (const std::vector<float> & c : clips) {
            status |= kestu_full(ctx, p, c.data(), (int) c.size());
        }
        printf("%-8s %5d | %9.1f %9.1f | %7d | %6d | %8.0f | %5.1f\n", with ? "list" : "none", width,
               ms_since(t0) / clips.size(), (cpu_ms() - cpu0) / clips.size(), counter.n_steps, status, peak_mb(),
               load1());
        fflush(stdout);
    }
    kestu_free(ctx);
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    quiet_logs();
    if (argc > 1 && strcmp(argv[1], "--words") == 0) {
        return word_lists();
    }
    if (argc > 3 && strcmp(argv[1], "--list") == 0) {
        printf("machine of %d cores, 1 thread; per step of a played-out decoding, the grammar's work in ms of "
               "processor time; the whole row's, wall and processor; memory in MB\n",
               cores());
        printf("%-18s %7s %5s | %9s %8s %8s %9s | %8s %8s %8s | %6s | %9s %9s | %8s %8s | %5s\n", "form",
               "words", "decs", "first", "mean", "median", "most", "filter", "copy", "accept", "steps", "wall", "cpu",
               "before", "peak", "load");
        return list_row((size_t) atol(argv[2]), atoi(argv[3]));
    }
    if (argc > 2 && strcmp(argv[1], "--run") == 0) {
        const int width = argc > 3 ? atoi(argv[3]) : 5;
        printf("machine of %d cores, 1 thread; %s of width %d, byte-level random-weight model, clip 01, end of text "
               "held back; processor time in s, of them sampling (with the grammar's work), decoder steps, memory "
               "in MB\n",
               cores(), width > 1 ? "beam search" : "greedy", width);
        printf("%-10s | %9s %9s | %9s %9s | %6s %6s | %7s %7s | %8s | %5s\n", "grammar", "run", "no gram.",
               "sampling", "no gram.", "code", "code", "steps", "steps", "peak", "load");
        return run_row(argv[2], width);
    }
    if (argc > 2 && strcmp(argv[1], "--shipped-list") == 0) {
        printf("machine of %d cores, 1 thread; shipped model, ten clips, list of 10,000 words; ms per clip, wall "
               "and processor, decoder steps of the ten\n",
               cores());
        printf("%-8s %5s | %9s %9s | %7s | %6s | %8s | %5s\n", "list", "width", "clip", "cpu", "steps", "code",
               "peak", "load");
        return shipped_list_row(atoi(argv[2]));
    }
    const std::string model_path = std::string(KESTU_MODELS_DIR) + "/digits-tiny-f16.bin";
    kestu_context *   ctx = kestu_init_from_file_with_params(model_path.c_str(), kestu_context_default_params());
    if (ctx == nullptr) {
        fprintf(stderr, "cannot load %s\n", model_path.c_str());
        return 1;
    }
    const std::vector<float> audio = read_clip(SAMPLES + "/01.f32");

    const kestu_full_params params = worker_like_params(1);
    kestu_full(ctx, params, audio.data(), (int) audio.size()); // warm-up
    const timed plain = time_full(ctx, params, nullptr, audio);

    printf("machine: %d cores; shipped model, clip 01 (%.1f s), greedy, 1 thread\n", cores(),
           audio.size() / (double) KESTU_SAMPLE_RATE);
    printf("times in ms (median of %d runs); load = 1-minute load average\n\n", REPS);
    printf("%7s | %8s %9s %6s | %9s %9s | %5s | %s\n", "rules", "check", "refusal", "code", "run", "no gram.",
           "load", "text");
    for (int n : { 10000, 20000, 40000, 100000 }) {
        const rule_list   good(chain_grammar(n, false));
        const rule_list   bad(chain_grammar(n, true));
        const double      check   = time_init(good);
        const timed       refused = time_full(ctx, params, &bad, audio);
        const timed       run     = time_full(ctx, params, &good, audio);
        const std::string text    = run.status == 0 ? transcript(ctx) : "(status " + std::to_string(run.status) + ")";
        printf("%7d | %8.1f %9.1f %6d | %9.1f %9.1f | %5.1f | %s\n", n, check, refused.ms, refused.status, run.ms,
               plain.ms, load1(), text.c_str());
        fflush(stdout);
    }
    kestu_free(ctx);

    const int status = utf8_case(params, audio);
    return status != 0 ? status : word_lists();
}
