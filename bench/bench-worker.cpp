// The worker as a parent uses it: request-to-answer time through its pipes
// for speech of 1, 5 and 30 seconds, with the audio context fitted to the
// request and without, at 1, 2, 4 and 8 threads (as far as the machine has
// cores), on the shipped F16 model; and the time from start to the ready
// line (model load and warm-up). The worker's own "ms" is reported beside
// the round trip: the difference is the cost of the pipes and the request's
// bytes.
//
//   build-bench/bench/bench-worker [--benchmark_filter=Request/seconds:30]
//
//   build-bench/bench/bench-worker --several WORKERS THREADS SECONDS [narrow] [worker=PATH]
//
// starts WORKERS workers of THREADS threads each (fitted audio context) and
// feeds each 5 s requests back to back for SECONDS, then prints the
// requests answered per second, all workers together. With "narrow" the
// first thread of each worker alone is confined to one processor once it is
// ready, as `taskset -p` without -a does (processor k for worker k).

#include "worker-process.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <sched.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using worker_test::worker_process;

namespace {

const std::string MODEL = std::string(KESTU_MODELS_DIR) + "/digits-tiny-f16.bin";

std::vector<float> read_clip(const char * name) {
    std::ifstream      f(std::string(KESTU_MODELS_DIR) + "/samples/" + name, std::ios::binary);
    const std::string  bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 4);
    memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Speech at the start, silence after it, `seconds` long in all: the shipped
// model hears speech at the start of a window.
std::vector<float> speech_of(int seconds) {
    std::vector<float> samples = read_clip(seconds == 1 ? "02.f32" : "01.f32");
    samples.resize((size_t) seconds * 16000, 0.0f);
    return samples;
}

long field(const std::string & line, const char * key) {
    const std::string k   = std::string("\"") + key + "\":";
    const size_t      pos = line.find(k);
    return pos == std::string::npos ? -1 : strtol(line.c_str() + pos + k.size(), nullptr, 10);
}

std::vector<std::string> worker_args(int threads, bool fit) {
    std::vector<std::string> args = {MODEL, std::to_string(threads), "cpu"};
    if (fit) {
        args.push_back("fit");
    }
    return args;
}

// One ready worker per setting, kept for all request sizes.
std::map<std::pair<int, bool>, std::unique_ptr<worker_process>> g_workers;

worker_process * worker_for(int threads, bool fit) {
    auto & w = g_workers[{threads, fit}];
    if (!w) {
        w = std::make_unique<worker_process>(worker_args(threads, fit));
        std::string line;
        if (!w->read_line(line) || field(line, "load_ms") < 0) {
            w.reset();
            return nullptr;
        }
    }
    return w.get();
}

void Request(benchmark::State & state) {
    const int  seconds = (int) state.range(0);
    const bool fit     = state.range(1) != 0;
    const int  threads = (int) state.range(2);

    worker_process * w = worker_for(threads, fit);
    if (w == nullptr) {
        state.SkipWithError("the worker did not start");
        return;
    }
    const std::string req = worker_test::request(speech_of(seconds));

    long   worker_ms = 0;
    size_t answers   = 0;
    for (auto _ : state) {
        std::string line;
        if (!w->send(req) || !w->read_line(line) || field(line, "ms") < 0) {
            state.SkipWithError("no answer");
            break;
        }
        worker_ms += field(line, "ms");
        ++answers;
    }
    if (answers > 0) {
        state.counters["worker_ms"] = (double) worker_ms / (double) answers;
    }
    state.counters["audio_x"] =
        benchmark::Counter((double) seconds * (double) answers, benchmark::Counter::kIsRate); // audio seconds per second
}

void Ready(benchmark::State & state) {
    const int threads = (int) state.range(0);
    long      load_ms = 0;
    size_t    starts  = 0;
    for (auto _ : state) {
        worker_process w(worker_args(threads, false));
        std::string    line;
        if (!w.read_line(line) || field(line, "load_ms") < 0) {
            state.SkipWithError("the worker did not start");
            break;
        }
        load_ms += field(line, "load_ms");
        ++starts;
        state.PauseTiming();
        w.finish();
        state.ResumeTiming();
    }
    if (starts > 0) {
        state.counters["load_ms"] = (double) load_ms / (double) starts;
    }
}

std::vector<int64_t> thread_counts() {
    const int64_t        cores = (int64_t) std::thread::hardware_concurrency();
    std::vector<int64_t> counts;
    for (int64_t t : {1, 2, 4, 8}) {
        if (t == 1 || t <= cores) {
            counts.push_back(t);
        }
    }
    return counts;
}

BENCHMARK(Request)
    ->ArgsProduct({{1, 5, 30}, {0, 1}, thread_counts()})
    ->ArgNames({"seconds", "fit", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(Ready)->ArgsProduct({thread_counts()})->ArgNames({"threads"})->UseRealTime()->Iterations(5)->Unit(
    benchmark::kMillisecond);

int several(int n_workers, int threads, double seconds, bool narrow, const std::string & program) {
    const std::string req = worker_test::request(speech_of(5));
    std::vector<std::unique_ptr<worker_process>> workers;
    for (int k = 0; k < n_workers; ++k) {
        workers.push_back(std::make_unique<worker_process>(worker_args(threads, true), program));
        std::string line;
        if (!workers.back()->read_line(line) || field(line, "load_ms") < 0) {
            fprintf(stderr, "worker %d did not start\n", k);
            return 1;
        }
        if (narrow) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(k % (int) std::thread::hardware_concurrency(), &one);
            sched_setaffinity(workers.back()->pid(), sizeof(one), &one);
        }
    }
    std::vector<long>        answered(n_workers, 0);
    std::vector<std::thread> feeders;
    const auto               t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < n_workers; ++k) {
        feeders.emplace_back([&, k] {
            while (std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() < seconds) {
                std::string line;
                if (!workers[k]->send(req) || !workers[k]->read_line(line) || field(line, "ms") < 0) {
                    return;
                }
                answered[k]++;
            }
        });
    }
    for (auto & t : feeders) t.join();
    const double took  = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long         total = 0;
    for (long a : answered) total += a;
    printf("%d workers x %d threads%s: %.2f requests a second (%ld in %.1f s)\n", n_workers, threads,
           narrow ? ", first thread narrowed" : "", (double) total / took, total, took);
    for (auto & w : workers) w->finish();
    return 0;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc >= 5 && strcmp(argv[1], "--several") == 0) {
        bool        narrow  = false;
        std::string program = KESTU_WORKER_PATH;
        for (int i = 5; i < argc; ++i) {
            if (strcmp(argv[i], "narrow") == 0) narrow = true;
            else if (strncmp(argv[i], "worker=", 7) == 0) program = argv[i] + 7;
        }
        return several(atoi(argv[2]), atoi(argv[3]), atof(argv[4]), narrow, program);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // the workers end on the end of their input
    for (auto & w : g_workers) {
        if (w.second) {
            w.second->finish();
        }
    }
    g_workers.clear();
    benchmark::Shutdown();
    return 0;
}
