/*
 * Gives the transcription driver's tests their shared fixtures. Contexts and states are owned
 * through unique_ptr with deleters that call the library's free functions. Shipped models are
 * loaded once per process and cached. Random-weight models are written to a byte buffer and loaded
 * with the GPU off. The file also holds the worker's parameters and audio-context size, and ways
 * to turn a state's result into text or a record that compares exactly. log_capture owns the
 * process-wide log callback while it lives.
 */
#pragma once

// Helpers of the transcription driver's tests: the shipped model and clips
// (KESTU_MODELS_DIR comes from the build), random-weight models made by the
// model writer, the worker's parameters and audio-context fit, and the text
// of a run.

#include "kestu-impl.h"
#include "model-writer.h"
#include "sample-clips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace full_test {

struct ctx_deleter {
    void operator()(kestu_context * ctx) const { kestu_free(ctx); }
};
struct state_deleter {
    void operator()(kestu_state * st) const { kestu_free_state(st); }
};
using ctx_ptr   = std::unique_ptr<kestu_context, ctx_deleter>;
using state_ptr = std::unique_ptr<kestu_state, state_deleter>;

inline std::string model_path(const std::string & name) {
    return std::string(KESTU_MODELS_DIR) + "/" + name;
}

inline kestu_context_params cpu_params() {
    kestu_context_params cp = kestu_context_default_params();
    cp.use_gpu              = false;
    return cp;
}

// the shipped model, loaded once per process
inline kestu_context * shared_model(const std::string & name) {
    // The mutex lets parallel tests share the cache. Entries are never removed, so a returned
    // context lives until the process exits, and callers must not free it.
    static std::mutex                                                   mutex;
    static std::vector<std::pair<std::string, ctx_ptr>>                 loaded;
    std::lock_guard<std::mutex>                                         lock(mutex);
    for (auto & m : loaded) {
        if (m.first == name) {
            return m.second.get();
        }
    }
    // A failed load is cached as a null pointer under its name, so later calls for that name
    // return null without trying again.
    kestu_context * ctx = kestu_init_from_file_with_params(model_path(name).c_str(), cpu_params());
    loaded.emplace_back(name, ctx_ptr(ctx));
    return ctx;
}

// a random-weight model of the writer; small unless the test needs more
inline kestu_model_recipe small_recipe(uint64_t seed = 7) {
    kestu_model_recipe recipe;
    recipe.seed          = seed;
    recipe.n_audio_state = 32;
    recipe.n_audio_head  = 2;
    recipe.n_audio_layer = 1;
    recipe.n_text_ctx    = 64;
    recipe.n_text_state  = 32;
    recipe.n_text_head   = 2;
    recipe.n_text_layer  = 1;
    recipe.ftype         = 0;
    return recipe;
}

inline ctx_ptr random_model(const kestu_model_recipe & recipe, bool flash_attn = true) {
    std::vector<uint8_t> bytes = kestu_write_model(recipe);
    kestu_context_params cp    = cpu_params();
    // Flash attention is chosen per call, while the GPU stays off through cpu_params.
    cp.flash_attn              = flash_attn;
    return ctx_ptr(kestu_init_from_buffer_with_params(bytes.data(), bytes.size(), cp));
}

using clip = sample_clip;

inline const std::vector<clip> & sample_clips() {
    // The clips are read on first use; a function-local static is initialised once, even under
    // threads.
    static const std::vector<clip> clips = read_sample_clips(KESTU_MODELS_DIR, read_f32_file);
    return clips;
}

// what the worker sets once
inline kestu_full_params worker_params(kestu_sampling_strategy strategy = KESTU_SAMPLING_GREEDY, int n_threads = 2) {
    kestu_full_params p      = kestu_full_default_params(strategy);
    p.n_threads              = n_threads;
    p.language               = "en";
    p.translate_task         = false;
    p.discard_past_text      = true;
    p.no_timestamps          = true;
    p.one_segment_per_window = false;
    p.log_special_tokens     = false;
    p.log_progress           = false;
    p.log_segments_live      = false;
    p.log_segment_times      = false;
    p.suppress_leading_blank = true;
    p.temperature_step       = 0.2f;
    return p;
}

