// What drawing tokens costs with a vocabulary of a real model's size: a
// model of the writer's smallest shape with random weights whose vocabulary
// is byte-level (the 256 single bytes, then common words and filler texts,
// 50,256 texts), one thread. Its probabilities spread over the whole
// vocabulary, so a draw is worth what it is for a real model's.
//
// First one draw on its own: processor time and minor page faults per call
// of the greedy draw above temperature 0 and of a beam step's five draws,
// over a distribution of random logits across the whole vocabulary.
//
// Then whole transcriptions of samples/01.f32 with the library's defaults
// (no timestamps): greedy at temperature 0 without fallback, greedy with the
// default fallback (0.2 a step up to 1.0; a random-weight model fails every
// attempt) and beam search of width 5 without fallback; processor time of
// the run, per decoding step (the logits of every decoder at every step) and
// the run's minor page faults, each row in a process of its own, so that no
// row finds memory another one touched.
//
//   bench-sampling [rows...]     rows: draw greedy0 fallback beam5 (all when none)
//
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 makes the allocator give
// every block of 128 kB or more back to the system as it is freed: what a
// draw costs must not change with that.

#include "speech-bench.h"

#include "kestu-impl.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace speech_bench;

namespace {

const std::string SAMPLES = std::string(KESTU_MODELS_DIR) + "/samples";

long minor_faults() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// its vocabulary after the bytes: the writer's common words and filler texts
std::vector<std::string> vocab_texts() {
    return kestu_writer_default_vocab(kestu_model_recipe{}.n_vocab);
}

void draw_row() {
    const byte_level_model model(vocab_texts());
    const int        n_vocab = model.ctx->vocab.n_vocab;
    kestu_decoder &  decoder = model.ctx->state->decoders[0];

    // a distribution over the whole vocabulary, as random logits at temperature 1 give
    std::mt19937                    gen(3);
    std::normal_distribution<float> logit(0.0f, 2.0f);
    std::vector<double>             e(n_vocab);
    double                          sum = 0.0;
    for (int i = 0; i < n_vocab; ++i) {
        e[i] = std::exp((double) logit(gen));
        sum += e[i];
    }
    decoder.probs.resize(n_vocab);
    decoder.logprobs.resize(n_vocab);
    for (int i = 0; i < n_vocab; ++i) {
        decoder.probs[i]    = (float) (e[i] / sum);
        decoder.logprobs[i] = (float) std::log(e[i] / sum);
    }

    constexpr int N = 2000;
    for (int pass = 0; pass < 2; ++pass) { // the first warms up
        long         faults = minor_faults();
        double       t0     = cpu_ms();
        kestu_token  check  = 0;
        for (int r = 0; r < N; ++r) {
            check += kestu_sample_token(*model.ctx, decoder, false).id;
        }
        const double greedy_us     = (cpu_ms() - t0) * 1e3 / N;
        const double greedy_faults = (double) (minor_faults() - faults) / N;

        faults = minor_faults();
        t0     = cpu_ms();
        for (int r = 0; r < N; ++r) {
            kestu_token_data drawn[5];
            kestu_sample_token_topk(*model.ctx, decoder, 5, drawn);
            check += drawn[0].id;
        }
        const double beam_us     = (cpu_ms() - t0) * 1e3 / N;
        const double beam_faults = (double) (minor_faults() - faults) / N;
        if (pass == 1) {
            printf("draw      | vocabulary %d | greedy draw %8.1f us %6.2f faults | beam step of 5 draws %8.1f us "
                   "%6.2f faults | %5.1f  (%d)\n",
                   n_vocab, greedy_us, greedy_faults, beam_us, beam_faults, load1(), check % 10);
        }
    }
}

void run_row(const std::string & which) {
    const byte_level_model model(vocab_texts());
    const bool        beam   = which == "beam5";
    kestu_full_params params = kestu_full_default_params(beam ? KESTU_SAMPLING_BEAM_SEARCH : KESTU_SAMPLING_GREEDY);
    params.n_threads         = 1;
    params.no_timestamps     = true;
    params.log_progress      = false;
    params.log_segments_live = false;
    params.beam_width        = 5;
    if (which != "fallback") {
        params.temperature_step = 0.0f; // one attempt
    }
    step_counter counter;
    counter.attach(params);
    const std::vector<float> audio = read_clip(SAMPLES + "/01.f32");

    const long   faults = minor_faults();
    const double t0     = cpu_ms();
    const int    status = kestu_full(model.ctx, params, audio.data(), (int) audio.size());
    const double ms     = cpu_ms() - t0;
    printf("%-9s | status %d | %8.2f s | %6d steps %7.3f ms a step | %8ld faults | %5.1f\n", which.c_str(), status,
           ms / 1e3, counter.n_steps, ms / std::max(counter.n_steps, 1), minor_faults() - faults, load1());
}

} // namespace

int main(int argc, char ** argv) {
    quiet_logs();
    std::vector<std::string> rows(argv + 1, argv + argc);
    if (rows.empty()) {
        rows = { "draw", "greedy0", "fallback", "beam5" };
    }
    printf("machine: %d cores; one thread; processor time; load = 1-minute load average\n", cores());
    fflush(stdout);
    for (const std::string & row : rows) {
        const pid_t pid = fork(); // nothing loaded yet: each row starts afresh
        if (pid == 0) {
            if (row == "draw") {
                draw_row();
            } else if (row == "greedy0" || row == "fallback" || row == "beam5") {
                run_row(row);
            } else {
                fprintf(stderr, "unknown row %s\n", row.c_str());
                _exit(2);
            }
            fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    }
    return 0;
}
