// Cost per node of the CPU engine's graph walk: a graph of 1000 tiny nodes
// at 1, 4 and 8 threads. "empty" nodes are matrix products with no rows, so
// only the walk itself runs (abort poll and the barrier after each node);
// "tiny" nodes are 16x16 by 16x1 products, adding the kernel's own barrier
// and chunk counter. Pools are kept across runs ("pool") or made per run
// ("per-run"), as the CPU backend does when no pool is set.
//
//   bench-threadpool --recovery [trials] [threads] [OPTION=VALUE...]
//
// times how soon runs take their quiet time again once other work has left
// the cores: a graph of 32 F16 products and additions (8 threads unless
// given) runs over and over, quiet for a second, beside as many busy
// processes as threads for two (busy_s=SECONDS), and for three more once
// they are gone. A trial's recovery is the time from their end to the first
// run from which on the runs of a tenth of a second take at most 1.3 times
// the quiet median (their median). With RECOVERY_TRACE set, each trial also
// prints the median run time of every tenth of a second after the busy
// processes (and the thread count most of them took). steady=K keeps K more busy processes, nice=K K memory-heavy
// processes at the lowest priority, running throughout.
//
//   bench-threadpool --chain seconds threads [busy [duty]] [OPTION=VALUE...]
//
// runs a chain of 32 products of 512x512 F16 weights by 512x64 F32 and
// additions over and over for the given seconds on a pool of `threads`,
// beside `busy` processes that are busy `duty` percent of each tenth of a
// second (100 unless given), and prints the median run of every quarter of
// a second, with the thread count most of its runs took and the other work
// the pool saw, then the median and mean of all runs, and each count's
// share of the runs and their median. Options:
//   spin=K       K threads of this process spin throughout
//   narrow=A[-B] the calling thread alone is confined to processors A..B
//                once the pool exists (its workers keep theirs)
//   every=MS     a run starts every MS milliseconds, not back to back
//   toggle=S     the busy processes come for S seconds and go for S, in
//                turn (gone first), also between spaced runs; runs are then
//                reported apart, with and without them, the first run after
//                each change on its own
//   nice=K       K single-threaded processes at the lowest priority walk
//                64 MB of memory throughout

#include "cpu/impl.h"
#include "tevo-cpu.h"
#include "tevo.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const int n_nodes = 1000;

struct Graph {
    tevo_context * ctx;
    tevo_cgraph *  gf;

    explicit Graph(bool empty) {
        tevo_init_params params = { 64 * 1024 * 1024, nullptr, false };
        ctx                     = tevo_init(params);
        gf                      = tevo_new_graph_custom(ctx, 2 * n_nodes + 16, false);
        tevo_tensor * w         = tevo_new_tensor_2d(ctx, TEVO_TYPE_F32, 16, 16);
        memset(w->data, 0, tevo_nbytes(w));
        tevo_tensor * cur = tevo_new_tensor_2d(ctx, TEVO_TYPE_F32, 16, empty ? 0 : 1);
        memset(cur->data, 0, tevo_nbytes(cur));
        for (int i = 0; i < n_nodes; ++i) {
            cur = tevo_mul_mat(ctx, w, cur);
        }
        tevo_build_forward_expand(gf, cur);
    }
    ~Graph() { tevo_free(ctx); }
};

void BM_walk(benchmark::State & state, bool empty, bool keep_pool) {
    const int n_threads = (int) state.range(0);
    Graph     g(empty);

    tevo_threadpool * pool = nullptr;
    if (keep_pool) {
        tevo_threadpool_params tpp = tevo_threadpool_params_default(n_threads);
        pool                       = tevo_threadpool_new(&tpp);
    }
    tevo_cplan plan = tevo_graph_plan(g.gf, n_threads, pool);
    plan.n_threads  = n_threads; // empty nodes plan one task; run them on all threads anyway
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = work.data();

    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        tevo_graph_compute(g.gf, &plan);
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    state.counters["ns_per_node"] = ns / ((double) state.iterations() * n_nodes);

    tevo_threadpool_free(pool);
}

using recovery_clock = std::chrono::steady_clock;

struct timed_run {
    double at; // seconds from the trial's start
    double ms;
    int    threads;
};

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// the graph over and over until `seconds` have passed since `t0`
void run_until(tevo_cgraph * gf, tevo_cplan * plan, recovery_clock::time_point t0, double seconds,
               std::vector<timed_run> & runs) {
    for (;;) {
        const auto   a  = recovery_clock::now();
        const double at = std::chrono::duration<double>(a - t0).count();
        if (at >= seconds) {
            return;
        }
        tevo_graph_compute(gf, plan);
        runs.push_back({ at, std::chrono::duration<double, std::milli>(recovery_clock::now() - a).count(),
                         tevo_threadpool_run_threads(plan->threadpool) });
    }
}

