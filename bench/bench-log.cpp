// The cost of one log message delivered to an empty callback, through the
// speech library and through the tensor library, from 1, 4 and 8 threads at
// once (counts above the machine's cores are skipped); of a set of the log
// made outside any callback, through each library, with no line under way;
// and of creating and freeing a decoding state on the shipped F16 model.

#include "kestu-impl.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

namespace {

void quiet(enum tevo_log_level, const char *, void *) {}

bool too_many_threads(benchmark::State & state) {
    if (unsigned(state.threads()) > std::thread::hardware_concurrency()) {
        state.SkipWithError("more threads than cores");
        return true;
    }
    return false;
}

void BM_KestuMessage(benchmark::State & state) {
    if (too_many_threads(state)) {
        return;
    }
    int n = 0;
    for (auto _ : state) {
        kestu_log_message(TEVO_LOG_LEVEL_INFO, "%s: %d\n", "bench", n++);
    }
}

void BM_TevoMessage(benchmark::State & state) {
    if (too_many_threads(state)) {
        return;
    }
    int n = 0;
    for (auto _ : state) {
        tevo_log_internal(TEVO_LOG_LEVEL_INFO, "%s: %d\n", "bench", n++);
    }
}

// through kestu_log_set or tevo_log_set, two pairs in turn, so that each
// set changes the pair
void BM_Set(benchmark::State & state, void (*set)(tevo_log_callback, void *)) {
    int  data[2] = {};
    long n       = 0;
    for (auto _ : state) {
        set(quiet, &data[n++ % 2]);
    }
    kestu_log_set(quiet, nullptr);
}

void BM_StateCreateFree(benchmark::State & state) {
    const std::string path = std::string(KESTU_MODELS_DIR) + "/digits-tiny-f16.bin";
    kestu_context *   ctx  = kestu_init_from_file_with_params_no_state(path.c_str(), kestu_context_default_params());
    if (!ctx) {
        state.SkipWithError("model did not load");
        return;
    }
    for (auto _ : state) {
        kestu_state * s = kestu_init_state(ctx);
        if (!s) {
            state.SkipWithError("state not created");
            break;
        }
        kestu_free_state(s);
    }
    kestu_free(ctx);
}

BENCHMARK(BM_KestuMessage)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_TevoMessage)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Set, Kestu, kestu_log_set);
BENCHMARK_CAPTURE(BM_Set, Tevo, tevo_log_set);
BENCHMARK(BM_StateCreateFree)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char ** argv) {
    // once, before any timing: the callback also reaches the tensor library
    kestu_log_set(quiet, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
