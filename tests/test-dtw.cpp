// Token-level timestamps by dynamic time warping: the warping path against a
// brute-force minimum on small cost matrices, the median filter against a
// reference, and the shared model's clips, whose text tokens all get times
// inside their segment and the clip, in order, also over a byte-level
// vocabulary with a NUL token in the text; short windows and failures end
// without aborting.

#include "byte-level-model.h"
#include "full-test-helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>

using namespace full_test;

namespace {

// Deleter for the unique_ptr below, so a tevo context is handed to tevo_free when the owning
// pointer goes out of scope, also when an ASSERT leaves a test early.
struct tevo_ctx_free {
    void operator()(tevo_context * c) const { tevo_free(c); }
};
using tevo_ctx_ptr = std::unique_ptr<tevo_context, tevo_ctx_free>;

// Each call makes a separate context of the given size, 16 MiB unless told otherwise. Every tensor
// built in it lives only as long as the returned pointer, so paths and matrices must be read
// before it goes out of scope.
tevo_ctx_ptr work_context(size_t bytes = 16 * 1024 * 1024) {
    tevo_init_params p = {bytes, nullptr, false};
    return tevo_ctx_ptr(tevo_init(p));
}

// x[i][j] of an [N tokens, M positions] matrix
tevo_tensor * cost_matrix(tevo_context * ctx, const std::vector<std::vector<float>> & x) {
    // N is taken from the number of rows and M from row 0 alone, so x must be non-empty and every
    // row as long as the first.
    const int64_t N = (int64_t) x.size();
    const int64_t M = (int64_t) x[0].size();
    // The tensor's first dimension is the token index, so consecutive floats run down a column of
    // x rather than along a row.
    tevo_tensor * t = tevo_new_tensor_2d(ctx, TEVO_TYPE_F32, N, M);
    // Element (i, j) goes to flat index j * N + i. For N = 2, x[1][0] lands at 1 and x[0][1] at 2.
    for (int64_t i = 0; i < N; i++) {
        for (int64_t j = 0; j < M; j++) {
            ((float *) t->data)[j * N + i] = x[i][j];
        }
    }
    return t;
}

// EXPECT rather than ASSERT is used here because gtest's ASSERT macros can only return from void
// functions. A wrong type or shape is recorded, but the pairs are still read.
std::vector<std::pair<int, int>> path_of(const tevo_tensor * p) {
    EXPECT_EQ(p->type, TEVO_TYPE_I32);
    EXPECT_EQ(p->ne[0], 2);
    std::vector<std::pair<int, int>> out;
    for (int64_t k = 0; k < p->ne[1]; k++) {
        // Pair k is read as (row, column), that is (token, position), matching how the tests
        // compare the ends with (0, 0) and (N-1, M-1).
        out.push_back({((const int32_t *) p->data)[2 * k], ((const int32_t *) p->data)[2 * k + 1]});
    }
    return out;
}

// the cheapest sum over monotone paths from (0, 0) to (N-1, M-1)
double brute_force_min(const std::vector<std::vector<float>> & x, int i, int j) {
    // Tries all three monotone moves from (i, j) recursively. This is exponential in N + M, which
    // is acceptable only for the small sizes used below.
    const int N = (int) x.size();
    const int M = (int) x[0].size();
    // The last cell ends every path and adds its own cost once.
    if (i == N - 1 && j == M - 1) {
        return x[i][j];
    }
    double best = std::numeric_limits<double>::infinity();
    if (i + 1 < N) {
        best = std::min(best, brute_force_min(x, i + 1, j));
    }
    if (j + 1 < M) {
        best = std::min(best, brute_force_min(x, i, j + 1));
    }
    if (i + 1 < N && j + 1 < M) {
        best = std::min(best, brute_force_min(x, i + 1, j + 1));
    }
    // Example: for x = {{1, 2}, {3, 4}} from (0, 0), going down costs 3 + 4 = 7, going right costs
    // 2 + 4 = 6 and going diagonally costs 4. The result is 1 + 4 = 5.
    return (double) x[i][j] + best;
}

// Only the path's sum is compared with the brute-force minimum, not the cells it visits, so any
// cheapest path passes.
TEST(DtwPath, FindsTheCheapestMonotonePath) {
    // A fixed seed makes every run see the same matrices, so a failure can be reproduced from its
    // trace.
    std::mt19937                          rng(11);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    int                                   n_checked = 0;
    // The sizes include single-row and single-column matrices, where only one kind of step is
    // possible.
    for (int N = 1; N <= 4; N++) {
        for (int M = 1; M <= 6; M++) {
            for (int rep = 0; rep < 6; rep++) {
                std::vector<std::vector<float>> x(N, std::vector<float>(M));
                for (auto & row : x) {
                    for (float & v : row) {
                        v = dist(rng);
                    }
                }
                auto ctx  = work_context();
                auto path = path_of(kestu_dtw_path(ctx.get(), cost_matrix(ctx.get(), x)));

                SCOPED_TRACE(testing::Message() << N << " x " << M << " rep " << rep);
                ASSERT_FALSE(path.empty());
                EXPECT_EQ(path.front(), std::make_pair(0, 0));
                EXPECT_EQ(path.back(), std::make_pair(N - 1, M - 1));
                // The sum starts with cell (0, 0) because the loop below adds only the cells after
                // the first.
                double sum = x[0][0];
                for (size_t k = 1; k < path.size(); k++) {
                    const int di = path[k].first - path[k - 1].first;
                    const int dj = path[k].second - path[k - 1].second;
                    // Each step must move one row down, one column right, or both at once. A
                    // repeated cell or a backward move fails here.
                    EXPECT_TRUE((di == 1 && dj == 0) || (di == 0 && dj == 1) || (di == 1 && dj == 1))
                        << di << " " << dj;
                    sum += x[path[k].first][path[k].second];
                }
                // The tolerance absorbs the difference between float costs summed here and the
                // sums formed by the brute-force search.
                EXPECT_NEAR(sum, brute_force_min(x, 0, 0), 1e-5);
                n_checked++;
            }
        }
    }
    // Confirms that all 4 * 6 * 6 = 144 matrices were checked.
    EXPECT_EQ(n_checked, 4 * 6 * 6);
}

// All paths cost zero here, so the expected path fixes the tie-breaking. The last cell must be
// reached from (1, 0), not diagonally from (0, 0) and not from (0, 1).
TEST(DtwPath, EqualCostsComeFromTheLeft) {
    auto ctx = work_context();
    // every predecessor of the last cell costs the same
    const auto path = path_of(kestu_dtw_path(ctx.get(), cost_matrix(ctx.get(), {{0, 0}, {0, 0}})));
    const std::vector<std::pair<int, int>> want = {{0, 0}, {1, 0}, {1, 1}};
    EXPECT_EQ(path, want);
}

TEST(DtwPath, EachRowStartsWhereItsCheapColumnsBegin) {
    // rows 0..3 cheap on columns 0, 1-2, 3-4, 5
    std::vector<std::vector<float>> x(4, std::vector<float>(6, 1.0f));
    // Each row's cheap columns run from first[i] to last[i]. Every other cell costs +1.
    const int                       first[] = {0, 1, 3, 5};
    const int                       last[]  = {0, 2, 4, 5};
    for (int i = 0; i < 4; i++) {
        for (int j = first[i]; j <= last[i]; j++) {
            x[i][j] = -1.0f;
        }
    }
    auto       ctx  = work_context();
    const auto path = path_of(kestu_dtw_path(ctx.get(), cost_matrix(ctx.get(), x)));
    // Starting at -1 makes the first entry of the path belong to row 0.
    int        row  = -1;
    for (const auto & e : path) {
        if (e.first != row) {
            // Rows may not be skipped; the path enters each row exactly one after the previous
            // one.
            EXPECT_EQ(e.first, row + 1);
            row = e.first;
            // The path must enter each row at its first cheap column; for example, row 2 must be
            // entered at column 3, not at column 4.
            EXPECT_EQ(e.second, first[row]);
        }
    }
    // Confirms that the path reached the last row.
    EXPECT_EQ(row, 3);
}

// ---------------------------------------------------------------------------
// median filter

TEST(DtwMedianFilter, ReflectsAtBothEndsOfEachRow) {
    std::mt19937                          rng(5);
    std::uniform_real_distribution<float> dist(-3.0f, 3.0f);
    // With L = width + 1, the half-width is at most L - 1, so reflection at both ends stays inside
    // the row. For example, width 7 and L 8 reflect k = 7, o = 3 to q = 4.
    for (int width : {3, 5, 7}) {
        for (int L : {width + 1, 13}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " length " << L);
            auto          ctx = work_context();
            // The input is shaped 2 x 3 x L, and the reference filters along the third dimension,
            // L, for each of the 2 * 3 rows.
            tevo_tensor * a   = tevo_new_tensor_3d(ctx.get(), TEVO_TYPE_F32, 2, 3, L);
            tevo_tensor * d   = tevo_new_tensor_3d(ctx.get(), TEVO_TYPE_F32, 2, 3, L);
            float *       av  = (float *) a->data;
            float *       dv  = (float *) d->data;
            for (int64_t i = 0; i < tevo_nelements(a); i++) {
                av[i] = dist(rng);
                // 99 is a value the filter cannot produce from inputs in [-3, 3], so an untouched
                // output cell stays recognisable.
                dv[i] = 99.0f;
            }
            // only thread 0 works
            kestu_dtw_median_filter(d, a, 1, 2, &width);
            // Only the first cell is checked after the call with first argument 1 and second
            // argument 2.
            EXPECT_EQ(dv[0], 99.0f);
            // The call with first argument 0 must then write every cell, since each one is
            // compared below.
            kestu_dtw_median_filter(d, a, 0, 2, &width);

            for (int i = 0; i < 2; i++) {
                for (int j = 0; j < 3; j++) {
                    for (int k = 0; k < L; k++) {
                        std::vector<float> w;
                        for (int o = -width / 2; o <= width / 2; o++) {
                            int q = k + o;
                            // Reflection does not repeat the edge sample: q = -1 reads index 1,
                            // and q = L reads index L - 2.
                            q     = q < 0 ? -q : q >= L ? 2 * (L - 1) - q : q;
                            // Flat index (q * 3 + j) * 2 + i matches the 2 x 3 x L shape, whose
                            // first dimension varies fastest.
                            w.push_back(av[(q * 3 + j) * 2 + i]);
                        }
                        // The window always has an odd length, so its middle element after
                        // nth_element is the median.
                        std::nth_element(w.begin(), w.begin() + width / 2, w.end());
                        // Exact equality holds because the median is one of the input values, not
                        // a computed one.
                        EXPECT_EQ(dv[(k * 3 + j) * 2 + i], w[width / 2]) << i << " " << j << " " << k;
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// the shared model

kestu_context_params dtw_params(kestu_alignment_heads_preset preset, int n_top = -1,
                                kestu_alignment_heads heads = {0, nullptr}, size_t work_memory = 0) {
    kestu_context_params cp = cpu_params();
    // Flash attention is switched off here because the last test shows that it leaves every token
    // time at -1.
    cp.flash_attn           = false;
    cp.dtw_token_timestamps = true;
    cp.dtw_aheads_preset    = preset;
    cp.dtw_n_top            = n_top;
    cp.dtw_aheads           = heads;
    // A zero size keeps whatever cpu_params set, so only tests that need a small or huge pool
    // override it.
    if (work_memory > 0) {
        cp.dtw_work_memory = work_memory;
    }
    return cp;
}

// Returns a null pointer if the model cannot be loaded, so every caller checks for null before
// using it.
ctx_ptr dtw_model(kestu_alignment_heads_preset preset, int n_top = -1, kestu_alignment_heads heads = {0, nullptr},
                  size_t work_memory = 0) {
    return ctx_ptr(kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(),
                                                    dtw_params(preset, n_top, heads, work_memory)));
}

// Passed with a count of 3 in the custom-heads case below.
const kestu_alignment_head k_custom_heads[] = {{0, 1}, {1, 0}, {1, 3}};

struct heads_case {
    const char *                 name;
    kestu_alignment_heads_preset preset;
    int                          n_top;
    kestu_alignment_heads        heads;
    // The numbers are indices into sample_clips().
    std::vector<size_t>          clips; // which of the shipped ten
};

struct callback_log {
    int  calls      = 0;
    int  segments   = 0;
    // This starts true and is only ever cleared, so it stays true only if no reported token lacked
    // a time.
    bool times_seen = true; // every new segment's text tokens had times when reported
};

// The newly reported segments are the last n_new entries of the result. A text token (id below
// token_eot) with a negative time means the times were assigned after the callback fired.
void on_segment(kestu_context * ctx, kestu_state * st, int n_new, void * user_data) {
    auto * log = (callback_log *) user_data;
    log->calls++;
    log->segments += n_new;
    for (size_t s = st->result.size() - n_new; s < st->result.size(); s++) {
        for (const kestu_token_data & t : st->result[s].tokens) {
            if (t.id < ctx->vocab.token_eot && t.t_dtw < 0) {
                log->times_seen = false;
            }
        }
    }
}

// every text token timed inside its segment and the clip, never going back
void expect_token_times(const kestu_context & ctx, const kestu_state & st, int64_t clip_cs) {
    // Starting at 0 makes the order check also reject a negative first time.
    int64_t last = 0;
    int     n    = 0;
    for (const kestu_segment & s : st.result) {
        for (const kestu_token_data & t : s.tokens) {
            // Ids at or above token_eot are special tokens, whose times are not checked.
            if (t.id >= ctx.vocab.token_eot) {
                continue;
            }
            n++;
            EXPECT_GE(t.t_dtw, s.t0);
            EXPECT_LE(t.t_dtw, s.t1);
            EXPECT_GE(t.t_dtw, 0);
            // clip_cs is in centiseconds: at 16 kHz, one centisecond is 160 samples, so a
            // 16000-sample clip gives 100.
            EXPECT_LT(t.t_dtw, clip_cs);
            // The order is checked across segment boundaries, not only within one segment.
            EXPECT_GE(t.t_dtw, last);
            last = t.t_dtw;
        }
    }
    // A transcript with no text tokens would pass every check above, so at least one text token is
    // required.
    EXPECT_GT(n, 0);
}

TEST(DtwSharedModel, EveryTextTokenGetsATimeInsideItsSegmentInOrder) {
    const std::vector<heads_case> cases = {
        {"both layers", KESTU_AHEADS_N_TOP_MOST, 2, {0, nullptr}, {0, 2, 5, 7, 9}},
        {"top layer", KESTU_AHEADS_N_TOP_MOST, 1, {0, nullptr}, {0, 3}},
        {"custom heads", KESTU_AHEADS_CUSTOM, -1, {3, k_custom_heads}, {7, 4}},
    };
    for (const heads_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Each case loads its own model because the heads are fixed by the context parameters at
        // load time.
        ctx_ptr ctx = dtw_model(c.preset, c.n_top, c.heads);
        ASSERT_NE(ctx, nullptr);
        // Confirms that loading kept time warping on, so the checks below are not vacuous.
        ASSERT_TRUE(ctx->params.dtw_token_timestamps);

        for (size_t i : c.clips) {
            const clip & k = sample_clips().at(i);
            SCOPED_TRACE(k.name);
            callback_log      log;
            kestu_full_params p        = worker_params(KESTU_SAMPLING_GREEDY, 2);
            p.on_new_segment           = on_segment;
            p.on_new_segment_user_data = &log;
            ASSERT_EQ(kestu_full(ctx.get(), p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
            // the extra decoder run does not change the text
            EXPECT_EQ(text_of(*ctx->state), k.text);
            expect_token_times(*ctx, *ctx->state, (int64_t) k.samples.size() / 160);
            // Across all calls, the callback must have reported every final segment exactly once.
            EXPECT_EQ(log.segments, (int) ctx->state->result.size());
            EXPECT_GE(log.calls, 1);
            EXPECT_TRUE(log.times_seen);
        }
    }
}

// Over a byte-level vocabulary, with the NUL byte's token where the model
// said " stop" (at the start, in the middle and at the end of a text), the
// NUL token is a text token like any other: it too gets a time inside its
// segment, in order.
TEST(DtwSharedModel, ANulTokenOfAByteLevelVocabularyIsTimedLikeAnyText) {
    std::vector<uint8_t> bytes = byte_level_model(model_path("digits-tiny-f16.bin"), " stop");
    ctx_ptr              ctx(kestu_init_from_buffer_with_params(bytes.data(), bytes.size(),
                                                                dtw_params(KESTU_AHEADS_N_TOP_MOST, 2)));
    ASSERT_NE(ctx, nullptr);
    int n_nul = 0;
    // These three clips are the ones whose texts contain the replaced word.
    for (size_t i : {0, 5, 8}) {
        const clip & k = sample_clips().at(i);
        SCOPED_TRACE(k.name);
        ASSERT_EQ(kestu_full(ctx.get(), worker_params(KESTU_SAMPLING_GREEDY, 2), k.samples.data(),
                             (int) k.samples.size()),
                  KESTU_FULL_OK);
        EXPECT_EQ(text_of(*ctx->state), without_word(k.text, "stop"));
        expect_token_times(*ctx, *ctx->state, (int64_t) k.samples.size() / 160);
        for (const kestu_segment & s : ctx->state->result) {
            for (const kestu_token_data & t : s.tokens) {
                n_nul += t.id == BYTE_LEVEL_NUL_ID;
            }
        }
    }
    // The total across the three clips depends on how often their texts contain the word.
    EXPECT_EQ(n_nul, 4);
}

TEST(DtwSharedModel, TimesFollowTheWindowsOfALongerInput) {
    // one clip in each of two windows (the model knows one clip per window)
    ctx_ptr ctx = dtw_model(KESTU_AHEADS_N_TOP_MOST, 2);
    ASSERT_NE(ctx, nullptr);
    const clip &       a = sample_clips().at(1); // "oh zero"
    const clip &       b = sample_clips().at(6); // "nine three"
    // 3000 centiseconds is 30 s; the zero padding below moves clip b to exactly that point.
    const int64_t      b_start_cs = 3000; // the second window starts with it
    std::vector<float> x(a.samples);
    // Pads clip a with silence up to 3000 * 160 = 480000 samples.
    x.resize((size_t) b_start_cs * 160, 0.0f);
    x.insert(x.end(), b.samples.begin(), b.samples.end());

    kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 2);
    ASSERT_EQ(kestu_full(ctx.get(), p, x.data(), (int) x.size()), KESTU_FULL_OK);
    // One segment is expected per window, so result[w] below is window w's segment.
    ASSERT_EQ(ctx->state->result.size(), 2u);
    ASSERT_EQ(text_of(*ctx->state), a.text + " " + b.text);
    expect_token_times(*ctx, *ctx->state, (int64_t) x.size() / 160);

    // each window's tokens within the window; its first word within its clip
    const int64_t windows[2][2] = {{0, 3000}, {3000, (int64_t) x.size() / 160}};
    const int64_t clips[2][2]   = {{0, (int64_t) a.samples.size() / 160},
                                   {b_start_cs, b_start_cs + (int64_t) b.samples.size() / 160}};
    for (int w = 0; w < 2; w++) {
        SCOPED_TRACE(w);
        bool first = true;
        for (const kestu_token_data & t : ctx->state->result[w].tokens) {
            if (t.id >= ctx->vocab.token_eot) {
                continue;
            }
            EXPECT_GE(t.t_dtw, windows[w][0]);
            EXPECT_LT(t.t_dtw, windows[w][1]);
            // Only the first text token of each window is checked against its clip, since later
            // words may be placed in the silence.
            if (first) {
                EXPECT_GE(t.t_dtw, clips[w][0]);
                EXPECT_LT(t.t_dtw, clips[w][1]);
                first = false;
            }
        }
    }
}

TEST(DtwSharedModel, AWindowShorterThanTheFilterLeavesTimesUnset) {
    ctx_ptr ctx = dtw_model(KESTU_AHEADS_N_TOP_MOST, 2);
    ASSERT_NE(ctx, nullptr);
    // A normal run first fills the result, whose times are then recomputed directly below.
    const clip &      k = sample_clips().at(0);
    kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 2);
    ASSERT_EQ(kestu_full(ctx.get(), p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
    kestu_state & st = *ctx->state;
    ASSERT_FALSE(st.result.empty());

    // 14 frames: 7 audio positions, not more than the filter's 7
    for (int n_frames : {11, 14}) {
        callback_log log;
        p.on_new_segment           = on_segment;
        p.on_new_segment_user_data = &log;
        // A window too short to warp still returns true, sets every token in the segment to -1 and
        // reports all segments to the callback.
        EXPECT_TRUE(kestu_dtw_timestamps(*ctx, st, p, 0, (int) st.result.size(), 0, n_frames, 7, 2));
        for (const kestu_token_data & t : st.result[0].tokens) {
            EXPECT_EQ(t.t_dtw, -1);
        }
        EXPECT_EQ(log.segments, (int) st.result.size());
    }

    // 16 frames: 8 positions, warped
    p.on_new_segment = nullptr;
    // With a start of 100 and 16 frames, the times must fall in [100, 116), so each frame counts
    // one centisecond from the start.
    EXPECT_TRUE(kestu_dtw_timestamps(*ctx, st, p, 0, (int) st.result.size(), 100, 16, 7, 2));
    for (const kestu_token_data & t : st.result[0].tokens) {
        if (t.id < ctx->vocab.token_eot) {
            EXPECT_GE(t.t_dtw, 100);
            EXPECT_LT(t.t_dtw, 116);
        }
    }
}

TEST(DtwSharedModel, AFailedDecoderRunIsReportedNotFatal) {
    ctx_ptr ctx = dtw_model(KESTU_AHEADS_N_TOP_MOST, 2);
    ASSERT_NE(ctx, nullptr);
    const clip &      k = sample_clips().at(0);
    kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 2);
    ASSERT_EQ(kestu_full(ctx.get(), p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
    kestu_state & st = *ctx->state;

    // an audio context the decoder refuses
    callback_log log;
    p.on_new_segment           = on_segment;
    p.on_new_segment_user_data = &log;
    // One more than the model's audio context makes the decoder refuse the run.
    st.exp_n_audio_ctx         = ctx->model.hparams.n_audio_ctx + 1;
    {
        log_capture lines;
        EXPECT_FALSE(kestu_dtw_timestamps(*ctx, st, p, 0, (int) st.result.size(), 0, 200, 7, 2));
        // The failure must be logged exactly once, and the call must return false instead of
        // aborting.
        EXPECT_EQ(lines.count("DECODER FAILED"), 1);
    }
    // A failed run must not report any segments to the callback.
    EXPECT_EQ(log.calls, 0);
    // Restores the normal audio context so that the next run can succeed.
    st.exp_n_audio_ctx = 0;

    // the state is still usable
    ASSERT_EQ(kestu_full(ctx.get(), worker_params(), k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
    EXPECT_EQ(text_of(st), k.text);
}

TEST(DtwSharedModel, TooLittleWorkMemoryEndsTheRunWithAnError) {
    // A 64 KiB pool is too small for the warping step, and the run is expected to return
    // KESTU_FULL_ERR_DTW.
    ctx_ptr ctx = dtw_model(KESTU_AHEADS_N_TOP_MOST, 2, {0, nullptr}, 64 * 1024);
    ASSERT_NE(ctx, nullptr);
    const clip & k = sample_clips().at(0);
    log_capture  lines;
    EXPECT_EQ(kestu_full(ctx.get(), worker_params(), k.samples.data(), (int) k.samples.size()), KESTU_FULL_ERR_DTW);
    EXPECT_EQ(lines.count("work memory"), 1);
}

TEST(DtwSharedModel, WorkMemoryThatCannotBeHadEndsTheRunWithAnError) {
    const clip & k = sample_clips().at(0);
    // a pool of 1 TiB may be granted where memory is overcommitted; the run
    // then simply succeeds
    void *     probe   = std::malloc(size_t(1) << 40);
    const bool granted = probe != nullptr;
    std::free(probe);

    // SIZE_MAX can never be allocated, so the test expects an error for it whatever the probe
    // found.
    const size_t sizes[] = {size_t(1) << 40, SIZE_MAX};
    for (size_t bytes : sizes) {
        SCOPED_TRACE(bytes);
        ctx_ptr ctx = dtw_model(KESTU_AHEADS_N_TOP_MOST, 2, {0, nullptr}, bytes);
        ASSERT_NE(ctx, nullptr);
        {
            log_capture lines;
            const int   status = kestu_full(ctx.get(), worker_params(), k.samples.data(), (int) k.samples.size());
            // For 1 TiB, the expected result depends on whether the probe allocation above
            // succeeded.
            if (bytes == SIZE_MAX || !granted) {
                EXPECT_EQ(status, KESTU_FULL_ERR_DTW);
                EXPECT_EQ(lines.count("failed to allocate"), 1);
            } else {
                EXPECT_EQ(status, KESTU_FULL_OK);
            }
        }
        // the state is still good for a run that can have its memory
        ctx->params.dtw_work_memory = kestu_context_default_params().dtw_work_memory;
        ASSERT_EQ(kestu_full(ctx.get(), worker_params(), k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
        EXPECT_EQ(text_of(*ctx->state), k.text);
        // This gives the same centisecond count as dividing the number of samples by 160.
        expect_token_times(*ctx, *ctx->state, (int64_t) k.samples.size() * 100 / 16000);
    }
}

// With flash attention on, even though time warping was requested, every token in the result,
// special tokens included, must keep a time of -1.
TEST(DtwSharedModel, FlashAttentionTurnsTimeWarpingOff) {
    kestu_context_params cp = cpu_params();
    cp.flash_attn           = true;
    cp.dtw_token_timestamps = true;
    cp.dtw_aheads_preset    = KESTU_AHEADS_N_TOP_MOST;
    cp.dtw_n_top            = 1;
    ctx_ptr ctx(kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cp));
    ASSERT_NE(ctx, nullptr);
    const clip & k = sample_clips().at(2);
    ASSERT_EQ(kestu_full(ctx.get(), worker_params(), k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
    for (const kestu_segment & s : ctx->state->result) {
        for (const kestu_token_data & t : s.tokens) {
            EXPECT_EQ(t.t_dtw, -1);
        }
    }
}

} // namespace