// n_layers of products of width x width F16 weights by width x columns
// F32 and additions
tevo_cgraph * product_chain(tevo_context * ctx, int n_layers, int width, int columns) {
    tevo_cgraph *                         gf = tevo_new_graph(ctx);
    std::mt19937                          rng(7);
    std::uniform_real_distribution<float> dist(-0.05f, 0.05f);
    tevo_tensor * cur = tevo_new_tensor_2d(ctx, TEVO_TYPE_F32, width, columns);
    for (int64_t i = 0; i < tevo_nelements(cur); ++i) {
        ((float *) cur->data)[i] = dist(rng);
    }
    for (int l = 0; l < n_layers; ++l) {
        tevo_tensor * w = tevo_new_tensor_2d(ctx, TEVO_TYPE_F16, width, width);
        for (int64_t i = 0; i < tevo_nelements(w); ++i) {
            ((tevo_fp16_t *) w->data)[i] = tevo_fp32_to_fp16(dist(rng));
        }
        cur = tevo_add(ctx, tevo_mul_mat(ctx, w, cur), cur);
    }
    tevo_build_forward_expand(gf, cur);
    return gf;
}

// processes busy duty percent of every tenth of a second
std::vector<pid_t> start_busy(int n, int duty) {
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (;;) {
                const auto start = recovery_clock::now();
                while (recovery_clock::now() - start < std::chrono::milliseconds(duty)) {
                }
                if (duty < 100) {
                    usleep((useconds_t) (100 - duty) * 1000);
                }
            }
        }
        children.push_back(pid);
    }
    return children;
}

void stop_busy(const std::vector<pid_t> & children) {
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
    }
    for (pid_t pid : children) {
        waitpid(pid, nullptr, 0);
    }
}

// processes at the lowest priority that walk 64 MB over and over
std::vector<pid_t> start_nice(int n) {
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            setpriority(PRIO_PROCESS, 0, 19);
            std::vector<uint64_t> mem((64u << 20) / sizeof(uint64_t), 1);
            uint64_t              sum = 0;
            for (size_t k = 0;; k = (k + 4099) % mem.size()) {
                sum += mem[k];
                mem[k] = sum;
            }
        }
        children.push_back(pid);
    }
    return children;
}

// OPTION=VALUE words after the positional arguments
struct options {
    int    busy = 0, duty = 100, spin = 0, nice = 0, steady = 0;
    int    narrow_from = -1, narrow_to = -1;
    double every_ms = 0.0, toggle_s = 0.0, busy_s = 2.0;

    options(int argc, char ** argv, int first) {
        int positional = 0;
        for (int i = first; i < argc; ++i) {
            const char * eq = strchr(argv[i], '=');
            if (eq == nullptr) {
                (positional++ == 0 ? busy : duty) = atoi(argv[i]);
                continue;
            }
            const std::string key(argv[i], (size_t) (eq - argv[i]));
            const char *      v = eq + 1;
            if (key == "spin") spin = atoi(v);
            else if (key == "nice") nice = atoi(v);
            else if (key == "steady") steady = atoi(v);
            else if (key == "every") every_ms = atof(v);
            else if (key == "toggle") toggle_s = atof(v);
            else if (key == "busy_s") busy_s = atof(v);
            else if (key == "narrow") {
                narrow_from = narrow_to = atoi(v);
                if (const char * dash = strchr(v, '-')) narrow_to = atoi(dash + 1);
            } else {
                fprintf(stderr, "unknown option %s\n", argv[i]);
                exit(2);
            }
        }
    }
};

// threads of this process that spin until stopped
struct spinners {
    std::atomic<bool>        stop{ false };
    std::vector<std::thread> threads;
    explicit spinners(int n) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                volatile uint64_t x = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    x = x + 1;
                }
            });
        }
    }
    ~spinners() {
        stop.store(true);
        for (auto & t : threads) t.join();
    }
};

// a product chain with a pool of n_threads and a plan for it
struct pooled_chain {
    tevo_context *       ctx;
    tevo_cgraph *        gf;
    tevo_threadpool *    pool;
    tevo_cplan           plan;
    std::vector<uint8_t> work;

