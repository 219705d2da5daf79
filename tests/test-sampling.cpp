// Sampling: argmax and draws with the per-decoder generator, the timestamp
// statistics of each token record, draws over a vocabulary of a model's size
// that are the standard distribution's and allocate nothing, independence
// from the thread count, beam proposals, and beam search over a tiny
// synthetic model compared with an exhaustive search of every sequence.

#include "decode-test-vocab.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <thread>

// The program's allocations, counted on the thread that asks: a draw must
// take no memory, whatever the allocator would do with it. (Every form of
// new and delete is the program's, so that each pair meets.)
static thread_local bool counting_allocations = false;
// Incremented only while counting_allocations is set on the same thread, so allocations made by
// other threads are never counted. The tests therefore run the code they measure on the calling
// thread.
static thread_local long n_allocations        = 0;

// A request for zero bytes becomes one byte, so operator new(0) still gets a usable pointer from
// malloc instead of a null that the throwing form would turn into bad_alloc. A request is counted
// even when malloc then fails.
static void * counted_alloc(std::size_t n) noexcept {
    if (counting_allocations) {
        ++n_allocations;
    }
    return std::malloc(n == 0 ? 1 : n);
}

// The throwing form: a null pointer from malloc can only mean failure here, so it becomes
// std::bad_alloc. Every other allocating form goes through counted_alloc too, so each request is
// counted exactly once.
void * operator new(std::size_t n) {
    if (void * p = counted_alloc(n)) {
        return p;
    }
    throw std::bad_alloc();
}

// Forwarding to the scalar form gives arrays the same count and the same failure behaviour.
void * operator new[](std::size_t n) {
    return operator new(n);
}

// The nothrow forms hand a malloc failure back as null, as their callers expect, instead of
// throwing.
void * operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return counted_alloc(n);
}

void * operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return counted_alloc(n);
}

// Every form of new gets its memory from malloc, so every form of delete gives it back with free.
void operator delete(void * p) noexcept {
    std::free(p);
}

void operator delete[](void * p) noexcept {
    std::free(p);
}

// The sized forms ignore the size because free needs none.
void operator delete(void * p, std::size_t) noexcept {
    std::free(p);
}

void operator delete[](void * p, std::size_t) noexcept {
    std::free(p);
}

// The nothrow deletes run only when a constructor throws after a nothrow new; they free the same
// way.
void operator delete(void * p, const std::nothrow_t &) noexcept {
    std::free(p);
}

void operator delete[](void * p, const std::nothrow_t &) noexcept {
    std::free(p);
}

namespace {

// probabilities straight into a decoder, as logits processing leaves them
void set_probs(kestu_decoder & d, const std::vector<float> & probs) {
    // The row is taken as already normalised, so logits are set equal to the log-probabilities. A
    // probability of 0 (or NaN, since NaN > 0 is false) becomes -inf rather than a log of zero;
    // for example 0.25 gives about -1.386. probs itself keeps any NaN or inf as given.
    d.probs = probs;
    d.logprobs.resize(probs.size());
    d.logits.resize(probs.size());
    for (size_t i = 0; i < probs.size(); ++i) {
        d.logprobs[i] = probs[i] > 0.0f ? std::log(probs[i]) : -INFINITY;
        d.logits[i]   = d.logprobs[i];
    }
}

// the driver's way of running the job: w - 1 threads plus the caller
void run_job(kestu_state & st, const kestu_context & ctx, const kestu_full_params & p, float t, int n_dec, int n_threads,
             std::vector<std::vector<kestu_beam_candidate>> & cands) {
    // One counter is shared by reference with every kestu_decoder_job call of this run. It starts
    // at 0 on each run, so runs are independent of each other.
    std::atomic<int32_t>     next{0};
    // No more threads than decoders: for example 1 decoder with 8 threads runs on the caller
    // alone, and n_threads of 1 or less starts no extra thread.
    const int                w = std::min(n_dec, n_threads);
    std::vector<std::thread> threads;
    for (int k = 1; k < w; ++k) {
        // The lambda captures next, st, ctx, p and cands by reference; they stay alive because
        // every thread is joined before run_job returns.
        threads.emplace_back([&] { kestu_decoder_job(next, n_dec, st, p, t, ctx, cands); });
    }
    // The caller does its own share of the job, so there are w workers in all.
    kestu_decoder_job(next, n_dec, st, p, t, ctx, cands);
    // Joining before returning keeps the captured references valid and makes every decoder's
    // result visible to the test.
    for (auto & th : threads) {
        th.join();
    }
}

// Each test gets a fresh state and a vocabulary of 6 text tokens and 4 timestamps. The checks
// treat ids at or above beg() as timestamps and ids below it as text.
class Sampling : public ::testing::Test {
protected:
    // 6 text tokens, 4 timestamps
    test_vocab                   tv{{}, 6, 4};
    // Each test gets its own state, so no decoder flag, sequence or generator carries over between
    // tests.
    std::unique_ptr<kestu_state> st = std::make_unique<kestu_state>();

    int beg() const { return tv.beg(); }
    int nv() const { return tv.n_vocab(); }

