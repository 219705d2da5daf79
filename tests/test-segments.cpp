// Segments and timestamps on synthetic token sequences: cutting at
// timestamp tokens (times held inside the window), segment texts and times,
// token times from timestamp probabilities and signal energy (absolute
// positions, clamped to the audio; a segment's first token starts inside it),
// the splitting of long segments, the energy itself and the time format.

#include "decode-test-vocab.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <random>

namespace {

// the last, a NUL byte, is a byte-level vocabulary's token of no text
const std::string              k_nul("\0", 1);
// The test vocabulary's token texts; "hello", " world", "1.", "，", the two-byte entry and the NUL
// are each used later to check segment text, voice length or splitting.
const std::vector<std::string> k_texts = {" ", "hello", " world", "a", "b", " c", "1.", "，", "\xE3\x80", "Z", k_nul};

// a token at a window step: its id and the most probable timestamp then
kestu_token_data tok(kestu_token id, kestu_token timestamp_id, float timestamp_p = 0.0f) {
    // The same probability goes into timestamp_p and timestamp_p_sum. The default of 0 stays under
    // both thresholds set in SetUp, so the timestamp is not confident; 0.9 passes both.
    kestu_token_data t = test_token(id);
    t.timestamp_id     = timestamp_id;
    t.timestamp_p      = timestamp_p;
    t.timestamp_p_sum  = timestamp_p;
    return t;
}

// Routes the library's log lines into this object for its lifetime. The destructor clears the hook
// whatever it then holds, so only one capture should be alive at a time.
struct log_capture {
    std::mutex               mutex;
    std::vector<std::string> lines;

    log_capture() {
        kestu_log_set(
            [](enum tevo_log_level, const char * text, void * user_data) {
                // user_data is the capture itself, so the object must outlive the registration,
                // which the destructor ends. The mutex guards lines between this callback and
                // has().
                auto * self = (log_capture *) user_data;
                std::lock_guard<std::mutex> lock(self->mutex);
                self->lines.push_back(text);
            },
            this);
    }
    ~log_capture() { kestu_log_set(nullptr, nullptr); }

    // Reports whether any captured line contains the fragment; it does not need to match a whole
    // line.
    bool has(const std::string & part) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string & l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// gtest builds a new fixture for each test, so st and its result, energy and no_speech_prob start
// empty or zeroed each time. Tests that call cut twice keep state between the two calls on
// purpose.
class Segments : public ::testing::Test {
public:
    test_vocab                   tv{k_texts, 20, 1501};
    std::unique_ptr<kestu_state> st = std::make_unique<kestu_state>();
    kestu_full_params            p{};

    int             calls = 0;
    std::vector<int> n_news;

    void SetUp() override {
        // Counts the calls and records each n_new. CutAtTimestampTokens expects one call per
        // segment. LongSegmentsAreSplitOnlyWithTokenTimes expects one call that reports all three
        // pieces.
        p.on_new_segment = [](kestu_context *, kestu_state *, int n_new, void * user_data) {
            auto * self = (Segments *) user_data;
            self->calls++;
            self->n_news.push_back(n_new);
        };
        p.on_new_segment_user_data = this;
        // Both thresholds lie between the default probability of 0 and 0.9. Only tokens built with
        // 0.9 therefore give confident timestamps.
        p.timestamp_p_threshold     = 0.01f;
        p.timestamp_p_sum_threshold = 0.01f;
    }

    int id(const std::string & text) const { return tv.id(text); }
    int beg() const { return tv.beg(); }
    // timestamp token of k * 20 ms
    kestu_token_data ts(int k) const { return tok(beg() + k, beg() + k, 0.0f); }
    // A text token whose most probable timestamp is beg() + ts_k, with probability 0, so never
    // confident.
    kestu_token_data text(const std::string & t, int ts_k = 0) const { return tok(id(t), beg() + ts_k); }