    pooled_chain(int n_threads, int width, int columns) {
        tevo_init_params params = { 512 * 1024 * 1024, nullptr, false };
        ctx                     = tevo_init(params);
        gf                      = product_chain(ctx, 32, width, columns);
        tevo_threadpool_params tpp = tevo_threadpool_params_default(n_threads);
        pool                       = tevo_threadpool_new(&tpp);
        plan                       = tevo_graph_plan(gf, n_threads, pool);
        work.resize(plan.work_size + 64);
        plan.work_data = work.data();
    }
    ~pooled_chain() {
        tevo_threadpool_free(pool);
        tevo_free(ctx);
    }
};

int chain(double seconds, int n_threads, const options & o) {
    pooled_chain c(n_threads, 512, 64);

    spinners                 spin(o.spin);
    const std::vector<pid_t> niced    = start_nice(o.nice);
    std::vector<pid_t>       children = o.toggle_s > 0.0 ? std::vector<pid_t>() : start_busy(o.busy, o.duty);
    // after the processes and threads above are made, which keep every processor
    if (o.narrow_from >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = o.narrow_from; cpu <= o.narrow_to; ++cpu) CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) {
            perror("sched_setaffinity");
            exit(1);
        }
    }
    printf("%d threads, %d processes busy %d %%%s, %d spinning threads, %d niced, narrow %d-%d, every %.0f ms, "
           "%d cores\n",
           n_threads, o.busy, o.duty, o.toggle_s > 0.0 ? " (toggled)" : "", o.spin, o.nice, o.narrow_from,
           o.narrow_to, o.every_ms, (int) sysconf(_SC_NPROCESSORS_ONLN));
    std::vector<std::vector<double>> by_threads(n_threads + 1);
    std::vector<double>              window;
    std::vector<int>                 window_threads(n_threads + 1, 0);
    // toggled: runs with the busy processes and without, the first after each change apart
    std::vector<double>              with_busy, without_busy, first_with, first_without;
    bool                             present = false, changed = false;
    const auto                       t0 = recovery_clock::now();
    double                           window_end = 0.25;
    double                           next_at    = 0.0;
    for (;;) {
        auto         a  = recovery_clock::now();
        double       at = std::chrono::duration<double>(a - t0).count();
        // the busy processes come and go at multiples of toggle_s, also
        // between spaced runs
        const auto toggle = [&](double t) {
            const bool want = o.toggle_s > 0.0 && ((int) (t / o.toggle_s)) % 2 == 1;
            if (want != present) {
                if (want) {
                    children = start_busy(o.busy, o.duty);
                } else {
                    stop_busy(children);
                    children.clear();
                }
                present = want;
                changed = true;
            }
        };
        while (o.every_ms > 0.0 && at < next_at) {
            const double change = o.toggle_s > 0.0 ? (std::floor(at / o.toggle_s) + 1.0) * o.toggle_s : next_at;
            usleep((useconds_t) ((std::min(change, next_at) - at) * 1e6));
            a  = recovery_clock::now();
            at = std::chrono::duration<double>(a - t0).count();
            toggle(at);
        }
        toggle(at);
        a       = recovery_clock::now();
        at      = std::chrono::duration<double>(a - t0).count();
        next_at = at + o.every_ms / 1000.0;
        if (at >= window_end && o.every_ms == 0.0) {
            const int mode = (int) (std::max_element(window_threads.begin(), window_threads.end()) -
                                    window_threads.begin());
            printf("%6.2f s %8.3f ms %3d threads %6.2f other\n", window_end, median_of(window), mode,
                   tevo_cores_other_work(c.pool->reading));
            window.clear();
            std::fill(window_threads.begin(), window_threads.end(), 0);
            window_end += 0.25;
        }
        if (at >= seconds) {
            break;
        }
        tevo_graph_compute(c.gf, &c.plan);
        const double ms = std::chrono::duration<double, std::milli>(recovery_clock::now() - a).count();
        const int    n  = tevo_threadpool_run_threads(c.pool);
        window.push_back(ms);
        window_threads[n]++;
        by_threads[n].push_back(ms);
        if (o.every_ms > 0.0) {
            printf("%6.2f s %8.3f ms %3d threads %6.2f other%s\n", at, ms, n, tevo_cores_other_work(c.pool->reading),
                   o.toggle_s > 0.0 ? (present ? " busy" : " quiet") : "");
        }
        if (o.toggle_s > 0.0) {
            (changed ? (present ? first_with : first_without) : (present ? with_busy : without_busy)).push_back(ms);
            changed = false;
        }
    }
    stop_busy(children);
    stop_busy(niced);
    size_t              runs = 0;
    std::vector<double> all;
    for (const auto & v : by_threads) {
        runs += v.size();
        all.insert(all.end(), v.begin(), v.end());
    }
    double sum = 0;
    for (double ms : all) {
        sum += ms;
    }
    printf("all runs: median %.3f ms, mean %.3f ms\n", median_of(all), sum / (double) std::max<size_t>(runs, 1));
    for (int n = 1; n <= n_threads; ++n) {
        if (!by_threads[n].empty()) {
            printf("on %d threads: %5.1f %% of runs, median %.3f ms\n", n, 100.0 * by_threads[n].size() / runs,
                   median_of(by_threads[n]));
        }
    }
    if (o.toggle_s > 0.0) {
        printf("with the busy processes: median %.3f ms (%zu runs), the first after they came %.3f ms (%zu)\n",
               median_of(with_busy), with_busy.size(), median_of(first_with), first_with.size());
        printf("without them: median %.3f ms (%zu runs), the first after they went %.3f ms (%zu)\n",
               median_of(without_busy), without_busy.size(), median_of(first_without), first_without.size());
    }
    return 0;
}