    // Builds an all-zero row of nv() entries and sets the listed ids. A repeated id keeps its last
    // value, and ids are not range-checked.
    std::vector<float> probs_with(std::initializer_list<std::pair<int, float>> entries) const {
        std::vector<float> p(nv(), 0.0f);
        for (const auto & e : entries) {
            p[e.first] = e.second;
        }
        return p;
    }
};

// Argmax must return the first maximum and must take no number from the generator; the generator
// is compared with a freshly seeded one after each case.
TEST_F(Sampling, ArgmaxTakesTheFirstMaximumAndLeavesTheGeneratorAlone) {
    struct argmax_case {
        std::vector<std::pair<int, float>> probs;
        int                                id;
    };
    // The second case has three entries tied at 0.25; the lowest id, 1, must win.
    const std::vector<argmax_case> cases = {
        {{{2, 0.5f}, {3, 0.3f}}, 2},
        {{{1, 0.25f}, {4, 0.25f}, {5, 0.25f}}, 1}, // ties: the lowest id
        {{{0, 0.1f}, {5, 0.7f}}, 5},
    };
    for (const auto & c : cases) {
        kestu_decoder & d = st->decoders[0];
        std::vector<float> probs(nv(), 0.0f);
        for (const auto & e : c.probs) {
            probs[e.first] = e.second;
        }
        set_probs(d, probs);
        // The generator is reseeded per case, so the check on 144 catches a draw made by this case
        // alone.
        d.rng = std::mt19937(0);
        const kestu_token_data t = kestu_sample_token(*tv.ctx, d, true);
        EXPECT_EQ(t.id, c.id);
        EXPECT_EQ(t.p, probs[c.id]);
        EXPECT_EQ(t.log_p, d.logprobs[c.id]);
        // Sampling itself leaves t0, t1 and t_dtw at -1.
        EXPECT_EQ(t.t0, -1);
        EXPECT_EQ(t.t1, -1);
        EXPECT_EQ(t.t_dtw, -1);
        // mt19937 equality compares the whole state, so even a single draw makes this fail.
        EXPECT_TRUE(d.rng == std::mt19937(0));
    }
}

// No token is made up where none is possible: token 0 would decode on as if
// it had been drawn.
TEST_F(Sampling, NothingPossibleGivesNoToken) {
    // An all-zero row: the argmax path and the drawing path must both return id -1 with p 0.
    kestu_decoder & d = st->decoders[0];
    set_probs(d, std::vector<float>(nv(), 0.0f));
    for (bool best : {true, false}) {
        const kestu_token_data t = kestu_sample_token(*tv.ctx, d, best);
        EXPECT_EQ(t.id, -1);
        EXPECT_EQ(t.p, 0.0f);
    }
    kestu_token_data drawn[3];
    // The count returned is the number of proposals filled; with no mass it must be 0 even though
    // room for 3 was given.
    EXPECT_EQ(kestu_sample_token_topk(*tv.ctx, d, 3, drawn), 0);
}

// Rows that are no distribution, through logits processing and each way of
// sampling: nothing but -inf and NaN leaves no token, and so does a NaN among
// finite logits or two +inf (their ratio is unknown); the decoder then fails
// at once. One +inf among finite logits takes every draw.
TEST_F(Sampling, NonFiniteLogitsFailTheDecoderOrTakeTheInfiniteToken) {
    // One text id below beg() and one timestamp id, beg() + 2, so both kinds of token are checked
    // as the +inf token.
    const int text_id = 3;
    const int ts_id   = beg() + 2;
    std::vector<float> finite(nv());
    for (int i = 0; i < nv(); ++i) {
        // Finite logits from -1 to -2.5, repeating every 7 ids; all are finite and not all equal.
        finite[i] = -1.0f - 0.25f * (float) (i % 7);
    }
    // The row is taken by value, so each case changes its own copy and finite stays untouched.
    auto with = [&](std::vector<float> row, std::initializer_list<std::pair<int, float>> set) {
        for (const auto & e : set) {
            row[e.first] = e.second;
        }
        return row;
    };
    // NaN on even ids and -inf on odd ids, so no entry can carry weight.
    std::vector<float> mixed(nv(), -INFINITY);
    for (int i = 0; i < nv(); i += 2) {
        mixed[i] = NAN;
    }

    struct dist_case {
        const char *       name;
        std::vector<float> row;
        int                id; // -1: no token is possible
    };
    const std::vector<dist_case> cases = {
        {"all -inf", std::vector<float>(nv(), -INFINITY), -1},
        {"all NaN", std::vector<float>(nv(), NAN), -1},
        {"NaN and -inf", mixed, -1},
        {"one NaN among finite", with(finite, {{2, NAN}}), -1},
        {"one +inf among finite", with(finite, {{text_id, INFINITY}}), text_id},
        {"one +inf timestamp among finite", with(finite, {{ts_id, INFINITY}}), ts_id},
        {"one +inf among -inf", with(std::vector<float>(nv(), -INFINITY), {{text_id, INFINITY}}), text_id},
        {"two +inf", with(finite, {{1, INFINITY}, {4, INFINITY}}), -1},
    };
    struct mode_case {
        const char *            name;
        kestu_sampling_strategy strategy;
        float                   temperature;
    };
    // Temperature 0 takes the argmax path and 0.7 takes the drawing path. Beam search uses
    // temperature 0 here.
    const mode_case modes[] = {
        {"greedy argmax", KESTU_SAMPLING_GREEDY, 0.0f},
        {"greedy draw", KESTU_SAMPLING_GREEDY, 0.7f},
        {"beam search", KESTU_SAMPLING_BEAM_SEARCH, 0.0f},
    };

    for (const auto & c : cases) {
        for (const auto & m : modes) {
            // Four seeds per case: when an +inf token is expected, it must take the draw under
            // every seed, not by luck of one.
            for (uint32_t seed = 0; seed < 4; ++seed) {
                SCOPED_TRACE(testing::Message() << c.name << ", " << m.name << ", seed " << seed);
                kestu_full_params p{};
                p.sampling_strategy = m.strategy;
                p.beam_width        = 4;

                // The row is the only one in st->logits; i_batch 0 points the decoder at it, as
                // decode_tiny does with concatenated rows.
                st->logits        = c.row;
                kestu_decoder & d = st->decoders[0];
                // Resetting clears failed, no_token and the sequence left by the previous case.
                test_reset_decoder(d);
                d.i_batch = 0;
                d.rng     = std::mt19937(seed);
                kestu_filter_logits(*tv.ctx, *st, d, p, m.temperature, nullptr);

                // One candidate list, for the single decoder the job runs over.
                std::vector<std::vector<kestu_beam_candidate>> cands(1);
                run_job(*st, *tv.ctx, p, m.temperature, 1, 1, cands);

                // In beam mode the job only proposes. The decoder is marked failed only once
                // kestu_beam_hand_out has seen that it has no proposals.
                if (m.strategy == KESTU_SAMPLING_BEAM_SEARCH) {
                    if (c.id < 0) {
                        EXPECT_TRUE(cands[0].empty());
                        std::vector<kestu_beam_candidate> merged;
                        // Step index 0 and a scratch merged list are passed; only the decoder's
                        // flags are checked afterwards.
                        kestu_beam_hand_out(*st, 1, 0, cands, merged);
                        EXPECT_TRUE(d.failed);
                        EXPECT_TRUE(d.no_token);
                        EXPECT_TRUE(d.sequence.tokens.empty());
                    } else {
                        // With beam width 4 there must be four proposals, each ending in the +inf
                        // token with p 1 and log_p 0: that token holds all the mass.
                        ASSERT_EQ(cands[0].size(), 4u);
                        for (const auto & cand : cands[0]) {
                            EXPECT_EQ(cand.sequence.tokens.back().id, c.id);
                            EXPECT_EQ(cand.sequence.tokens.back().p, 1.0f);
                            EXPECT_EQ(cand.sequence.tokens.back().log_p, 0.0f);
                        }
                    }
                    // Beam cases end here; the checks below are for greedy modes, where the job
                    // appends to the decoder directly.
                    continue;
                }
                if (c.id < 0) {
                    EXPECT_TRUE(d.failed);
                    EXPECT_TRUE(d.no_token);
                    EXPECT_TRUE(d.sequence.tokens.empty());
                } else {
                    EXPECT_FALSE(d.failed);
                    ASSERT_EQ(d.sequence.tokens.size(), 1u);
                    EXPECT_EQ(d.sequence.tokens[0].id, c.id);
                    EXPECT_EQ(d.sequence.tokens[0].p, 1.0f);
                    EXPECT_EQ(d.sequence.tokens[0].log_p, 0.0f);
                    // A single token of probability 1 adds log 1 = 0 to the sum.
                    EXPECT_EQ(d.sequence.sum_logprobs_all, 0.0);
                }
            }
        }
    }
}

// Trace of the first case: text token 1 has 0.6, and timestamps beg+1 and beg+2 have 0.1 and 0.3.
// So timestamp_id is beg+2, timestamp_p_sum is 0.4, and timestamp_p is 0.3/(0.4 + 1e-10), about
// 0.75.
TEST_F(Sampling, TimestampStatisticsOfEveryRecord) {
    struct ts_case {
        const char *                       name;
        std::vector<std::pair<int, float>> probs; // offsets >= 100 are timestamps beg + (x - 100)
        bool                               best;
        int                                id;         // expected token (argmax cases)
        int                                ts_greedy;  // expected timestamp_id; -1: beg for beam, 0 for greedy
        double                             ts_max;
        double                             ts_sum;
    };
    // In the fourth case the argmax is the timestamp beg+2 itself (0.7 beats 0.2), and the
    // timestamp sum is 0.1 + 0.7 = 0.8.
    const std::vector<ts_case> cases = {
        {"text token, most probable timestamp", {{1, 0.6f}, {101, 0.1f}, {102, 0.3f}}, true, 1, 102, 0.3, 0.4},
        {"equal timestamps: the lowest", {{1, 0.6f}, {101, 0.2f}, {103, 0.2f}}, true, 1, 101, 0.2, 0.4},
        {"no timestamp mass", {{2, 1.0f}}, true, 2, -1, 0.0, 0.0},
        {"a timestamp token is its own", {{1, 0.2f}, {101, 0.1f}, {102, 0.7f}}, true, 102, 102, 0.7, 0.8},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> probs(nv(), 0.0f);
        for (const auto & e : c.probs) {
            // An offset of 100 or more maps to a timestamp, for example 102 to beg() + 2; smaller
            // values are text ids as they stand.
            probs[e.first >= 100 ? beg() + e.first - 100 : e.first] = e.second;
        }
        const int id = c.id >= 100 ? beg() + c.id - 100 : c.id;
        kestu_decoder & d = st->decoders[0];
        set_probs(d, probs);

        const kestu_token_data g = kestu_sample_token(*tv.ctx, d, true);
        ASSERT_EQ(g.id, id);
        // ts_greedy -1 marks a row with no timestamp mass: the argmax path then reports
        // timestamp_id 0.
        const int want_ts = c.ts_greedy < 0 ? 0 : (c.ts_greedy >= 100 ? beg() + c.ts_greedy - 100 : c.ts_greedy);
        EXPECT_EQ(g.timestamp_id, want_ts);
        EXPECT_FLOAT_EQ(g.timestamp_p_sum, (float) c.ts_sum);
        // A timestamp token is its own most probable timestamp, so its timestamp_p equals its p. A
        // text token gets the largest timestamp probability divided by the timestamp sum.
        if (id >= beg()) {
            EXPECT_EQ(g.timestamp_p, g.p);
        } else {
            EXPECT_FLOAT_EQ(g.timestamp_p, (float) (c.ts_max / (c.ts_sum + 1e-10)));
        }

        // beam proposals: the same statistics, but beg when no timestamp has mass
        d.rng = std::mt19937(1);
        kestu_token_data drawn[4];
        // Proposals are draws, so a row with a single token of mass, as in the third case, still
        // fills all four.
        ASSERT_EQ(kestu_sample_token_topk(*tv.ctx, d, 4, drawn), 4);
        for (const kestu_token_data & t : drawn) {
            if (t.id >= beg()) {
                EXPECT_EQ(t.timestamp_id, t.id);
                EXPECT_EQ(t.timestamp_p, t.p);
            } else {
                // Unlike the argmax path, proposals report beg() when no timestamp has mass.
                EXPECT_EQ(t.timestamp_id, c.ts_greedy < 0 ? beg() : want_ts);
            }
            EXPECT_FLOAT_EQ(t.timestamp_p_sum, (float) c.ts_sum);
        }
    }
}

// Mass 0.5, 0.3 and 0.2 sums to 1. NaN and +inf entries must never be drawn.
TEST_F(Sampling, DrawsFollowTheProbabilitiesAndSkipBrokenWeights) {
    std::vector<float> probs = probs_with({{0, 0.5f}, {2, 0.3f}, {beg() + 1, 0.2f}});
    // set_probs turns the NaN into a -inf log-probability and keeps NaN in probs. The +inf entry
    // keeps inf in both.
    probs[4]                 = NAN; // a broken entry weighs nothing
    probs[5]                 = INFINITY;
    kestu_decoder & d        = st->decoders[0];
    set_probs(d, probs);
    d.rng = std::mt19937(0);

    // Each count must lie within 5 standard deviations of n times p. For p 0.5 that is 20000 ±
    // 500, since sigma is sqrt(40000 × 0.25) = 100. Tokens of weight 0 have sigma 0, so they must
    // never appear.
    const int        n = 40000;
    std::vector<int> counts(nv(), 0);
    for (int k = 0; k < n; ++k) {
        const kestu_token_data t = kestu_sample_token(*tv.ctx, d, false);
        ASSERT_GE(t.id, 0);
        ASSERT_LT(t.id, nv());
        counts[t.id]++;
        // The p reported is exactly the stored probability of the drawn id.
        ASSERT_EQ(t.p, probs[t.id]);
    }
    for (int id = 0; id < nv(); ++id) {
        // NaN and inf count as weight 0 in the expectation, matching the comment on 318.
        const double p     = std::isfinite(probs[id]) ? probs[id] : 0.0;
        const double sigma = std::sqrt(n * p * (1 - p));
        EXPECT_NEAR(counts[id], n * p, 5 * sigma + 1e-9) << id;
    }
}

// ---------------------------------------------------------------------------
// draws over a vocabulary of a model's size

// The draw as the standard library's discrete distribution makes it from
// the weights of the probabilities, k times from one distribution, a draw of
// weight 0 moved to the nearest token of weight, before it if there is one:
// the tokens each seed gives.
std::vector<int> reference_draws(const std::vector<float> & probs, std::mt19937 & rng, int k) {
    // Weights are doubles. NaN, inf, zero and negative probabilities all count as 0.
    std::vector<double> w(probs.size());
    double              sum = 0.0;
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = std::isfinite(probs[i]) && probs[i] > 0.0f ? probs[i] : 0.0;
        sum += w[i];
    }
    std::vector<int> ids;
    // A row with no weight gives no ids; the caller asserts the full count, so every row it uses
    // must carry some weight.
    if (!(sum > 0.0)) {
        return ids;
    }
    // One distribution is built and drawn from k times, so the generator advances exactly as the
    // library's distribution advances it over k draws.
    std::discrete_distribution<int> dist(w.begin(), w.end());
    for (int j = 0; j < k; ++j) {
        int id = dist(rng);
        // A weight-0 index is moved to the nearest weighted index before it, and only if none
        // exists, to the nearest after it. For example, with weight only at 2 and 6, a draw of 4
        // becomes 2.
        if (w[id] == 0.0) {
            int to = id;
            for (int b = id - 1; b >= 0 && to == id; --b) {
                to = w[b] > 0.0 ? b : to;
            }
            for (int f = id + 1; f < (int) w.size() && to == id; ++f) {
                to = w[f] > 0.0 ? f : to;
            }
            id = to;
        }
        ids.push_back(id);
    }
    return ids;
}