    // seek and seek_delta are in the same 10 ms units as segment times. For example, seek 3000
    // with seek_delta 1200 is a window from 30 s whose advance ends at 42 s (4200). Returns how
    // many segments were appended to st->result.
    int cut(const std::vector<kestu_token_data> & tokens, int seek, int seek_delta) {
        return kestu_cut_segments(*tv.ctx, *st, p, tokens, seek, seek_delta);
    }
};

// n_tokens counts every token kept in the segment, timestamp tokens included. For example, ts(0),
// "hello", ts(100) gives 3.
struct expected_segment {
    int64_t     t0;
    int64_t     t1;
    std::string text;
    size_t      n_tokens;
    bool        speaker_turn_next;
};

// params changes p for one case only; the loop below restores p afterwards.
struct cut_case {
    const char *                                                        name;
    std::function<std::vector<kestu_token_data>(const Segments &)>     tokens;
    std::function<void(kestu_full_params &)>                            params;
    int                                                                 seek;
    int                                                                 seek_delta;
    std::vector<expected_segment>                                       expected;
};

TEST_F(Segments, CutAtTimestampTokens) {
    auto none = [](kestu_full_params &) {};
    const std::vector<cut_case> cases = {
        {"a repeated timestamp between two texts",
         [](const Segments & s) {
             // ts(100) is 2 s after seek 0, so "hello" ends at 200, and the repeated ts(100)
             // starts " world" at the same 200. ts(200) would be 400, which is also the window's
             // end.
             return std::vector<kestu_token_data>{s.ts(0), s.text("hello"), s.ts(100), s.ts(100), s.text(" world"),
                                                  s.ts(200)};
         },
         none, 0, 400, {{0, 200, "hello", 3, false}, {200, 400, " world", 2, false}}},
        {"the next segment starts at the last timestamp of a run",
         [](const Segments & s) {
             // A run of two timestamps: the first one (100 → 200) closes "hello", and the last one
             // (125 → 250) opens " world".
             return std::vector<kestu_token_data>{s.ts(0), s.text("hello"), s.ts(100), s.ts(125), s.text(" world"),
                                                  s.ts(200)};
         },
         none, 0, 400, {{0, 200, "hello", 3, false}, {250, 400, " world", 2, false}}},
        {"a single timestamp ends one segment and starts the next",
         [](const Segments & s) {
             // Offsets are added to seek: ts(50) gives 6000 + 100 = 6100, and ts(90) gives 6180,
             // which equals seek + seek_delta.
             return std::vector<kestu_token_data>{s.ts(0), s.text("a"), s.ts(50), s.text("b"), s.ts(90)};
         },
         none, 6000, 180, {{6000, 6100, "a", 3, false}, {6100, 6180, "b", 2, false}}},
        {"no closing timestamp ends at the window advance",
         [](const Segments & s) {
             // With no timestamp after the text, t1 is seek + seek_delta = 3000 + 1200 = 4200.
             return std::vector<kestu_token_data>{s.ts(0), s.text("hello"), s.text(" world")};
         },
         none, 3000, 1200, {{3000, 4200, "hello world", 3, false}}},
        {"one segment per window",
         [](const Segments & s) {
             // All six tokens form one segment, and t1 is the window's end (3000), not the last
             // timestamp's 400.
             return std::vector<kestu_token_data>{s.ts(0), s.text("hello"), s.ts(100), s.ts(100), s.text(" world"),
                                                  s.ts(200)};
         },
         [](kestu_full_params & q) { q.one_segment_per_window = true; }, 0, 3000,
         {{0, 3000, "hello world", 6, false}}},
        {"without timestamps the start is the window start, not before it",
         [](const Segments & s) {
             // greedy leaves timestamp_id 0 when no timestamp had a probability
             std::vector<kestu_token_data> t = {tok(s.id("hello"), 0), tok(s.id(" world"), 0),
                                                tok(s.tv.eot(), 0)};
             // timestamp_id 0 lies below beg(), so it is not a timestamp token; t0 is therefore
             // seek (1000), and t1 is seek + seek_delta (4000).
             return t;
         },
         [](kestu_full_params & q) { q.no_timestamps = true; }, 1000, 3000, {{1000, 4000, "hello world", 3, false}}},
        {"a token of no text neither counts toward the segment's tokens nor makes a segment",
         [](const Segments & s) {
             // With max_segment_tokens 1, each text token ends a segment. The NUL tokens do not
             // count toward that limit: the first segment holds four tokens but only "a" as text.
             return std::vector<kestu_token_data>{tok(s.id(k_nul), 0), tok(s.id("a"), 0), tok(s.id(k_nul), 0),
                                                  tok(s.id(k_nul), 0), tok(s.id("b"), 0)};
         },
         [](kestu_full_params & q) {
             q.no_timestamps      = true;
             q.max_segment_tokens = 1;
         },
         0, 400, {{0, 200, "a", 4, false}, {200, 400, "b", 1, false}}},
        {"a timestamp id past the window is held at its end",
         [](const Segments & s) {
             // The timestamp beg() + 1400 would be 2800, past the window end of 500, so both t0
             // and t1 are held at 500.
             return std::vector<kestu_token_data>{tok(s.id("hello"), s.beg() + 1400)};
         },
         none, 0, 500, {{500, 500, "hello", 1, false}}},
        {"a closing timestamp past the window's end ends the segment there",
         [](const Segments & s) {
             // the audio (or the span) ends 5 s into the window
             return std::vector<kestu_token_data>{s.ts(0), s.text("hello"), s.ts(1000)};
         },
         none, 3000, 500, {{3000, 3500, "hello", 3, false}}},
        {"a run of timestamps past the window's end starts the next segment at that end",
         [](const Segments & s) {
             // ts(100) closes "a" at 200. ts(300) would be 600, past 250, so "b" starts at 250;
             // its closing ts(400) is held there too.
             return std::vector<kestu_token_data>{s.ts(0), s.text("a"), s.ts(100), s.ts(300), s.text("b"),
                                                  s.ts(400)};
         },
         none, 0, 250, {{0, 200, "a", 3, false}, {250, 250, "b", 2, false}}},
        {"timestamps before any text make no empty segment",
         [](const Segments & s) {
             // The leading run ts(0), ts(25) only sets the start, 25 × 2 = 50; no segment without
             // text is made.
             return std::vector<kestu_token_data>{s.ts(0), s.ts(25), s.text("hello"), s.ts(100)};
         },
         none, 0, 200, {{50, 200, "hello", 2, false}}},
        {"special tokens are written with log_special_tokens",
         [](const Segments & s) {
             // Special tokens appear in the text as their offset from beg(). Times double those
             // offsets: 10 → 20, 20 → 40 and 30 → 60.
             return std::vector<kestu_token_data>{s.ts(0), s.text("a"), s.ts(10), s.ts(20), s.text("b"), s.ts(30)};
         },
         [](kestu_full_params & q) { q.log_special_tokens = true; }, 0, 60,
         {{0, 20, "[_TT_0]a[_TT_10]", 3, false}, {40, 60, "[_TT_20]b[_TT_30]", 2, false}}},
        {"a speaker turn marks its segment only",
         [](const Segments & s) {
             // The turn token stays in segment "a", which makes four tokens, and sets
             // speaker_turn_next there only; "b" keeps false.
             return std::vector<kestu_token_data>{s.ts(0), s.text("a"), tok(s.tv.vocab().token_solm, s.beg()),
                                                  s.ts(10), s.text("b"), s.ts(20)};
         },
         [](kestu_full_params & q) { q.speaker_turn_detection = true; }, 0, 40,
         {{0, 20, "a", 4, true}, {20, 40, "b", 2, false}}},
    };

    // All cases share one fixture, so the result, the callback counters and p are reset or
    // restored around each case. Without this, one case's segments or settings would leak into the
    // next.
    for (const cut_case & c : cases) {
        SCOPED_TRACE(c.name);
        st->result.clear();
        calls = 0;
        n_news.clear();
        kestu_full_params saved = p;
        c.params(p);
        const int n = cut(c.tokens(*this), c.seek, c.seek_delta);
        p = saved;

        ASSERT_EQ(n, (int) c.expected.size());
        ASSERT_EQ(st->result.size(), c.expected.size());
        // In these cases, each appended segment fires the callback once.
        EXPECT_EQ(calls, n);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            const kestu_segment &    got  = st->result[i];
            const expected_segment & want = c.expected[i];
            EXPECT_EQ(got.t0, want.t0) << i;
            EXPECT_EQ(got.t1, want.t1) << i;
            EXPECT_EQ(got.text, want.text) << i;
            EXPECT_EQ(got.tokens.size(), want.n_tokens) << i;
            EXPECT_EQ(got.speaker_turn_next, want.speaker_turn_next) << i;
        }
    }
}

TEST_F(Segments, EachSegmentCarriesTheWindowsNoSpeechProbability) {
    // no_speech_prob is set on the state before cutting and is expected, unchanged, on every
    // segment from that window.
    st->no_speech_prob = 0.25f;
    cut({ts(0), text("a"), ts(10), text("b"), ts(20)}, 0, 40);
    ASSERT_EQ(st->result.size(), 2u);
    EXPECT_EQ(st->result[0].no_speech_prob, 0.25f);
    EXPECT_EQ(st->result[1].no_speech_prob, 0.25f);
}

TEST_F(Segments, CallbackWaitsForTimeWarpingWhenItIsOn) {
    // With dtw_token_timestamps set on the context, the segment is still cut and counted, but
    // on_new_segment is not called.
    tv.ctx->params.dtw_token_timestamps = true;
    EXPECT_EQ(cut({ts(0), text("a"), ts(10)}, 0, 40), 1);
    EXPECT_EQ(calls, 0);
}

TEST_F(Segments, TokenTimesFollowTheSignalAtAbsolutePositions) {
    // window at 30 s; the segment's tokens share [3000, 3200] by voice length:
    // "a" [3000, 3100], "b" [3100, 3200]; the signal is loud from 31.2 s to
    // 31.8 s only, so "b" is moved onto it
    p.compute_token_times = true;
    // 16000 samples per second gives 160 samples per 10 ms unit. Energy index 3120 × 160 is
    // therefore time 3120, that is 31.2 s.
    const int n_audio      = 40 * 16000;
    st->energy.assign(n_audio, 0.0f);
    for (int i = 3120 * 160; i < 3180 * 160; ++i) {
        st->energy[i] = 1.0f;
    }
    // Tokens are ts(0), "a", "b" and ts(100); index 2 is "b". The timestamps keep zero-length
    // times at 3000 and 3200.
    ASSERT_EQ(cut({ts(0), text("a"), text("b"), ts(100)}, 3000, 200), 1);
    const kestu_segment & s = st->result[0];
    ASSERT_EQ(s.tokens.size(), 4u);
    EXPECT_EQ(s.tokens[0].t0, 3000);
    EXPECT_EQ(s.tokens[1].t0, 3000);
    EXPECT_EQ(s.tokens[1].t1, 3100);
    EXPECT_EQ(s.tokens[2].t0, 3120);
    // The last loud sample is 3180 × 160 − 1 = 508799; integer division by 160 gives 3179.
    EXPECT_EQ(s.tokens[2].t1, (3180 * 160 - 1) / 160);
    EXPECT_EQ(s.tokens[3].t0, 3200);
    EXPECT_EQ(s.tokens[3].t1, 3200);
}

// every token of the segment starts and ends inside it, in order
void expect_token_times_inside(const kestu_segment & s) {
    for (const kestu_token_data & t : s.tokens) {
        EXPECT_GE(t.t0, s.t0);
        EXPECT_LE(t.t0, t.t1);
        EXPECT_LE(t.t1, s.t1);
    }
}

// Window 1 holds "a" from 0 to 200. Window 2 is cut without timestamps at seek 1000, seek_delta
// 500, so its segment is 1000–1500.
TEST_F(Segments, AfterAWindowWithoutSegmentsTheFirstTokenStartsInsideItsSegment) {
    // window 1 ends its segment at 2 s; window 2 at 10 s has no timestamp
    // tokens, so its first token starts from where tracking left off, which
    // must not lie before the segment's own start
    p.compute_token_times = true;
    p.no_timestamps       = true;
    // The flat energy keeps the refined times unchanged, so only the clamping to the segment can
    // move them.
    st->energy.assign(20 * 16000, 1.0f); // flat: the refinement keeps the times
    ASSERT_EQ(cut({ts(0), text("a"), ts(100)}, 0, 300), 1);
    ASSERT_EQ(cut({tok(id("hello"), 0), tok(id(" world"), 0), tok(tv.eot(), 0)}, 1000, 500), 1);
    const kestu_segment & s = st->result[1];
    ASSERT_EQ(s.t0, 1000);
    ASSERT_EQ(s.t1, 1500);
    expect_token_times_inside(s);
}

TEST_F(Segments, ATimestampCountedFromAnEarlierWindowDoesNotTimeAToken) {
    // window 2 at 30 s opens with <|1.00|>, not <|0.00|>: the timestamps of
    // its tokens are still counted from window 1's start and would put
    // "hello" at 1.2 s, before its segment
    p.compute_token_times = true;
    st->energy.assign(40 * 16000, 1.0f); // flat: the refinement keeps the times
    ASSERT_EQ(cut({ts(0), text("a"), ts(100)}, 0, 300), 1);
    // ts(50) makes t0 = 3000 + 100 = 3100. The 0.9 timestamp of "hello" (60 → 120) would be read
    // from window 1's start, which is 1.2 s and before 3100, so it must not time the token.
    ASSERT_EQ(cut({ts(50), tok(id("hello"), beg() + 60, 0.9f), text(" world"), ts(100)}, 3000, 300), 1);
    const kestu_segment & s = st->result[1];
    ASSERT_EQ(s.t0, 3100);
    ASSERT_EQ(s.t1, 3200);
    expect_token_times_inside(s);
}

TEST_F(Segments, TokenTimesUseConfidentTimestampsAndFillTheGapsByVoiceLength) {
    // "1." weighs 6, "a" 1: the gap [0, 140] is split 6 : 1 after the
    // confident timestamp of " c" fixed its start at 140
    p.compute_token_times = true;
    st->energy.assign(10 * 16000, 1.0f); // flat: the refinement keeps the times
    // The confident timestamp of " c" is 70 → 140. The gap 0–140 is shared 6 : 1, so "1." gets 140
    // × 6 / 7 = 120, and "a" gets 120–140. " c" runs to ts(100), 200.
    std::vector<kestu_token_data> tokens = {ts(0), text("1."), text("a"), tok(id(" c"), beg() + 70, 0.9f),
                                            ts(100)};
    ASSERT_EQ(cut(tokens, 0, 200), 1);
    const auto & t = st->result[0].tokens;
    EXPECT_FLOAT_EQ(t[1].voice_length, 6.0f);
    EXPECT_FLOAT_EQ(t[2].voice_length, 1.0f);
    EXPECT_EQ(t[1].t0, 0);
    EXPECT_EQ(t[1].t1, 120);
    EXPECT_EQ(t[2].t0, 120);
    EXPECT_EQ(t[2].t1, 140);
    EXPECT_EQ(t[3].t0, 140);
    EXPECT_EQ(t[3].t1, 200);
}

TEST_F(Segments, VoiceLengthWeighsMarksDigitsAndBrokenBytes) {
    p.compute_token_times = true;
    // Zero energy here; voice length is checked on its own, whatever the refined times.
    st->energy.assign(16000, 0.0f);
    // A space weighs 0.01 beside a word's letters (" world" 5.01 against "hello" 5). "1.", the
    // full-width comma and the two-byte entry take the weights listed.
    const std::vector<std::pair<std::string, float>> cases = {
        {" ", 0.01f}, {"hello", 5.0f}, {" world", 5.01f}, {"1.", 6.0f}, {"，", 2.0f}, {"\xE3\x80", 2.0f},
    };
    std::vector<kestu_token_data> tokens = {ts(0)};
    for (const auto & c : cases) {
        tokens.push_back(text(c.first));
    }
    tokens.push_back(ts(50));
    ASSERT_EQ(cut(tokens, 0, 100), 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FLOAT_EQ(st->result[0].tokens[i + 1].voice_length, cases[i].second) << cases[i].first;
    }
}

TEST_F(Segments, TokenTimesStayInsideAudioShorterThanTheSegment) {
    // a segment past the end of the audio: every energy position is clamped
    p.compute_token_times = true;
    // 1000 samples is far less than the segment's 30–40 s. Every energy lookup is clamped, and the
    // times stay within 0 and seek + seek_delta = 4000.
    st->energy.assign(1000, 0.5f);
    st->energy[10]        = 3.0f;
    ASSERT_EQ(cut({ts(0), text("a"), text("b"), text(" c"), ts(500)}, 3000, 1000), 1);
    for (const kestu_token_data & t : st->result[0].tokens) {
        EXPECT_GE(t.t0, 0);
        EXPECT_LE(t.t1, 4000);
    }
}

TEST_F(Segments, WithoutSignalTheTokenTimesComeFromProbabilitiesAlone) {
    log_capture log;
    p.compute_token_times = true;
    // Without energy, token times rest on probabilities alone; a log line reports the missing
    // signal.
    st->energy.clear();
    ASSERT_EQ(cut({ts(0), text("hello"), text(" world"), ts(100)}, 1000, 200), 1);
    const auto & t = st->result[0].tokens;
    EXPECT_TRUE(log.has("no signal data available"));
    // Token starts must not go back, beginning at the segment's 1000, and must end by ts(100) =
    // 1200.
    int64_t last = 1000;
    for (size_t i = 1; i < t.size(); ++i) {
        EXPECT_GE(t[i].t0, last) << i;
        EXPECT_LE(t[i].t0, t[i].t1) << i;
        EXPECT_LE(t[i].t1, 1200) << i;
        last = t[i].t0;
    }
}

TEST_F(Segments, LongSegmentsAreSplitOnlyWithTokenTimes) {
    std::vector<kestu_token_data> tokens = {ts(0)};
    // Alternates "b" and "a", starting with "b": 25 one-character tokens, 25 characters in all.
    for (int i = 0; i < 25; ++i) {
        tokens.push_back(text(i % 2 ? "a" : "b"));
    }
    tokens.push_back(ts(500));

    // Without compute_token_times the limit of 10 characters is ignored and the segment stays
    // whole.
    p.max_segment_chars = 10;
    ASSERT_EQ(cut(tokens, 0, 1000), 1);
    EXPECT_EQ(st->result.size(), 1u);

    st->result.clear();
    n_news.clear();
    p.compute_token_times = true;
    st->energy.assign(20 * 16000, 1.0f);
    // With token times, 25 characters split into 10 + 10 + 5, and all three pieces are reported in
    // a single callback.
    ASSERT_EQ(cut(tokens, 0, 1000), 3);
    ASSERT_EQ(n_news, std::vector<int>{3});
    EXPECT_EQ(st->result[0].text, "babababab" "a");
    EXPECT_EQ(st->result[1].text, "babababab" "a");
    EXPECT_EQ(st->result[2].text, "babab");
    // Pieces touch end to start, each begins at its first token's time, and each keeps the
    // window's no_speech_prob. The last piece ends at ts(500) = 1000.
    for (size_t i = 1; i < st->result.size(); ++i) {
        EXPECT_EQ(st->result[i].t0, st->result[i - 1].t1);
        EXPECT_EQ(st->result[i].t0, st->result[i].tokens[0].t0);
        EXPECT_EQ(st->result[i].no_speech_prob, st->result[0].no_speech_prob);
    }
    EXPECT_EQ(st->result[2].t1, 1000);
}

TEST_F(Segments, SplitKeepsALongTokenWholeAndCanWaitForWordBoundaries) {
    p.compute_token_times = true;
    p.max_segment_chars   = 3;
    st->energy.assign(20 * 16000, 1.0f);

    // a token longer than the limit stays whole at the start of its segment
    ASSERT_EQ(cut({ts(0), text("hello"), text(" world"), ts(300)}, 0, 600), 2);
    EXPECT_EQ(st->result[0].text, "hello");
    EXPECT_EQ(st->result[1].text, " world");

    // at word boundaries only: "a" and "b" stay with "hello"
    st->result.clear();
    p.wrap_at_word_boundary = true;
    // Only a token that starts with a space opens a new piece, so the break comes before " c".
    ASSERT_EQ(cut({ts(0), text("hello"), text("a"), text("b"), text(" c"), text("Z"), ts(300)}, 0, 600), 2);
    EXPECT_EQ(st->result[0].text, "helloab");
    EXPECT_EQ(st->result[1].text, " cZ");

    // tokens of no text stay with the text before them: no piece is empty
    st->result.clear();
    p.wrap_at_word_boundary = false;
    // The NUL after "hello" stays in its piece, which makes the four tokens counted below.
    ASSERT_EQ(cut({ts(0), text(k_nul), text("hello"), text(k_nul), text(" world"), text(k_nul), ts(300)}, 0, 600), 2);
    EXPECT_EQ(st->result[0].text, "hello");
    EXPECT_EQ(st->result[0].tokens.size(), 4u);
    EXPECT_EQ(st->result[1].text, " world");
}

TEST_F(Segments, SplitTimesStayInsideTheSegmentWhateverTheTokenTimes) {
    // token times out of order (as the energy pass can leave them): a cut
    // before " c" at 2521 lies before its piece's start at 2980, one before
    // "Z" at 3100 after the segment's end at 3000
    struct split_case {
        const char *                      name;
        std::vector<int64_t>              token_t0;
        std::vector<std::vector<int64_t>> times;
    };
    // Case 1: the cut before " c" (2521) is earlier than its piece's start (2980), so it is held
    // at 2980. Case 2: the cut before "Z" (3100) lies past the segment's end, so it is held at
    // 3000.
    const std::vector<split_case> cases = {
        {"a token starting before its piece", {2000, 2980, 2521, 2990}, {{2000, 2980}, {2980, 2980}, {2980, 3000}}},
        {"a token starting after the segment", {2000, 2500, 3100, 2990}, {{2000, 2500}, {2500, 3000}, {3000, 3000}}},
    };
    for (const split_case & c : cases) {
        SCOPED_TRACE(c.name);
        st->result.clear();
        kestu_segment s{};
        s.t0 = 2000;
        s.t1 = 3000;
        for (const char * t : {"hello", " world", " c", "Z"}) {
            s.tokens.push_back(text(t));
        }
        for (size_t i = 0; i < s.tokens.size(); ++i) {
            s.tokens[i].t0 = c.token_t0[i];
        }
        st->result.push_back(s);

        // The segment is split in place: its pieces replace it in st->result, and the call returns
        // how many there are.
        ASSERT_EQ(kestu_split_long_segment(*tv.ctx, *st, 5, false), 3);
        ASSERT_EQ(st->result.size(), 3u);
        EXPECT_EQ(st->result[0].text, "hello");
        EXPECT_EQ(st->result[1].text, " world");
        EXPECT_EQ(st->result[2].text, " cZ");
        for (size_t i = 0; i < st->result.size(); ++i) {
            EXPECT_EQ(st->result[i].t0, c.times[i][0]) << i;
            EXPECT_EQ(st->result[i].t1, c.times[i][1]) << i;
            EXPECT_LE(st->result[i].t0, st->result[i].t1) << i;
        }
    }
}

TEST(SegmentsEnergy, MeanMagnitudeOverSixtyFiveSamples) {
    std::mt19937                          rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // The sizes sit around the 32-sample half-width and the 65-sample window, including empty
    // input. A fixed seed keeps the samples the same on each run.
    for (int n : {0, 1, 31, 33, 64, 65, 66, 200, 5000}) {
        std::vector<float> x(n);
        for (float & v : x) {
            v = dist(rng);
        }
        std::vector<float> energy;
        kestu_compute_energy(energy, x.data(), n);
        ASSERT_EQ((int) energy.size(), n);
        for (int i = 0; i < n; ++i) {
            double sum = 0.0;
            // The window is clipped at the ends of x, but the sum is still divided by 65. Near the
            // edges the mean therefore counts the missing samples as zero.
            for (int j = std::max(i - 32, 0); j <= std::min(i + 32, n - 1); ++j) {
                sum += std::fabs((double) x[j]);
            }
            EXPECT_NEAR(energy[i], sum / 65.0, 1e-6) << n << " " << i;
        }
    }
}

TEST(SegmentsFormat, HoursMinutesSecondsAndMilliseconds) {
    // Input is in 10 ms units: 366012 is 3660.12 s, shown as 01:01:00.120. Hours do not wrap at
    // 24.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "00:00:00.000"},   {1, "00:00:00.010"},       {150, "00:00:01.500"},
        {6000, "00:01:00.000"}, {366012, "01:01:00.120"}, {360000 * 25 + 99, "25:00:00.990"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(kestu_format_timestamp(c.first), c.second) << c.first;
    }
}

} // namespace
