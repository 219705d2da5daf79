// The worker transcribing the shipped clips through its pipes: every clip
// with its spoken text, for both weight types, with and without fitting the
// audio context, on 1 and 4 threads, and over a byte-level vocabulary, where
// a NUL token cuts no answer; answers that do not depend on what came
// before; and the longest request there is.

#include "byte-level-model.h"
#include "worker-test-helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

using namespace worker_test;

namespace {

struct clips_case {
    const char * model;
    bool         fit;
    int          threads;
};

class WorkerClips : public testing::TestWithParam<clips_case> {};

TEST_P(WorkerClips, EveryClipIsAnsweredWithItsText) {
    const clips_case & p = GetParam();
    const auto &       clips = sample_clips();
    ASSERT_EQ(clips.size(), 10u);

    // the requests go in all at once, as a parent streaming them would
    std::string input;
    for (const auto & c : clips) {
        input += request(c.samples);
    }

    std::vector<std::string> args = {model_path(p.model), std::to_string(p.threads), "cpu"};
    if (p.fit) {
        args.push_back("fit");
    }
    worker_process w(args);
    ASSERT_TRUE(w.send(input));
    const worker_result r = w.finish();
    expect_clean_end(r, 0);

    ASSERT_EQ(r.lines.size(), clips.size() + 1);
    EXPECT_EQ(expect_ready_line(r.lines[0]), p.threads);
    for (size_t i = 0; i < clips.size(); ++i) {
        EXPECT_EQ(expect_answer(r.lines[i + 1], (long) clips[i].samples.size() / 16), clips[i].text)
            << clips[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(ModelsFitThreads, WorkerClips,
                         testing::Values(clips_case{"digits-tiny-f16.bin", false, 1},
                                         clips_case{"digits-tiny-f16.bin", false, 4},
                                         clips_case{"digits-tiny-f16.bin", true, 1},
                                         clips_case{"digits-tiny-f16.bin", true, 4},
                                         clips_case{"digits-tiny-f32.bin", false, 1},
                                         clips_case{"digits-tiny-f32.bin", false, 4},
                                         clips_case{"digits-tiny-f32.bin", true, 1},
                                         clips_case{"digits-tiny-f32.bin", true, 4}),
                         [](const testing::TestParamInfo<clips_case> & info) {
                             std::string name = std::string(info.param.model).find("f16") != std::string::npos
                                                    ? "F16"
                                                    : "F32";
                             name += info.param.fit ? "Fit" : "Full";
                             return name + std::to_string(info.param.threads) + "Threads";
                         });

// The shipped model over a byte-level vocabulary (text 188 is the byte 0)
// starts and answers every clip with its text; with the row of " stop"
// traded for the NUL byte's, the NUL token stands where the word stood, at
// the start, in the middle and at the end of an answer, and what follows it
// is kept.
TEST(WorkerClipsByteLevel, EveryClipIsAnsweredAndANulTokenCutsNoAnswer) {
    const auto & clips = sample_clips();
    std::string  input;
    for (const auto & c : clips) {
        input += request(c.samples);
    }
    temp_dir dir;
    for (const char * nul_word : {"", " stop"}) {
        SCOPED_TRACE(std::string("NUL in place of '") + nul_word + "'");
        const std::vector<uint8_t> bytes = byte_level_model(model_path("digits-tiny-f16.bin"), nul_word);
        const std::string          path  = dir.path + "/byte-level.bin";
        write_file(path, std::string(bytes.begin(), bytes.end()));

        worker_process w({path, "4", "cpu", "fit"});
        ASSERT_TRUE(w.send(input));
        const worker_result r = w.finish();
        expect_clean_end(r, 0);
        ASSERT_EQ(r.lines.size(), clips.size() + 1);
        EXPECT_EQ(expect_ready_line(r.lines[0]), 4);
        for (size_t i = 0; i < clips.size(); ++i) {
            const std::string text = *nul_word ? without_word(clips[i].text, "stop") : clips[i].text;
            EXPECT_EQ(expect_answer(r.lines[i + 1], (long) clips[i].samples.size() / 16), text) << clips[i].name;
            EXPECT_EQ(r.lines[i + 1].find("\\u0000"), std::string::npos) << r.lines[i + 1];
        }
    }
}

// Two workers get the same requests in different orders, with silence and
// refused audio mixed in: each request's answer text is the same in both,
// so nothing of one request leaks into the next.
TEST(WorkerClipsOrder, AnswersDoNotDependOnEarlierRequests) {
    const auto & clips = sample_clips();

    std::vector<std::vector<float>> reqs;
    for (const auto & c : clips) {
        reqs.push_back(c.samples);
    }
    reqs.push_back(std::vector<float>(48000, 0.0f));                 // silence
    std::vector<float> loud = clips[4].samples;                      // clipped, over-loud speech
    for (float & s : loud) {
        s = std::max(-1.0f, std::min(1.0f, s * 8.0f));
    }
    reqs.push_back(loud);
    std::vector<float> joined = clips[5].samples;                    // two clips in one request
    joined.insert(joined.end(), 8000, 0.0f);
    joined.insert(joined.end(), clips[6].samples.begin(), clips[6].samples.end());
    reqs.push_back(joined);
    std::vector<float> bad = clips[7].samples;                       // refused
    bad[100] = std::nanf("");
    reqs.push_back(bad);

    std::vector<size_t> order_a(reqs.size()), order_b;
    for (size_t i = 0; i < reqs.size(); ++i) {
        order_a[i] = i;
    }
    order_b.assign(order_a.rbegin(), order_a.rend());
    std::rotate(order_b.begin(), order_b.begin() + 3, order_b.end());
    order_b.push_back(0); // the first clip once more, at the end

    auto run = [&](const std::vector<size_t> & order) {
        std::string input;
        for (size_t i : order) {
            input += request(reqs[i]);
        }
        worker_process w({model_path("digits-tiny-f16.bin"), "4", "cpu", "fit"});
        EXPECT_TRUE(w.send(input));
        const worker_result r = w.finish();
        expect_clean_end(r, 0);
        std::vector<std::vector<std::string>> by_request(reqs.size());
        EXPECT_EQ(r.lines.size(), order.size() + 1);
        for (size_t k = 0; k + 1 < r.lines.size() && k < order.size(); ++k) {
            // the text, or the whole line of a refusal
            const json_value v    = parse_line(r.lines[k + 1]);
            const json_value * t  = v.get("text");
            by_request[order[k]].push_back(t ? t->text : r.lines[k + 1]);
        }
        return by_request;
    };

    const auto a = run(order_a);
    const auto b = run(order_b);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
        ASSERT_FALSE(a[i].empty());
        ASSERT_FALSE(b[i].empty());
        for (const auto & text : b[i]) {
            EXPECT_EQ(text, a[i][0]) << "request " << i;
        }
        if (i < clips.size()) {
            EXPECT_EQ(a[i][0], clips[i].text) << clips[i].name;
        }
    }
    EXPECT_EQ(a.back()[0], "{\"ok\":false,\"error\":\"bad_audio\"}");
}

// 1920000 samples (120 s, four windows) are the longest request: it is
// transcribed, with and without fitting; one more sample is refused.
TEST(WorkerClipsLong, TheLongestRequestIsTranscribed) {
    const auto &       clips = sample_clips();
    std::vector<float> longest(1920000, 0.0f);
    // one clip at the start of each 30-second window, where the shipped
    // model was trained to hear speech
    for (size_t wnd = 0; wnd < 4; ++wnd) {
        const auto & c = clips[wnd].samples;
        std::copy(c.begin(), c.end(), longest.begin() + (long) (wnd * 480000));
    }
    for (const bool fit : {false, true}) {
        SCOPED_TRACE(fit ? "fit" : "full");
        std::vector<std::string> args = {model_path("digits-tiny-f16.bin"), "4", "cpu"};
        if (fit) {
            args.push_back("fit");
        }
        worker_process w(args);
        ASSERT_TRUE(w.send(request(longest)));
        w.send(request_header(1920001)); // the worker may be gone before the write
        const worker_result r = w.finish();
        expect_clean_end(r, 0);
        ASSERT_EQ(r.lines.size(), 3u);
        const std::string text = expect_answer(r.lines[1], 120000);
        // Later windows are decoded after the earlier windows' text as a
        // prompt, which the shipped model was never trained with (it then
        // hears only a word or two), so only the first window is checked.
        EXPECT_EQ(text.compare(0, clips[0].text.size() + 1, clips[0].text + " "), 0) << text;
        EXPECT_EQ(r.lines[2], "{\"ok\":false,\"error\":\"too_long\"}");
    }
}

} // namespace