// Probability rows of a model's vocabulary as logits processing leaves them,
// and some that it never leaves, over 51,864 tokens.
struct ModelSizeDraws : ::testing::Test {
    // 50256 text tokens and 1501 timestamps.
    test_vocab tv{{}, 50256, 1501};

    // The rows are built from a generator seeded with 5, so every call rebuilds the same rows.
    std::vector<std::pair<const char *, std::vector<float>>> rows() const {
        const int                       n = tv.n_vocab();
        std::mt19937                    gen(5);
        std::normal_distribution<float> logit(0.0f, 2.0f);
        std::vector<float>              logits(n);
        for (float & x : logits) {
            x = logit(gen);
        }
        // Softmax in double over ids [from, to) only, with zero elsewhere. Temperature 0.2
        // multiplies every logit by 5, which makes the row sharply peaked.
        auto softmax = [&](float temperature, int from, int to) {
            std::vector<float> p(n, 0.0f);
            double             s = 0.0;
            for (int i = from; i < to; ++i) {
                s += std::exp((double) logits[i] / temperature);
            }
            for (int i = from; i < to; ++i) {
                p[i] = (float) (std::exp((double) logits[i] / temperature) / s);
            }
            return p;
        };
        // Each weight is at most 1/n, so this row sums to about 0.5. It is left unnormalised
        // because both the draws and the reference work from weights.
        std::vector<float> flat(n);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (float & x : flat) {
            x = u(gen) / (float) n;
        }
        // The first 1000 tokens are zeroed. From id 1000, every 997th entry is broken: even ids
        // get inf and odd ids NaN, so 1000 gets inf and 1997 gets NaN.
        std::vector<float> broken = softmax(1.0f, 0, n);
        std::fill(broken.begin(), broken.begin() + 1000, 0.0f); // the first tokens weigh nothing
        for (int i = 1000; i < n; i += 997) {
            broken[i] = i % 2 ? NAN : INFINITY;
        }
        // first holds a single weight of 0.25, deliberately not 1, so the draw cannot rely on the
        // row summing to 1.
        std::vector<float> last(n, 0.0f), first(n, 0.0f);
        last[n - 1] = 1.0f;
        first[0]    = 0.25f;
        return {
            {"flat", flat},
            {"temperature 1", softmax(1.0f, 0, n)},
            {"temperature 0.2", softmax(0.2f, 0, n)},
            {"text only", softmax(1.0f, 0, tv.eot())},
            {"timestamps only", softmax(0.5f, tv.beg(), n)},
            {"zeros and broken entries", broken},
            {"only the last token", last},
            {"only the first token", first},
        };
    }
};