int recovery(int trials, int n_threads, const options & o) {
    pooled_chain c(n_threads, 384, 48);
    const std::vector<pid_t> steady = start_busy(o.steady, 100);
    const std::vector<pid_t> niced  = start_nice(o.nice);

    printf("%d threads, %d busy processes for %.1f s, %d throughout, %d niced, %d cores\n", n_threads, n_threads,
           o.busy_s, o.steady, o.nice, (int) sysconf(_SC_NPROCESSORS_ONLN));
    printf("%6s %10s %10s %12s\n", "trial", "quiet ms", "busy ms", "recovery s");
    std::vector<double> recoveries;
    for (int t = 0; t < trials; ++t) {
        std::vector<timed_run> quiet, busy, after;
        const auto             t0 = recovery_clock::now();
        run_until(c.gf, &c.plan, t0, 1.0, quiet);

        const std::vector<pid_t> children = start_busy(n_threads, 100);
        run_until(c.gf, &c.plan, t0, 1.0 + o.busy_s, busy);
        stop_busy(children);
        const double gone = std::chrono::duration<double>(recovery_clock::now() - t0).count();
        run_until(c.gf, &c.plan, t0, gone + 3.0, after);

        std::vector<double> q, b;
        for (const timed_run & r : quiet) q.push_back(r.ms);
        for (const timed_run & r : busy) b.push_back(r.ms);
        const double limit = 1.3 * median_of(q);
        // the first run from which on a tenth of a second of runs has its
        // median within the limit
        double rec = 3.0;
        for (size_t i = 0; i < after.size(); ++i) {
            std::vector<double> w;
            for (size_t j = i; j < after.size() && after[j].at < after[i].at + 0.1; ++j) w.push_back(after[j].ms);
            if (after.back().at >= after[i].at + 0.1 && median_of(w) <= limit) {
                rec = std::max(0.0, after[i].at - gone);
                break;
            }
        }
        recoveries.push_back(rec);
        printf("%6d %10.2f %10.2f %12.3f\n", t, median_of(q), median_of(b), rec);
        if (getenv("RECOVERY_TRACE")) {
            for (int k = 0; k < 30; ++k) {
                std::vector<double> w;
                std::vector<int>    on(n_threads + 1, 0);
                for (const timed_run & r : after) {
                    if (r.at - gone >= 0.1 * k && r.at - gone < 0.1 * (k + 1)) {
                        w.push_back(r.ms);
                        on[r.threads]++;
                    }
                }
                printf(" %.2f/%d", median_of(w), (int) (std::max_element(on.begin(), on.end()) - on.begin()));
            }
            printf("\n");
        }
        fflush(stdout);
    }
    printf("recovery median %.3f s, max %.3f s\n", median_of(recoveries),
           *std::max_element(recoveries.begin(), recoveries.end()));
    stop_busy(steady);
    stop_busy(niced);
    return 0;
}

} // namespace

BENCHMARK_CAPTURE(BM_walk, empty_pool, true, true)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_walk, tiny_pool, false, true)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_walk, empty_per_run, true, false)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_walk, tiny_per_run, false, false)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char ** argv) {
    tevo_cpu_init();
    if (argc >= 2 && strcmp(argv[1], "--recovery") == 0) {
        const int trials  = argc >= 3 && strchr(argv[2], '=') == nullptr ? atoi(argv[2]) : 10;
        const int threads = argc >= 4 && strchr(argv[3], '=') == nullptr ? atoi(argv[3]) : 8;
        int       first   = 2;
        while (first < argc && first < 4 && strchr(argv[first], '=') == nullptr) first++;
        return recovery(trials, threads, options(argc, argv, first));
    }
    if (argc >= 4 && strcmp(argv[1], "--chain") == 0) {
        return chain(atof(argv[2]), atoi(argv[3]), options(argc, argv, 4));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
