// The transcription driver end to end: every shipped clip gives its text
// with greedy decoding and with beam search, over the full window and with
// the audio context fitted as the worker fits it, for both weight types;
// over start offsets and spans, segment and token times stay inside the span
// and the encoder hears no audio behind it; the shipped model over a
// byte-level vocabulary transcribes as the shipped one, and a NUL token in
// its text cuts nothing; random-weight models give stable output, the same
// text on 1 and 8 threads, walk a 70-second input window by window, take
// silence, and a fitted run after a full-window run equals one on a fresh
// state.

#include "byte-level-model.h"
#include "full-test-helpers.h"

#include <cmath>
#include <cstring>
#include <thread>

using namespace full_test;

namespace {

struct clips_case {
    const char *            model;
    kestu_sampling_strategy strategy;
    bool                    fit;
};

class FullClips : public testing::TestWithParam<clips_case> {};

TEST_P(FullClips, EveryClipGivesItsText) {
    const clips_case & c   = GetParam();
    kestu_context *    ctx = shared_model(c.model);
    ASSERT_NE(ctx, nullptr);
    const auto & clips = sample_clips();
    ASSERT_EQ(clips.size(), 10u);

    for (const clip & k : clips) {
        kestu_full_params p = worker_params(c.strategy, 4);
        p.audio_ctx         = c.fit ? fitted_audio_ctx(k.samples.size()) : 0;
        ASSERT_EQ(kestu_full(ctx, p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK) << k.name;
        EXPECT_EQ(text_of(*ctx->state), k.text) << k.name;
        // without timestamps a segment spans the window, but never past the audio
        const int64_t audio_cs = (int64_t) k.samples.size() / 160;
        for (int i = 0; i < kestu_full_n_segments(ctx); i++) {
            EXPECT_GE(kestu_full_get_segment_t0(ctx, i), 0) << k.name;
            EXPECT_LE(kestu_full_get_segment_t1(ctx, i), audio_cs + 1) << k.name;
        }
        if (c.strategy == KESTU_SAMPLING_BEAM_SEARCH) {
            EXPECT_GT(ctx->state->kv_self_n_decoders, 1);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    ModelsStrategiesWindows, FullClips,
    testing::Values(clips_case{"digits-tiny-f16.bin", KESTU_SAMPLING_GREEDY, false},
                    clips_case{"digits-tiny-f16.bin", KESTU_SAMPLING_GREEDY, true},
                    clips_case{"digits-tiny-f16.bin", KESTU_SAMPLING_BEAM_SEARCH, false},
                    clips_case{"digits-tiny-f16.bin", KESTU_SAMPLING_BEAM_SEARCH, true},
                    clips_case{"digits-tiny-f32.bin", KESTU_SAMPLING_GREEDY, false},
                    clips_case{"digits-tiny-f32.bin", KESTU_SAMPLING_GREEDY, true},
                    clips_case{"digits-tiny-f32.bin", KESTU_SAMPLING_BEAM_SEARCH, false},
                    clips_case{"digits-tiny-f32.bin", KESTU_SAMPLING_BEAM_SEARCH, true}),
    [](const testing::TestParamInfo<clips_case> & info) {
        std::string name = std::string(info.param.model).find("f16") != std::string::npos ? "F16" : "F32";
        name += info.param.strategy == KESTU_SAMPLING_GREEDY ? "Greedy" : "Beam";
        return name + (info.param.fit ? "Fit" : "Full");
    });

// Clips one after another on one state, alternating the audio context,
// answer as they do alone.
TEST(FullClipsOrder, ResultsDoNotDependOnEarlierRuns) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    state_ptr st(kestu_init_state(ctx));
    int       i = 0;
    for (const clip & k : sample_clips()) {
        kestu_full_params p = worker_params(i % 3 == 0 ? KESTU_SAMPLING_BEAM_SEARCH : KESTU_SAMPLING_GREEDY, 3);
        p.audio_ctx         = i % 2 ? fitted_audio_ctx(k.samples.size()) : 0;
        ASSERT_EQ(kestu_full_with_state(ctx, st.get(), p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
        EXPECT_EQ(text_of(*st), k.text) << k.name;
        ++i;
    }
}

// The shipped clips with the worker's settings, over the fitted audio
// context and the full window, with fused attention on 1 to 8 threads: the
// same text and the same bits of every token's probability as on 1 thread
// (the cross-attention of a decoding step shares its keys among the threads
// in pieces fixed by the key count, so no rounding depends on the threads).
TEST(FullClipsThreads, TextAndTokenProbabilitiesDoNotDependOnTheThreadCount) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(ctx->params.flash_attn);
    const int max_threads = std::min(8, (int) std::max(1u, std::thread::hardware_concurrency()));
    for (const bool fit : { true, false }) {
        for (const clip & k : sample_clips()) {
            std::vector<float> p1;
            for (int n_threads = 1; n_threads <= max_threads; ++n_threads) {
                SCOPED_TRACE(k.name + (fit ? " fitted" : " full window") + " threads " + std::to_string(n_threads));
                kestu_full_params wp = worker_params(KESTU_SAMPLING_GREEDY, n_threads);
                wp.audio_ctx         = fit ? fitted_audio_ctx(k.samples.size()) : 0;
                ASSERT_EQ(kestu_full(ctx, wp, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
                EXPECT_EQ(text_of(*ctx->state), k.text);
                std::vector<float> p;
                for (const kestu_segment & seg : ctx->state->result) {
                    for (const kestu_token_data & t : seg.tokens) {
                        p.push_back(t.p);
                    }
                }
                if (n_threads == 1) {
                    p1 = p;
                    continue;
                }
                ASSERT_EQ(p.size(), p1.size());
                for (size_t i = 0; i < p.size(); ++i) {
                    uint32_t a, b;
                    memcpy(&a, &p[i], sizeof(a));
                    memcpy(&b, &p1[i], sizeof(b));
                    EXPECT_EQ(a, b) << "token " << i << ": " << p[i] << " vs " << p1[i];
                }
            }
        }
    }
}

// The decoder's logits for the same 40 tokens over a shipped clip's encoding
// agree within float rounding whether the tokens go in one call, one at a
// time or in uneven pieces (one query row takes the split-key path of the
// fused attention, several rows the one-chunk kernel).
TEST(FullClipsThreads, DecoderLogitsDoNotDependOnHowTokensAreBatched) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    const int       n_vocab = kestu_n_vocab(ctx);
    const clip &    k       = sample_clips()[0];
    const int       nt      = 4;

    std::vector<kestu_token> tokens = { kestu_token_sot(ctx), kestu_token_not(ctx) };
    std::vector<kestu_token> words(64);
    const int n_words = kestu_tokenize(ctx, " seven zero one two three four five six eight nine oh yes no up down "
                                            "left right stop go on off zero one two three four five six seven eight "
                                            "nine oh yes no up down left right", words.data(), (int) words.size());
    ASSERT_GE(n_words, 38);
    tokens.insert(tokens.end(), words.begin(), words.begin() + 38);
    ASSERT_EQ(tokens.size(), 40u);

    ASSERT_EQ(kestu_pcm_to_mel(ctx, k.samples.data(), (int) k.samples.size(), nt), 0);
    ASSERT_EQ(kestu_encode(ctx, 0, nt), 0);

    // the last row's logits after decoding the tokens in pieces of the given sizes
    const auto decode = [&](const std::vector<int> & pieces) {
        std::vector<std::vector<float>> after; // one per piece
        int                             n_past = 0;
        for (int n : pieces) {
            EXPECT_EQ(kestu_decode(ctx, tokens.data() + n_past, n, n_past, nt), 0);
            n_past += n;
            // a run writes only its last token's row
            const float * l = kestu_get_logits(ctx) + (size_t) (n - 1) * n_vocab;
            after.emplace_back(l, l + n_vocab);
        }
        EXPECT_EQ(n_past, 40);
        return after;
    };
    const std::vector<std::vector<float>> one_call = decode({ 40 });
    const std::vector<std::vector<float>> singly   = decode(std::vector<int>(40, 1));
    const std::vector<int>                pieces   = { 7, 1, 13, 19 };
    const std::vector<std::vector<float>> uneven   = decode(pieces);

    float top = 0.0f;
    for (float x : one_call[0]) top = std::max(top, std::fabs(x));
    EXPECT_GT(top, 5.0f); // logits of a trained model, not a flat row

    const auto max_diff = [](const std::vector<float> & a, const std::vector<float> & b) {
        float d = 0.0f;
        for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
        return d;
    };
    // float rounding, which may tip a value stored in the half caches by one
    // step, moves logits of up to about 26 by a few 1e-4
    const float tol = 2e-3f;
    EXPECT_LE(max_diff(singly[39], one_call[0]), tol);
    EXPECT_LE(max_diff(uneven[3], one_call[0]), tol);
    int end = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        end += pieces[i];
        EXPECT_LE(max_diff(uneven[i], singly[(size_t) end - 1]), tol) << "after " << end << " tokens";
    }
}

// Without timestamps a segment token limit cuts the decoded text into
// segments of that many text tokens; no word of the window is lost.
TEST(FullClipsSegmentTokens, LimitWithoutTimestampsCutsTheTextOnly) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    const clip &      k        = sample_clips().at(0);
    const int64_t     audio_cs = (int64_t) k.samples.size() / 160;
    const kestu_token eot      = kestu_token_eot(ctx);

    for (int limit : {1, 2}) {
        SCOPED_TRACE(limit);
        kestu_full_params p  = worker_params();
        p.max_segment_tokens = limit;
        ASSERT_EQ(kestu_full(ctx, p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
        EXPECT_EQ(text_of(*ctx->state), k.text);

        int     n_text  = 0;
        int64_t last_t1 = 0;
        for (int i = 0; i < kestu_full_n_segments(ctx); i++) {
            int n_segment_text = 0;
            for (int j = 0; j < kestu_full_n_tokens(ctx, i); j++) {
                n_segment_text += kestu_full_get_token_id(ctx, i, j) < eot;
            }
            EXPECT_GE(n_segment_text, 1) << i;
            EXPECT_LE(n_segment_text, limit) << i;
            n_text += n_segment_text;
            // the pieces share the window's span in order
            const int64_t t0 = kestu_full_get_segment_t0(ctx, i);
            const int64_t t1 = kestu_full_get_segment_t1(ctx, i);
            EXPECT_GE(t0, last_t1) << i;
            EXPECT_LE(t0, t1) << i;
            EXPECT_LE(t1, audio_cs + 1) << i;
            last_t1 = t1;
        }
        EXPECT_EQ(n_text, 6); // one token per word
    }
}

// ---------------------------------------------------------------------------
// offsets and spans

// 40 s: clip 06 ("right no stop five left", 3.1 s) from 32 s on, in silence
const std::vector<float> & late_speech() {
    static const std::vector<float> x = [] {
        std::vector<float> v(40 * 16000, 0.0f);
        const clip &       c = sample_clips().at(5);
        std::copy(c.samples.begin(), c.samples.end(), v.begin() + 32 * 16000);
        return v;
    }();
    return x;
}

int count_words(const std::string & text) {
    int  n    = 0;
    bool word = false;
    for (char ch : text) {
        n += ch != ' ' && !word;
        word = ch != ' ';
    }
    return n;
}

struct span_case {
    int  offset_ms;
    int  duration_ms; // 0: to the end
    bool compare_cut; // also transcribe the span cut out of the audio
};

// Segments lie in [offset, min(offset + span, end of the audio)], every token
// time that was set lies inside its segment, and the encoder hears only the
// span: speech just behind it gives no more words than the span cut out of
// the audio does.
TEST(FullSpans, SegmentAndTokenTimesStayInsideTheSpan) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> & x = late_speech();
    const std::vector<span_case> cases = {
        {0, 0, false}, {30000, 0, false}, {31000, 6000, false}, {29000, 2000, true}, {30000, 3000, true},
    };
    for (const span_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset_ms << " ms, span " << c.duration_ms << " ms");
        kestu_full_params p   = worker_params();
        p.start_offset_ms     = c.offset_ms;
        p.process_duration_ms = c.duration_ms;
        p.compute_token_times = true;
        ASSERT_EQ(kestu_full(ctx, p, x.data(), (int) x.size()), KESTU_FULL_OK);

        const int64_t lo = c.offset_ms / 10;
        const int64_t hi = c.duration_ms > 0 ? std::min<int64_t>(lo + c.duration_ms / 10, kestu_n_len(ctx))
                                             : kestu_n_len(ctx);
        for (int i = 0; i < kestu_full_n_segments(ctx); i++) {
            const int64_t t0 = kestu_full_get_segment_t0(ctx, i);
            const int64_t t1 = kestu_full_get_segment_t1(ctx, i);
            EXPECT_GE(t0, lo) << i;
            EXPECT_LE(t0, t1) << i;
            EXPECT_LE(t1, hi) << i;
            for (int j = 0; j < kestu_full_n_tokens(ctx, i); j++) {
                const kestu_token_data d = kestu_full_get_token_data(ctx, i, j);
                if (d.t0 >= 0) {
                    EXPECT_GE(d.t0, t0) << i << "/" << j;
                    EXPECT_LE(d.t0, t1) << i << "/" << j;
                }
                if (d.t1 >= 0) {
                    EXPECT_GE(d.t1, t0) << i << "/" << j;
                    EXPECT_LE(d.t1, t1) << i << "/" << j;
                }
            }
        }
        if (c.compare_cut) {
            const std::string text = text_of(*ctx->state);
            const size_t      b    = (size_t) c.offset_ms * 16;
            const std::vector<float> cut(x.begin() + b, x.begin() + b + (size_t) c.duration_ms * 16);
            ASSERT_EQ(kestu_full(ctx, worker_params(), cut.data(), (int) cut.size()), KESTU_FULL_OK);
            EXPECT_LE(count_words(text), count_words(text_of(*ctx->state))) << "'" << text << "'";
        }
    }
}

// ---------------------------------------------------------------------------
// the shipped model over a byte-level vocabulary

ctx_ptr byte_level_context(const std::string & nul_word = "") {
    std::vector<uint8_t> bytes = byte_level_model(model_path("digits-tiny-f16.bin"), nul_word);
    return ctx_ptr(kestu_init_from_buffer_with_params(bytes.data(), bytes.size(), cpu_params()));
}

// Its first 256 texts are the single bytes, text 188 the byte 0: every clip
// gives what the shipped model gives, the same segments, times and tokens,
// over the fitted audio context and the full window.
TEST(FullClipsByteLevel, EveryClipIsTranscribedAsByTheShippedModel) {
    kestu_context * shipped = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(shipped, nullptr);
    ctx_ptr ctx = byte_level_context();
    ASSERT_NE(ctx, nullptr);
    const std::string nul(1, '\0');
    EXPECT_EQ(ctx->vocab.id_to_token.at(BYTE_LEVEL_NUL_ID), nul);
    EXPECT_EQ(ctx->vocab.token_to_id.at(nul), BYTE_LEVEL_NUL_ID);
    EXPECT_EQ(ctx->vocab.id_to_token.at(0), "!");
    EXPECT_EQ(ctx->vocab.id_to_token.at(220), " ");

    for (const bool fit : {false, true}) {
        for (const clip & k : sample_clips()) {
            SCOPED_TRACE(k.name + (fit ? " fitted" : " full window"));
            kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 4);
            p.audio_ctx         = fit ? fitted_audio_ctx(k.samples.size()) : 0;
            const run_result a  = result_of(kestu_full(shipped, p, k.samples.data(), (int) k.samples.size()),
                                            *shipped->state);
            const run_result b  = result_of(kestu_full(ctx.get(), p, k.samples.data(), (int) k.samples.size()),
                                            *ctx->state);
            EXPECT_EQ(b, a);
            EXPECT_EQ(text_of(*ctx->state), k.text);
        }
    }
}

// With the row of " stop" traded for the NUL byte's, the model says the
// NUL token where it said the word, at the start, in the middle and at the
// end of a text: the text is the clip's without the word, whatever follows
// the NUL kept, through the state and the getters; the NUL token's text is
// empty; the tokens are the same but for the word's id, and token times
// are made over it.
TEST(FullClipsByteLevel, ANulTokenCutsNoText) {
    ctx_ptr plain = byte_level_context();
    ctx_ptr ctx   = byte_level_context(" stop");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(ctx, nullptr);
    const kestu_token stop = ctx->vocab.token_to_id.at(" stop");
    EXPECT_STREQ(kestu_token_to_str(ctx.get(), BYTE_LEVEL_NUL_ID), "");

    int n_nul = 0;
    for (const clip & k : sample_clips()) {
        SCOPED_TRACE(k.name);
        kestu_full_params p   = worker_params(KESTU_SAMPLING_GREEDY, 4);
        p.compute_token_times = true;
        ASSERT_EQ(kestu_full(plain.get(), p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
        ASSERT_EQ(kestu_full(ctx.get(), p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
        EXPECT_EQ(text_of(*ctx->state), without_word(k.text, "stop"));

        run_result expected = result_of(0, *plain->state);
        std::replace(expected.ids.begin(), expected.ids.end(), stop, (kestu_token) BYTE_LEVEL_NUL_ID);
        EXPECT_EQ(result_of(0, *ctx->state).ids, expected.ids);

        std::string joined;
        for (int i = 0; i < kestu_full_n_segments(ctx.get()); i++) {
            const char * text = kestu_full_get_segment_text(ctx.get(), i);
            EXPECT_EQ(std::string(text), ctx->state->result[i].text);
            joined += text;
            const int64_t t0 = kestu_full_get_segment_t0(ctx.get(), i);
            const int64_t t1 = kestu_full_get_segment_t1(ctx.get(), i);
            for (int j = 0; j < kestu_full_n_tokens(ctx.get(), i); j++) {
                const kestu_token_data d = kestu_full_get_token_data(ctx.get(), i, j);
                if (d.id == BYTE_LEVEL_NUL_ID) {
                    n_nul++;
                    EXPECT_STREQ(kestu_full_get_token_text(ctx.get(), i, j), "");
                }
                EXPECT_LE(t0, d.t0) << i << "/" << j;
                EXPECT_LE(d.t0, d.t1) << i << "/" << j;
                EXPECT_LE(d.t1, t1) << i << "/" << j;
            }
        }
        EXPECT_EQ(joined.find('\0'), std::string::npos);
        EXPECT_EQ(joined.substr(joined.find_first_not_of(' ')), without_word(k.text, "stop"));
    }
    EXPECT_EQ(n_nul, 4); // clip 01 twice, 06 and 09 once each
}

// ---------------------------------------------------------------------------
// random-weight models

kestu_full_params random_params(int n_threads) {
    kestu_full_params p = kestu_full_default_params(KESTU_SAMPLING_GREEDY);
    p.n_threads         = n_threads;
    return p;
}

run_result run_on(kestu_context * ctx, kestu_state * st, const kestu_full_params & p, const std::vector<float> & x) {
    const int status = kestu_full_with_state(ctx, st, p, x.data(), (int) x.size());
    return result_of(status, *st);
}

TEST(FullRandom, OutputIsStableAcrossRunsAndStates) {
    ctx_ptr ctx = random_model(small_recipe(21));
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> x = noise(8 * 16000, 9);

    for (float step : {0.0f, 0.2f}) {
        SCOPED_TRACE(step);
        kestu_full_params p = random_params(4);
        p.temperature_step  = step; // 0: temperature 0 only; 0.2: fallbacks draw at random
        const run_result a  = run_on(ctx.get(), ctx->state, p, x);
        const run_result b  = run_on(ctx.get(), ctx->state, p, x);
        state_ptr        fresh(kestu_init_state(ctx.get()));
        const run_result c  = run_on(ctx.get(), fresh.get(), p, x);
        ASSERT_EQ(a.status, KESTU_FULL_OK);
        EXPECT_FALSE(a.texts.empty());
        EXPECT_EQ(a, b);
        EXPECT_EQ(a, c);
    }

    // beam search draws at every temperature; reseeding makes it repeat too
    kestu_full_params p = kestu_full_default_params(KESTU_SAMPLING_BEAM_SEARCH);
    p.n_threads         = 4;
    const run_result a  = run_on(ctx.get(), ctx->state, p, x);
    const run_result b  = run_on(ctx.get(), ctx->state, p, x);
    EXPECT_EQ(a.status, KESTU_FULL_OK);
    EXPECT_EQ(a, b);
}

TEST(FullRandom, SameTextOnOneAndEightThreads) {
    // Without fused attention every kernel gives the same bits on any thread
    // count, so whatever differs would be the driver's own threads. (Fused
    // attention's thread-count identity is checked on the trained model.)
    // one temperature each: beam search over 5 decoders, and 5 greedy
    // candidates drawing at 0.5
    std::vector<kestu_full_params> params = {kestu_full_default_params(KESTU_SAMPLING_BEAM_SEARCH),
                                             kestu_full_default_params(KESTU_SAMPLING_GREEDY)};
    params[1].start_temperature           = 0.5f;
    for (kestu_full_params & p : params) {
        p.temperature_step = 0.0f;
    }
    for (uint64_t seed : {31u, 32u}) {
        ctx_ptr ctx = random_model(small_recipe(seed), false);
        ASSERT_NE(ctx, nullptr);
        const std::vector<float> x = noise(3 * 16000, (uint32_t) seed);
        for (kestu_full_params p : params) {
            p.n_threads            = 1;
            const run_result one   = run_on(ctx.get(), ctx->state, p, x);
            p.n_threads            = 8;
            const run_result eight = run_on(ctx.get(), ctx->state, p, x);
            EXPECT_EQ(one.status, KESTU_FULL_OK);
            EXPECT_FALSE(one.texts.empty());
            EXPECT_EQ(one, eight) << seed << " " << p.sampling_strategy;
        }
    }

    kestu_context * digits = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(digits, nullptr);
    for (size_t i = 0; i < 3; ++i) {
        const clip & k = sample_clips()[i];
        for (int n_threads : {1, 8}) {
            kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, n_threads);
            ASSERT_EQ(kestu_full(digits, p, k.samples.data(), (int) k.samples.size()), KESTU_FULL_OK);
            EXPECT_EQ(text_of(*digits->state), k.text) << k.name << " " << n_threads;
        }
    }
}

TEST(FullRandom, SeventySecondsCrossWindows) {
    ctx_ptr ctx = random_model(small_recipe(41));
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> x = noise(70 * 16000, 3);

    std::vector<int>  progress;
    kestu_full_params p = random_params(4);
    p.on_progress       = [](kestu_context *, kestu_state *, int percent, void * data) {
        ((std::vector<int> *) data)->push_back(percent);
    };
    p.on_progress_user_data = &progress;
    ASSERT_EQ(kestu_full(ctx.get(), p, x.data(), (int) x.size()), KESTU_FULL_OK);

    const kestu_state & st = *ctx->state;
    EXPECT_GE(st.n_encode, 3);
    ASSERT_EQ((int) progress.size(), st.n_encode + 1);
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GT(progress[i], progress[i - 1]);
    }
    // segments come in time order and reach past the first window
    ASSERT_FALSE(st.result.empty());
    int64_t last = 0;
    for (const kestu_segment & s : st.result) {
        EXPECT_GE(s.t0, last);
        EXPECT_LT(s.t0, 7000);
        last = s.t0;
    }
    EXPECT_GE(st.result.back().t0, 3000);
}

TEST(FullRandom, SilenceAndTooShortAudio) {
    ctx_ptr ctx = random_model(small_recipe(51));
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> silence(30 * 16000, 0.0f);
    kestu_full_params        p = random_params(4);
    EXPECT_EQ(kestu_full(ctx.get(), p, silence.data(), (int) silence.size()), KESTU_FULL_OK);
    EXPECT_GE(ctx->state->n_encode, 1);

    const int n_encode = ctx->state->n_encode;
    EXPECT_EQ(kestu_full(ctx.get(), p, silence.data(), 800), KESTU_FULL_OK);
    EXPECT_EQ(kestu_full_n_segments(ctx.get()), 0);
    EXPECT_EQ(ctx->state->n_encode, n_encode);
}

TEST(FullRandom, FittedRunAfterFullWindowEqualsFreshState) {
    // the full window fills every encoder position; a later run over 576
    // positions must not see any of them
    ctx_ptr ctx = random_model(small_recipe(61));
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> x    = noise(25 * 16000, 6);
    const std::vector<float> shrt = noise(4 * 16000, 7);

    kestu_full_params full = random_params(4);
    kestu_full_params fit  = full;
    fit.audio_ctx          = 576;

    state_ptr used(kestu_init_state(ctx.get()));
    ASSERT_EQ(run_on(ctx.get(), used.get(), full, x).status, KESTU_FULL_OK);
    const run_result after = run_on(ctx.get(), used.get(), fit, shrt);

    state_ptr        fresh(kestu_init_state(ctx.get()));
    const run_result alone = run_on(ctx.get(), fresh.get(), fit, shrt);
    EXPECT_EQ(after.status, KESTU_FULL_OK);
    EXPECT_FALSE(alone.texts.empty());
    EXPECT_EQ(after, alone);

    // and the shipped model's clips the same way
    kestu_context * digits = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(digits, nullptr);
    state_ptr         st(kestu_init_state(digits));
    const clip &      a = sample_clips().at(5);
    const clip &      b = sample_clips().at(6);
    kestu_full_params p = worker_params();
    ASSERT_EQ(run_on(digits, st.get(), p, a.samples).status, KESTU_FULL_OK);
    p.audio_ctx = 576;
    ASSERT_EQ(run_on(digits, st.get(), p, b.samples).status, KESTU_FULL_OK);
    EXPECT_EQ(text_of(*st), b.text);
}

} // namespace