// Every draw gives the token the standard library's distribution gives for
// the same generator, and leaves the generator where the distribution does:
// greedy draws one at a time, then beam steps of five.
TEST_F(ModelSizeDraws, DrawsAreTheStandardDistributionsForEverySeed) {
    // 12 greedy draws and 6 beam steps of 5 make 42 draws, all taken in order from one reference
    // sequence. Greedy and beam calls must share the generator without skipping numbers.
    constexpr int GREEDY = 12, STEPS = 6, WIDTH = 5;
    auto            st = std::make_unique<kestu_state>();
    kestu_decoder & d  = st->decoders[0];
    for (const auto & [name, probs] : rows()) {
        set_probs(d, probs);
        for (uint32_t seed = 0; seed < 6; ++seed) {
            SCOPED_TRACE(testing::Message() << name << ", seed " << seed);
            std::mt19937           ref(seed);
            // The reference generator advances as the reference draws are made, and is compared
            // with the decoder's generator on 451.
            const std::vector<int> want = reference_draws(probs, ref, GREEDY + STEPS * WIDTH);
            ASSERT_EQ(want.size(), (size_t) (GREEDY + STEPS * WIDTH));
            d.rng = std::mt19937(seed);
            for (int k = 0; k < GREEDY; ++k) {
                ASSERT_EQ(kestu_sample_token(*tv.ctx, d, false).id, want[k]) << "draw " << k;
            }
            for (int step = 0; step < STEPS; ++step) {
                kestu_token_data drawn[WIDTH];
                ASSERT_EQ(kestu_sample_token_topk(*tv.ctx, d, WIDTH, drawn), WIDTH);
                for (int k = 0; k < WIDTH; ++k) {
                    ASSERT_EQ(drawn[k].id, want[GREEDY + step * WIDTH + k]) << "beam step " << step << ", draw " << k;
                }
            }
            // Equal generator states prove that each draw used exactly as many random numbers as
            // the library's distribution does.
            EXPECT_TRUE(d.rng == ref);
        }
    }
}