// the worker's audio context for a request of n samples
inline int fitted_audio_ctx(size_t n) {
    // Multiplying by 0.015625 divides by 64, so k is (frames + 128) rounded up to a whole number
    // of 64-frame blocks, at 50 frames a second. For 10 s: 500 + 191 = 691, and 691 / 64 truncates
    // to 10, giving 640. For 1 s: 241 / 64 gives 3, raised to 512. For 30 s: 1691 / 64 gives 26,
    // and 1664 is capped at 1500.
    const int k = (int) (((double) n / 16000.0 * 50 + 128 + 63) * 0.015625);
    return k < 9 ? 512 : std::min(k * 64, 1500);
}

// segment texts joined, leading spaces removed, as the worker answers
inline std::string text_of(const kestu_state & st) {
    std::string text;
    for (const kestu_segment & s : st.result) {
        text += s.text;
    }
    // Text that is empty or all spaces gives npos and so an empty string.
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// everything a run leaves as its result, for comparing runs
struct run_result {
    int                      status = 0;
    std::vector<std::string> texts;
    std::vector<int64_t>     times;
    std::vector<kestu_token> ids;

    // Every field must match exactly, including each segment's times and every token id in order.
    bool operator==(const run_result & o) const {
        return status == o.status && texts == o.texts && times == o.times && ids == o.ids;
    }
};

// times holds each segment's t0 and then its t1, so segment i's times sit at 2i and 2i+1, which
// operator<< relies on.
inline run_result result_of(int status, const kestu_state & st) {
    run_result r;
    r.status = status;
    for (const kestu_segment & s : st.result) {
        r.texts.push_back(s.text);
        r.times.push_back(s.t0);
        r.times.push_back(s.t1);
        for (const kestu_token_data & t : s.tokens) {
            r.ids.push_back(t.id);
        }
    }
    return r;
}

// Defined in the namespace of run_result, so gtest finds it to print results in failed
// comparisons.
inline ::std::ostream & operator<<(::std::ostream & os, const run_result & r) {
    os << "status " << r.status << ", " << r.texts.size() << " segments:";
    for (size_t i = 0; i < r.texts.size(); ++i) {
        os << " [" << r.times[2 * i] << " " << r.times[2 * i + 1] << "]'" << r.texts[i] << "'";
    }
    return os;
}

// speech-like noise: bursts of random amplitude with pauses
inline std::vector<float> noise(size_t n, uint32_t seed, float amplitude = 0.3f) {
    std::mt19937                          rng(seed);
    std::normal_distribution<float>       dist(0.0f, 1.0f);
    std::vector<float>                    x(n);
    for (size_t i = 0; i < n; ++i) {
        // The samples fall in blocks of 8000 (0.5 s at 16 kHz), and every third block is cut to 5%
        // amplitude. For example, samples 16000 to 23999 give block 2, which is quiet, so each 1 s
        // of bursts is followed by a 0.5 s near-pause.
        const float envelope = (i / 8000) % 3 == 2 ? 0.05f : 1.0f;
        x[i]                 = amplitude * envelope * dist(rng);
    }
    return x;
}

struct log_capture {
    std::mutex               mutex;
    std::vector<std::string> lines;

    log_capture() {
        kestu_log_set(
            [](enum tevo_log_level level, const char * text, void * user_data) {
                // The callback may run on any logging thread, hence the lock; each line keeps its
                // numeric level as a prefix.
                auto * self = (log_capture *) user_data;
                std::lock_guard<std::mutex> lock(self->mutex);
                self->lines.push_back(std::to_string((int) level) + " " + text);
            },
            this);
    }
    // Clearing the callback keeps it from reaching a destroyed object; any handler set before is
    // not restored.
    ~log_capture() { kestu_log_set(nullptr, nullptr); }

    int count(const std::string & part) {
        std::lock_guard<std::mutex> lock(mutex);
        int                         n = 0;
        for (const std::string & l : lines) {
            // Counts lines that contain part, not how often it occurs within them.
            n += l.find(part) != std::string::npos;
        }
        return n;
    }
};

} // namespace full_test