// Draws at a model's size take no memory: a greedy step of eight decoders
// above temperature 0 (their sequences have room) and beam proposals alike,
// so their cost does not hang on what the allocator does with a
// vocabulary's worth of memory freed at every draw.
TEST_F(ModelSizeDraws, DrawsAllocateNothing) {
    auto                  st   = std::make_unique<kestu_state>();
    const auto            all  = rows();
    // Entry 1 is the "temperature 1" row.
    const std::vector<float> & probs = all[1].second;
    for (int j = 0; j < KESTU_MAX_DECODERS; ++j) {
        kestu_decoder & d = st->decoders[j];
        test_reset_decoder(d);
        set_probs(d, probs);
        d.rng = std::mt19937(j);
        // Reserved before counting starts, so appending 20 tokens needs no allocation.
        d.sequence.tokens.reserve(64);
    }
    kestu_full_params p{};
    p.sampling_strategy = KESTU_SAMPLING_GREEDY;
    // Greedy steps are given an empty list of candidate lists.
    std::vector<std::vector<kestu_beam_candidate>> none;

    // The count is reset and then switched on; the rows and states built above are not counted.
    n_allocations        = 0;
    counting_allocations = true;
    for (int step = 0; step < 20; ++step) {
        // The counter is reset each step, so each call goes over all decoders.
        std::atomic<int32_t> next{ 0 };
        // This runs on the calling thread, so the thread_local counter sees its allocations.
        // Temperature 0.7 makes it draw rather than take the argmax.
        kestu_decoder_job(next, KESTU_MAX_DECODERS, *st, p, 0.7f, *tv.ctx, none);
    }
    // The greedy total is kept apart, so the two expectations below say which kind of call
    // allocated.
    long greedy = n_allocations;
    n_allocations = 0;
    for (int k = 0; k < 50; ++k) {
        kestu_token_data drawn[5];
        // Proposals and single draws rotate over the decoders, whose generators keep advancing.
        kestu_sample_token_topk(*tv.ctx, st->decoders[k % KESTU_MAX_DECODERS], 5, drawn);
        kestu_sample_token(*tv.ctx, st->decoders[k % KESTU_MAX_DECODERS], false);
    }
    counting_allocations = false;
    EXPECT_EQ(greedy, 0);
    EXPECT_EQ(n_allocations, 0);
    // One token per greedy step over 20 steps: decoder 3's reserved sequence must hold exactly 20.
    EXPECT_EQ(st->decoders[3].sequence.tokens.size(), 20u);
}

TEST_F(Sampling, EqualSeedsDrawEqualTokens) {
    // Five equal weights. Two different seeds giving equal sequences of 64 draws has odds of 5 to
    // the power -64.
    const std::vector<float> probs = probs_with({{0, 0.2f}, {1, 0.2f}, {2, 0.2f}, {3, 0.2f}, {4, 0.2f}});
    auto draws = [&](uint32_t seed) {
        kestu_decoder & d = st->decoders[seed % KESTU_MAX_DECODERS];
        set_probs(d, probs);
        d.rng = std::mt19937(seed);
        std::vector<int> ids;
        for (int k = 0; k < 64; ++k) {
            ids.push_back(kestu_sample_token(*tv.ctx, d, false).id);
        }
        return ids;
    };
    EXPECT_EQ(draws(3), draws(3));
    EXPECT_NE(draws(3), draws(4));
}

// The tokens must not depend on how decoders are spread over threads. Decoder 2 is completed and
// decoder 5 has failed, so both must be skipped.
TEST_F(Sampling, JobGivesTheSameTokensForEveryThreadCount) {
    kestu_full_params p{};
    std::mt19937      gen(11);
    // One generator seeded 11 builds every row, normalised to sum 1, so every thread count sees
    // identical rows.
    std::vector<std::vector<float>> rows(KESTU_MAX_DECODERS);
    for (auto & r : rows) {
        r.assign(nv(), 0.0f);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        float                                 s = 0.0f;
        for (float & x : r) {
            s += (x = u(gen));
        }
        for (float & x : r) {
            x /= s;
        }
    }

    for (auto strategy : {KESTU_SAMPLING_GREEDY, KESTU_SAMPLING_BEAM_SEARCH}) {
        p.sampling_strategy = strategy;
        p.beam_width        = 3;
        std::vector<std::vector<std::vector<kestu_token>>> per_threads;
        for (int n_threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(n_threads);
            std::vector<std::vector<kestu_beam_candidate>> cands(KESTU_MAX_DECODERS);
            for (int j = 0; j < KESTU_MAX_DECODERS; ++j) {
                kestu_decoder & d = st->decoders[j];
                // Every thread count starts from the same reset decoders seeded with their index.
                test_reset_decoder(d);
                set_probs(d, rows[j]);
                d.rng = std::mt19937(j);
            }
            st->decoders[2].completed = true;
            st->decoders[5].failed    = true;

            std::vector<std::vector<kestu_token>> seen(KESTU_MAX_DECODERS);
            // Six steps. Greedy decoders append one token per step. Beam decoders are not handed
            // out, so they propose from the same sequence each step while their generators
            // advance: 3 proposals × 6 steps = 18.
            for (int step = 0; step < 6; ++step) {
                for (auto & c : cands) {
                    c.clear();
                }
                run_job(*st, *tv.ctx, p, 0.8f, KESTU_MAX_DECODERS, n_threads, cands);
                for (int j = 0; j < KESTU_MAX_DECODERS; ++j) {
                    if (strategy == KESTU_SAMPLING_BEAM_SEARCH) {
                        for (const auto & c : cands[j]) {
                            seen[j].push_back(c.sequence.tokens.back().id);
                        }
                    }
                }
            }
            for (int j = 0; j < KESTU_MAX_DECODERS; ++j) {
                // Greedy tokens are read from the sequences after all steps.
                if (strategy == KESTU_SAMPLING_GREEDY) {
                    for (const auto & t : st->decoders[j].sequence.tokens) {
                        seen[j].push_back(t.id);
                    }
                }
            }
            EXPECT_TRUE(seen[2].empty());
            EXPECT_TRUE(seen[5].empty());
            EXPECT_EQ(seen[0].size(), strategy == KESTU_SAMPLING_GREEDY ? 6u : 18u);
            per_threads.push_back(seen);
        }
        // Every thread count must match the single-threaded run exactly.
        for (size_t k = 1; k < per_threads.size(); ++k) {
            EXPECT_EQ(per_threads[k], per_threads[0]) << "strategy " << strategy;
        }
    }
}

// Temperature 0 takes the argmax, 3 with 0.75, three times; the sum is 3 × log 0.75, about -0.863.
TEST_F(Sampling, GreedyJobAppendsAndSums) {
    kestu_full_params p{};
    kestu_decoder &   d = st->decoders[0];
    test_reset_decoder(d);
    set_probs(d, probs_with({{1, 0.25f}, {3, 0.75f}}));
    // Greedy steps need no candidate lists.
    std::vector<std::vector<kestu_beam_candidate>> cands;
    for (int step = 0; step < 3; ++step) {
        run_job(*st, *tv.ctx, p, 0.0f, 1, 1, cands);
    }
    ASSERT_EQ(d.sequence.tokens.size(), 3u);
    for (const auto & t : d.sequence.tokens) {
        EXPECT_EQ(t.id, 3);
    }
    EXPECT_NEAR(d.sequence.sum_logprobs_all, 3 * std::log(0.75), 1e-6);
    // The decoder's generator is compared with a default-constructed one, as the decoder is not
    // reseeded here; this only holds if argmax takes no number.
    EXPECT_TRUE(d.rng == std::mt19937()); // argmax draws nothing
}

// Width 0 still gives one proposal. Decoder 0 is completed and must propose nothing.
TEST_F(Sampling, BeamJobProposesExtendedCopies) {
    kestu_full_params p{};
    p.sampling_strategy = KESTU_SAMPLING_BEAM_SEARCH;
    for (int width : {0, 1, 4}) {
        SCOPED_TRACE(width);
        p.beam_width       = width;
        kestu_decoder & d  = st->decoders[1];
        test_reset_decoder(d);
        d.sequence.tokens  = test_tokens({2, 4});
        d.sequence.sum_logprobs_all = -1.5;
        d.seek_delta       = 140;
        d.has_ts           = true;
        set_probs(d, probs_with({{0, 0.5f}, {1, 0.5f}}));
        // Only decoder 1 is reset, so decoder 0 is marked completed on every pass.
        st->decoders[0].completed = true;

        std::vector<std::vector<kestu_beam_candidate>> cands(2);
        run_job(*st, *tv.ctx, p, 0.0f, 2, 1, cands);
        EXPECT_TRUE(cands[0].empty());
        // Each proposal must copy seek_delta, has_ts and the prefix, and add log 0.5, so -1.5
        // becomes about -2.193.
        ASSERT_EQ(cands[1].size(), (size_t) std::max(width, 1)); // an active decoder always proposes
        for (const auto & c : cands[1]) {
            EXPECT_EQ(c.decoder_idx, 1);
            EXPECT_EQ(c.seek_delta, 140);
            EXPECT_TRUE(c.has_ts);
            ASSERT_EQ(c.sequence.tokens.size(), 3u);
            EXPECT_EQ(c.sequence.tokens[0].id, 2);
            EXPECT_EQ(c.sequence.tokens[1].id, 4);
            EXPECT_NEAR(c.sequence.sum_logprobs_all, -1.5 + std::log(0.5), 1e-6);
        }
        EXPECT_EQ(d.sequence.tokens.size(), 2u); // the decoder itself waits for the hand-out
    }
}

// ---------------------------------------------------------------------------
// beam search over a tiny model: tokens a, b, c and the end of text; the
// next-token probabilities are a fixed function of the prefix, and every
// sequence ends at depth `depth` at the latest.

struct tiny_model {
    // depth caps every sequence; table fixes the probabilities for chosen prefixes, and every
    // other prefix gets generated ones.
    int                                              depth;
    std::map<std::vector<int>, std::array<double, 4>> table; // a, b, c, end

    std::array<double, 4> next(const std::vector<int> & prefix) const {
        // At the depth limit only the end of text is possible, with probability 1.
        if ((int) prefix.size() >= depth) {
            return {0, 0, 0, 1};
        }
        const auto it = table.find(prefix);
        if (it != table.end()) {
            return it->second;
        }
        // near-flat, but different for every prefix: no two sequences tie
        uint32_t seed = 17;
        // Adding t + 1 makes even token 0 change the seed: prefix {0} gives 17 × 31 + 1 = 528.
        for (int t : prefix) {
            seed = seed * 31 + (uint32_t) t + 1;
        }
        std::mt19937                           gen(seed);
        // Four weights in [0.5, 1.5), normalised, so each probability lies between 0.1 and 0.5.
        std::uniform_real_distribution<double> u(0.5, 1.5);
        std::array<double, 4>                  w;
        double                                 s = 0;
        for (double & x : w) {
            s += (x = u(gen));
        }
        for (double & x : w) {
            x /= s;
        }
        return w;
    }

    // a full row of the vocabulary; specials and timestamps are masked later
    std::vector<float> row(const test_vocab & tv, const std::vector<int> & prefix) const {
        // Only ids 0 to 2 and the end of text get log-probabilities; every other entry stays at
        // logit 0.
        std::vector<float> r(tv.n_vocab(), 0.0f);
        const auto         p = next(prefix);
        for (int k = 0; k < 3; ++k) {
            r[k] = p[k] > 0 ? (float) std::log(p[k]) : -INFINITY;
        }
        r[tv.eot()] = p[3] > 0 ? (float) std::log(p[3]) : -INFINITY;
        return r;
    }
};

// This must match kestu_rank_decoders's score to within 1e-5. For example, with a penalty of 1 and
// n = 3, the sum is divided by 8/6, about 1.333.
double sequence_score(const kestu_full_params & p, double sum, int n) {
    return p.beam_length_penalty > 0 ? sum / std::pow((5.0 + n) / 6.0, p.beam_length_penalty) : sum / n;
}

// every sequence of the model, scored as the ranking scores them
std::pair<std::vector<int>, double> exhaustive_best(const tiny_model & m, const kestu_full_params & p, int eot) {
    std::vector<int> best_seq;
    double           best = -INFINITY;
    std::function<void(std::vector<int> &, double)> walk = [&](std::vector<int> & prefix, double sum) {
        const auto probs = m.next(prefix);
        if (probs[3] > 0) {
            std::vector<int> seq = prefix;
            seq.push_back(eot);
            const double s = sequence_score(p, sum + std::log(probs[3]), (int) seq.size());
            if (s > best) {
                best     = s;
                best_seq = seq;
            }
        }
        for (int k = 0; k < 3; ++k) {
            if (probs[k] > 0) {
                prefix.push_back(k);
                walk(prefix, sum + std::log(probs[k]));
                prefix.pop_back();
            }
        }
    };
    std::vector<int> empty;
    walk(empty, 0.0);
    return {best_seq, best};
}

// Sums each token's log-probability under the model, reading column 3 for the end of text. It
// checks the sums that beam decoders carry.
double model_logprob(const tiny_model & m, const std::vector<kestu_token_data> & tokens, int eot) {
    std::vector<int> prefix;
    double           sum = 0.0;
    for (const auto & t : tokens) {
        const auto p = m.next(prefix);
        sum += std::log(p[t.id == eot ? 3 : t.id]);
        prefix.push_back(t.id);
    }
    return sum;
}

std::vector<int> ids_of(const kestu_sequence & s) {
    std::vector<int> r;
    for (const auto & t : s.tokens) {
        r.push_back(t.id);
    }
    return r;
}

struct decode_result {
    std::vector<int> ids;
    double           score;
};

// the driver's token loop over the tiny model, without timestamps
decode_result decode_tiny(const test_vocab & tv, const tiny_model & m, const kestu_full_params & p, int n_cur,
                          int n_threads) {
    auto               st_ptr = std::make_unique<kestu_state>();
    kestu_state &      st     = *st_ptr;
    kestu_context &    ctx    = *tv.ctx;
    const float        t      = 0.0f;
    const int          n_max  = m.depth + 1;
    const bool         beam   = p.sampling_strategy == KESTU_SAMPLING_BEAM_SEARCH;
    for (int j = 0; j < n_cur; ++j) {
        test_reset_decoder(st.decoders[j]);
        st.decoders[j].rng = std::mt19937(j);
    }

    // The empty-prefix row is filtered once for decoder 0 and copied to the others, so all
    // decoders start from the same distribution.
    st.logits                  = m.row(tv, {});
    st.decoders[0].i_batch     = 0;
    kestu_filter_logits(ctx, st, st.decoders[0], p, t, nullptr);
    for (int j = 1; j < n_cur; ++j) {
        st.decoders[j].probs    = st.decoders[0].probs;
        st.decoders[j].logits   = st.decoders[0].logits;
        st.decoders[j].logprobs = st.decoders[0].logprobs;
    }

    std::vector<std::vector<kestu_beam_candidate>> cands(n_cur);
    std::vector<kestu_beam_candidate>              merged;
    // Each step runs the job, hands out and checks beam results, checks every decoder for its end,
    // and then builds rows only for decoders still active.
    for (int i = 0; i < n_max; ++i) {
        for (auto & c : cands) {
            c.clear();
        }
        run_job(st, ctx, p, t, n_cur, n_threads, cands);
        if (beam) {
            // what the hand-out must give: the best distinct proposals
            std::vector<std::pair<double, std::vector<int>>> proposals;
            for (const auto & list : cands) {
                for (const auto & c : list) {
                    proposals.emplace_back(c.sequence.sum_logprobs_all, ids_of(c.sequence));
                }
            }
            // Proposals are ranked by sum descending; the stable sort keeps the job's order on
            // ties. Repeated sequences are dropped next.
            std::stable_sort(proposals.begin(), proposals.end(),
                             [](const auto & a, const auto & b) { return a.first > b.first; });
            std::vector<std::vector<int>> distinct;
            for (const auto & pr : proposals) {
                if (std::find(distinct.begin(), distinct.end(), pr.second) == distinct.end()) {
                    distinct.push_back(pr.second);
                }
            }
            // Active decoders are taken before the hand-out; the k-th of them receives the k-th
            // sequence.
            std::vector<int> active;
            for (int j = 0; j < n_cur; ++j) {
                if (!st.decoders[j].completed && !st.decoders[j].failed) {
                    active.push_back(j);
                }
            }

            kestu_beam_hand_out(st, n_cur, i, cands, merged);

            // From step 1, equal proposals are given only once, so decoders hold the best distinct
            // sequences.
            if (i > 0) {
                const size_t n_held = std::min(active.size(), distinct.size());
                for (size_t k = 0; k < n_held; ++k) {
                    EXPECT_EQ(ids_of(st.decoders[active[k]].sequence), distinct[k]) << "step " << i;
                }
            } else {
                // step 0 does not skip equal proposals: all take the best ones in order
                for (size_t k = 0; k < active.size() && k < proposals.size(); ++k) {
                    EXPECT_EQ(ids_of(st.decoders[active[k]].sequence), proposals[k].second);
                }
            }
            for (int j : active) {
                const kestu_sequence & s = st.decoders[j].sequence;
                // The tolerance of 1e-4 allows for logits being stored as floats.
                EXPECT_NEAR(s.sum_logprobs_all, model_logprob(m, s.tokens, tv.eot()), 1e-4);
            }
        }
        bool done = true;
        for (int j = 0; j < n_cur; ++j) {
            kestu_decoder_check(ctx, st, st.decoders[j], p, i, n_max, 0, 1 << 20);
            done = done && (st.decoders[j].completed || st.decoders[j].failed);
        }
        if (done) {
            break;
        }
        // Rows are concatenated for active decoders only, and each decoder's i_batch is set to its
        // row's index.
        std::vector<float> rows;
        int                n_rows = 0;
        for (int j = 0; j < n_cur; ++j) {
            kestu_decoder & d = st.decoders[j];
            if (d.completed || d.failed) {
                continue;
            }
            const auto r = m.row(tv, ids_of(d.sequence));
            rows.insert(rows.end(), r.begin(), r.end());
            d.i_batch = n_rows++;
        }
        st.logits = rows;
        for (int j = 0; j < n_cur; ++j) {
            kestu_decoder & d = st.decoders[j];
            if (!d.completed && !d.failed) {
                kestu_filter_logits(ctx, st, d, p, t, nullptr);
            }
        }
    }
    // The best-ranked decoder gives the ids and score compared with the exhaustive search.
    const int best = kestu_rank_decoders(st, p, n_cur, 0);
    return {ids_of(st.decoders[best].sequence), st.decoders[best].sequence.score};
}

TEST(BeamSearch, FindsTheBestSequenceOfAnExhaustiveSearch) {
    test_vocab tv({"a", "b", "c"}, 3, 1);
    const int  A = 0, B = 1, C = 2;
    (void) C;

    struct model_case {
        const char * name;
        tiny_model   model;
        float        length_penalty;
    };
    // greedy follows "a a ..." into a flat continuation; "a b <end>" is better
    const tiny_model trap = {3,
                             {{{}, {0.6, 0.25, 0.1, 0.05}},
                              {{A}, {0.45, 0.3, 0.2, 0.05}},
                              {{A, B}, {0.01, 0.006, 0.004, 0.98}},
                              {{A, C}, {0.12, 0.1, 0.08, 0.7}}}};
    // a longer best path: "a c b <end>" (no equal probabilities anywhere, so no
    // two proposals tie)
    const tiny_model deep = {4,
                             {{{}, {0.7, 0.11, 0.1, 0.09}},
                              {{A}, {0.5, 0.1, 0.35, 0.05}},
                              {{A, A}, {0.32, 0.3, 0.28, 0.1}},
                              {{A, C}, {0.1, 0.85, 0.04, 0.01}},
                              {{A, C, B}, {0.012, 0.01, 0.008, 0.97}}}};
    // Trap check: "a b <end>" sums log 0.6 + log 0.3 + log 0.98, about -1.735, an average of
    // -0.578. Deep: "a c b <end>" sums about -1.600, an average of -0.400.
    const std::vector<model_case> cases = {
        {"trap, average log-probability", trap, -1.0f},
        {"trap, length penalty 1", trap, 1.0f},
        {"deep, average log-probability", deep, -1.0f},
        {"deep, length penalty 0.5", deep, 0.5f},
    };

    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        kestu_full_params p{};
        p.no_timestamps       = true;
        p.beam_length_penalty = c.length_penalty;
        p.entropy_threshold   = 2.4f;

        const auto want = exhaustive_best(c.model, p, tv.eot());

        p.sampling_strategy = KESTU_SAMPLING_GREEDY;
        const decode_result greedy = decode_tiny(tv, c.model, p, 1, 1);
        // Each model must make greedy decoding score at least 0.01 below the best sequence, so a
        // beam search that matched greedy would fail.
        EXPECT_LT(greedy.score, want.second - 0.01) << "the model must defeat greedy decoding";

        p.sampling_strategy = KESTU_SAMPLING_BEAM_SEARCH;
        p.beam_width        = 5;
        // Width 5 over 5 decoders, with one thread and with four; both must find the exhaustive
        // best sequence and score.
        for (int n_threads : {1, 4}) {
            SCOPED_TRACE(n_threads);
            const decode_result beam = decode_tiny(tv, c.model, p, 5, n_threads);
            EXPECT_EQ(beam.ids, want.first);
            EXPECT_NEAR(beam.score, want.second, 1e-5);
        }
    }
}

} // namespace
