// The CPU engine's worker pool: the barrier (spinning, asleep while a thread
// is late, and on shared cores asleep at once in runs on over half the
// processors), the verdict on shared cores from readings of other work
// given by hand, the thread choice, and the chunk counter under several
// thread counts, pools that run graphs with fewer threads than they own and
// which workers such a run takes, pausing and resuming (a pause lets the run
// under way finish), polling levels, placement masks, the priority warning,
// priorities outside the list, the run word's sequence wrapping around, runs
// on one thread that take no memory, and pools made before a fork used in
// the child.

#include "cpu/impl.h"
#include "forked-child.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pool record without workers, driven by threads of the test itself, as a
// graph run drives the real one: run_word says how many threads take part.
struct BarePool {
    tevo_threadpool * tp;
    explicit BarePool(int n) {
        tp = new tevo_threadpool();
        tevo_cores_init(&tp->cores);
        tp->reading = &tp->cores;
        tp->run_word.store((1u << 16) | (uint32_t) n);
    }
    ~BarePool() { delete tp; }
};

template <typename F> void run_threads(int n, F f) {
    std::vector<std::thread> threads;
    for (int i = 1; i < n; ++i) {
        threads.emplace_back(f, i);
    }
    f(0);
    for (auto & t : threads) {
        t.join();
    }
}

struct barrier_case {
    int  n;
    int  rounds; // few: spinning threads crawl on a loaded machine
    bool late;   // thread 0, asleep itself, comes to each barrier only when the others sleep
};

void check_barrier(const barrier_case & c) {
    SCOPED_TRACE(testing::Message() << c.n << " threads" << (c.late ? ", one late" : ""));
    const int        n = c.n;
    BarePool         pool(n);
    std::vector<int> slots(n, -1); // plain memory: the barrier must order it
    std::vector<int> errors(n, 0);
    const auto meet = [&](int ith) {
        if (c.late && ith == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (pool.tp->barrier_sleepers.load() < n - 1) {
                std::this_thread::yield();
            }
        }
        tevo_barrier(pool.tp);
    };
    run_threads(n, [&](int ith) {
        for (int r = 0; r < c.rounds; ++r) {
            slots[ith] = r;
            meet(ith);
            for (int j = 0; j < n; ++j) {
                errors[ith] += slots[j] != r;
            }
            meet(ith);
        }
    });
    for (int e : errors) {
        EXPECT_EQ(e, 0);
    }
    EXPECT_EQ(pool.tp->barrier_passes.load(), 2 * c.rounds);
    EXPECT_EQ(pool.tp->barrier_arrivals.load(), 0);
    EXPECT_EQ(pool.tp->barrier_sleepers.load(), 0);
}

const barrier_case barrier_cases[] = { { 2, 60, false }, { 3, 60, false }, { 8, 60, false },
                                       { 2, 3, true },   { 5, 3, true } };

// Threads meet at the barrier spinning, or, where one comes late, asleep:
// its arrival wakes them all, and every thread sees what the others wrote
// before they came.
TEST(Barrier, EveryThreadSeesTheWritesMadeBeforeIt) {
    for (const barrier_case & c : barrier_cases) {
        check_barrier(c);
    }
}

// On shared cores the threads of a run on over half the processors sleep
// at a barrier at once; the barrier orders the writes as before.
TEST(Barrier, ThreadsThatSleepAtOnceSeeTheWritesMadeBeforeIt) {
    tevo_threadpool_hold_cores_shared(1);
    for (const barrier_case & c : barrier_cases) {
        check_barrier(c);
    }
    tevo_threadpool_hold_cores_shared(-1);
}

// Beside other busy work, waiting workers spin before they sleep only in
// runs on up to half the processors, and the caller longest of all; on
// free cores every thread alike.
TEST(Barrier, OnSharedCoresTheCallerSpinsAndWorkersOfLargeRunsSleepAtOnce) {
    BarePool pool(1);
    pool.tp->cores.n_cpus.store(8);
    const int64_t free_spin = tevo_barrier_spin_ns(pool.tp, 2, false);
    const struct {
        bool shared;
        int  n;
        bool spins;
    } cases[] = { { false, 2, true }, { false, 8, true }, { false, 16, true }, { true, 2, true },
                  { true, 4, true },  { true, 5, false }, { true, 8, false },  { true, 16, false } };
    const int64_t ms = 1000000;
    // waited: the share of its time the caller waited for a processor
    for (const double waited : { 0.0, 0.25, 0.6 }) {
        // a thread of its own: the average is the thread's
        std::thread([&] {
            tevo_cores_note_self(1000 * ms, 0, 0);
            tevo_cores_note_self(1000000 * ms, (int64_t) (1e9 * (1.0 - waited)), (int64_t) (1e9 * waited));
            tevo_cores_note_self(1000900 * ms, 2 * (int64_t) (1e9 * (1.0 - waited)), 2 * (int64_t) (1e9 * waited));
            ASSERT_NEAR(tevo_cores_self_waited(), waited, 0.01);
            for (const auto & c : cases) {
                SCOPED_TRACE(testing::Message() << c.n << " threads, shared " << c.shared << ", waited " << waited);
                tevo_threadpool_hold_cores_shared(c.shared ? 1 : 0);
                const int64_t worker = tevo_barrier_spin_ns(pool.tp, c.n, false);
                const int64_t caller = tevo_barrier_spin_ns(pool.tp, c.n, true);
                EXPECT_EQ(worker > 0, c.spins);
                // the caller spins long while it mostly has its processor:
                // not beside more runnable tasks than processors
                if (c.shared && waited < 0.5) {
                    EXPECT_GT(caller, free_spin);
                } else {
                    EXPECT_EQ(caller, worker);
                }
            }
        }).join();
    }
    tevo_threadpool_hold_cores_shared(-1);
}

// a reading of other work on 8 processors, fed by hand
struct eight_cpus {
    tevo_cores c;
    eight_cpus() {
        tevo_cores_init(&c);
        c.n_cpus.store(8);
    }
};

// The verdict from readings of other work given by hand, as the busy time
// of the processors less this process's own gives them: a run shares the
// processors when its threads and that work, averaged over a few tenths of
// a second, need more than there are.
TEST(SharedCores, VerdictFollowsOtherWork) {
    eight_cpus    cores;
    const int64_t ms  = 1000000;
    int64_t       now = 1000 * ms;
    // readings every `every`; true when a run of n threads on 8 processors
    // shared them after each
    const auto readings = [&](int count, int64_t every, const std::function<double(int)> & others, int n) {
        bool always = true, ever = false;
        for (int i = 0; i < count; ++i) {
            now += every;
            tevo_cores_note(&cores.c, now, others(i));
            always = always && tevo_cores_shared(&cores.c, n);
            ever   = ever || tevo_cores_shared(&cores.c, n);
        }
        return std::make_pair(always, ever);
    };
    // readings until a run of n threads on 8 processors is judged `shared`;
    // the time that took
    const auto until = [&](bool shared, int64_t every, double others, int n) {
        const int64_t start = now;
        while (tevo_cores_shared(&cores.c, n) != shared && now - start < 100000 * ms) {
            now += every;
            tevo_cores_note(&cores.c, now, others);
        }
        return now - start;
    };
    const auto none = [](int) { return 0.0; };

    readings(100, 25 * ms, none, 8);
    // An idle machine: the system's own short tasks (and our threads on the
    // way to sleep) show in a reading now and then, rarely two at once.
    const auto idle = [](int i) { return i % 7 == 0 ? 1.0 : i % 50 == 3 ? 2.0 : 0.0; };
    EXPECT_FALSE(readings(4000, 25 * ms, idle, 8).second);
    // Busy work on half the processors shares them with runs on all, within
    // a quarter of a second, and never with runs on the other half.
    EXPECT_LE(until(true, 25 * ms, 4.0, 8), 250 * ms);
    EXPECT_FALSE(readings(400, 25 * ms, [](int) { return 4.0; }, 4).second);
    // Once it ends the runs on all of them have them to themselves within
    // a second, readings close together or far apart.
    for (const int64_t every : { 25 * ms, 100 * ms, 400 * ms }) {
        SCOPED_TRACE(every);
        readings(40, 25 * ms, [](int) { return 16.0; }, 8);
        ASSERT_TRUE(tevo_cores_shared(&cores.c, 8));
        EXPECT_LE(until(false, every, 0.0, 8), 1000 * ms);
    }
    // A reading after a long pause (a worker left idle for months) stands
    // alone, whichever way it goes.
    const int64_t day = 86400 * 1000 * ms;
    for (const int64_t pause : { 1 * day, 104 * day, 10000 * day }) {
        SCOPED_TRACE(pause / day);
        now += pause;
        tevo_cores_note(&cores.c, now, 8.0);
        EXPECT_TRUE(tevo_cores_shared(&cores.c, 8));
        now += pause;
        tevo_cores_note(&cores.c, now, 0.0);
        EXPECT_FALSE(tevo_cores_shared(&cores.c, 8));
    }
}

// A reading stamped before the last one (two threads that read at once)
// weighs nothing: the average stays where the readings in order put it.
TEST(SharedCores, AReadingStampedBeforeTheLastWeighsNothing) {
    eight_cpus    cores;
    const int64_t ms = 1000000;
    tevo_cores_note(&cores.c, 0, 0.0);
    tevo_cores_note(&cores.c, 1000 * ms, 8.0);
    tevo_cores_note(&cores.c, 999 * ms, 0.0);
    EXPECT_EQ(tevo_cores_other_work(&cores.c), 8.0);
    tevo_cores_note(&cores.c, 0, 0.0);
}

// A hold wins over readings noted at the same moment on another thread, and
// lasts while it is held.
TEST(SharedCores, AHoldWinsOverReadingsNotedMeanwhile) {
    eight_cpus        cores;
    std::atomic<bool> stop{ false };
    std::thread       reader([&] {
        const int64_t ms  = 1000000;
        int64_t       now = 1000 * ms;
        while (!stop.load(std::memory_order_relaxed)) {
            now += 25 * ms;
            tevo_cores_note(&cores.c, now, 16.0);
        }
    });
    int lost = 0;
    for (int i = 0; i < 20000; ++i) {
        tevo_threadpool_hold_cores_shared(0);
        for (int k = 0; k < 20; ++k) {
            lost += tevo_cores_shared(&cores.c, 8) ? 1 : 0;
        }
        tevo_threadpool_hold_cores_shared(-1);
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(lost, 0);
    tevo_cores_note(&cores.c, 0, 0.0);
}

// On shared cores each kind of graph runs on the thread count fastest for
// it, learnt from the costs of its own runs (given by hand here, with
// noise and now and then a run three times as long, as a lost time slice
// makes): short nodes beside busy work on one thread, long nodes on all,
// others in between, also where no count between is faster than the
// next; and it follows when that changes. What trying other
// counts costs stays small.
TEST(SharedCores, EachKindOfGraphRunsOnTheThreadCountFastestForIt) {
    struct choice_case {
        int                 n;
        std::vector<double> cost; // by level: n threads, about n/2, n/4, ... 1
        std::vector<double> then; // the costs after the change; empty: none
    };
    const choice_case cases[] = {
        { 8, { 5.0, 2.0, 1.5, 1.0 }, { 1.0, 1.6, 3.0, 6.0 } },
        { 8, { 1.0, 1.6, 3.0, 6.0 }, { 5.0, 2.0, 1.5, 1.0 } },
        { 8, { 2.0, 1.0, 1.5, 3.0 }, {} },
        { 8, { 1.0, 1.05, 1.5, 3.0 }, {} },
        { 8, { 1.5, 1.0, 1.4, 0.2 }, {} }, // one thread waits at no barrier
        { 6, { 3.0, 2.0, 1.2, 1.0 }, {} },
        { 3, { 1.0, 2.0, 3.0 }, {} },
        { 2, { 1.0, 1.5 }, { 1.5, 1.0 } },
        { 16, { 9.0, 4.0, 2.0, 1.5, 1.0 }, {} },
    };
    uint64_t kind = 0x5eed0000;
    for (const choice_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " threads, " << c.cost.size() << " levels, cost at n " << c.cost[0]);
        kind++;
        std::mt19937                           rng((unsigned) kind);
        std::uniform_real_distribution<double> noise(0.8, 1.25);
        for (const std::vector<double> * costs : { &c.cost, &c.then }) {
            if (costs->empty()) {
                continue;
            }
            // a count within a tenth of the fastest counts as fastest
            const size_t best = std::min_element(costs->begin(), costs->end()) - costs->begin();
            const int    runs = 1000, settle = 300;
            int          at_best = 0;
            double       paid = 0, ideal = 0;
            for (int r = 0; r < runs; ++r) {
                int       level   = -1;
                const int threads = tevo_thread_choice_begin(kind, c.n, c.n / 2.0, &level);
                ASSERT_GE(level, 0);
                ASSERT_LT(level, (int) costs->size());
                ASSERT_EQ(threads, (c.n + (1 << level) - 1) >> level);
                const double factor = noise(rng) * (rng() % 16 == 0 ? 3.0 : 1.0);
                tevo_thread_choice_end(kind, c.n, level, (*costs)[level] * factor);
                if (r >= settle) {
                    at_best += (*costs)[level] <= 1.1 * (*costs)[best] ? 1 : 0;
                    paid += (*costs)[level] * factor;
                    ideal += (*costs)[best] * factor;
                }
            }
            EXPECT_GE(at_best, (runs - settle) * 8 / 10);
            EXPECT_LE(paid, 1.15 * ideal);
        }
    }
}

// A new kind starts on the most threads that the processors other work
// leaves free can hold, at least one.
TEST(SharedCores, ANewKindStartsOnTheThreadsTheFreeProcessorsHold) {
    const struct {
        int    n;
        double free;
        int    threads;
    } cases[] = { { 8, 8.0, 8 }, { 8, 4.3, 4 }, { 8, 3.7, 4 }, { 8, 3.4, 2 }, { 8, 0.0, 1 },
                  { 8, -4.0, 1 }, { 12, 6.0, 6 }, { 12, 5.0, 3 }, { 2, 1.0, 1 }, { 2, 12.0, 2 } };
    uint64_t kind = 0x5eed1000;
    for (const auto & c : cases) {
        int level = -1;
        EXPECT_EQ(tevo_thread_choice_begin(++kind, c.n, c.free, &level), c.threads) << c.n << " " << c.free;
    }
}

// One run of a kind of graph through the thread choice, at the given cost;
// the level it ran on.
int choice_run(uint64_t kind, int n, double free, double cost) {
    int level = -1;
    tevo_thread_choice_begin(kind, n, free, &level);
    tevo_thread_choice_end(kind, n, level, cost);
    return level;
}

// One run as above, at the cost cost_of_level gives for the level it ran on.
int choice_run(uint64_t kind, int n, double free, const double * cost_of_level) {
    int level = -1;
    tevo_thread_choice_begin(kind, n, free, &level);
    tevo_thread_choice_end(kind, n, level, cost_of_level[level]);
    return level;
}

// The first run of a kind of graph touches its memory for the first time
// and can take many times the next: it measures nothing, so the level in
// use holds three runs after it before the first try, and one thread is
// judged against those.
TEST(SharedCores, TheFirstRunOfAKindMeasuresNothing) {
    const double cost[] = { 1.5, 1.0, 1.4, 2.0 }; // 8, 4, 2 and 1 threads
    const auto   run    = [&](double c) { return choice_run(0x5eed6000, 8, 4.0, c); };
    EXPECT_EQ(run(50.0), 1); // 4 threads, the first run
    EXPECT_EQ(run(1.0), 1);  // 4 threads
    EXPECT_EQ(run(3.0), 1);
    EXPECT_EQ(run(1.0), 1);
    for (int r = 5; r <= 7; ++r) {
        EXPECT_EQ(run(2.0), 3) << r; // one thread: lost
    }
    for (int r = 8; r <= 40; ++r) {
        EXPECT_NE(choice_run(0x5eed6000, 8, 4.0, cost), 3) << r;
    }
}

// A try of more threads wakes workers that slept while the graph ran on
// fewer; a graph that stays there wakes them from short sleeps. The try's
// first run measures nothing and its three runs after it count: a slow
// first one does not keep the graph from threads that are faster.
TEST(SharedCores, ATryOfMoreThreadsMeasuresNothingOnItsFirstRun) {
    const auto run = [&](double c) { return choice_run(0x5eed7000, 8, 4.0, c); };
    EXPECT_EQ(run(50.0), 1); // 4 threads, the first run
    for (int r = 2; r <= 4; ++r) {
        EXPECT_EQ(run(1.0), 1) << r;
    }
    for (int r = 5; r <= 7; ++r) {
        EXPECT_EQ(run(3.0), 3) << r; // one thread: lost by far
    }
    EXPECT_EQ(run(50.0), 0); // 8 threads, their workers asleep: measures nothing
    EXPECT_EQ(run(0.5), 0);
    EXPECT_EQ(run(3.0), 0);
    EXPECT_EQ(run(0.5), 0); // won
    for (int r = 12; r <= 20; ++r) {
        EXPECT_EQ(run(0.5), 0) << r;
    }
}

// Every other try goes to the last level its way. A graph of long nodes
// that started on one thread beside busy work reaches all its threads in
// one try, though the counts between would win no try on the way; one of
// short nodes that started on all of them reaches one thread as soon.
TEST(SharedCores, EveryOtherTryGoesToTheLastLevelItsWay) {
    const struct {
        double              free;
        std::vector<double> cost; // 8, 4, 2 and 1 threads
        std::vector<int>    levels;
    } cases[] = {
        { 0.0, { 0.5, 0.95, 0.98, 1.0 }, { 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
        { 8.0, { 1.0, 0.98, 0.95, 0.5 }, { 0, 0, 0, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3 } },
    };
    uint64_t kind = 0x5eed8000;
    for (const auto & c : cases) {
        kind++;
        for (size_t r = 0; r < c.levels.size(); ++r) {
            EXPECT_EQ(choice_run(kind, 8, c.free, c.cost.data()), c.levels[r])
                << "free " << c.free << ", run " << r + 1;
        }
    }
}

// The tries between those of the last level go to the levels between in
// turn: a count two levels away is reached though the count between is no
// faster than the one in use (beside the mixed work of a parallel build, 4
// threads ran twice as fast as 1 and 2 no faster).
TEST(SharedCores, TheTriesBetweenGoToTheLevelsBetweenInTurn) {
    const double cost[] = { 2.5, 1.0, 2.2, 2.0 }; // 8, 4, 2 and 1 threads
    int          on_four = 0;
    for (int r = 1; r <= 300; ++r) {
        const int level = choice_run(0x5eedc000, 8, 0.0, cost);
        on_four += r > 150 && level == 1 ? 1 : 0;
    }
    EXPECT_GE(on_four, 140);
}

// After a move the next try back goes toward the level left, not past it,
// and as late as a try that lost by as much as the move gained: a graph
// that went from 4 threads straight to one at half the cost tries 2 before
// 8, 64 runs later (a try that took twice as long waits 64).
TEST(SharedCores, TheTryBackGoesTowardTheLevelLeftAsLateAsALossByAsMuch) {
    const double cost[] = { 2.0, 1.0, 0.8, 0.5 }; // 8, 4, 2 and 1 threads
    int          back = -1, back_run = -1;
    for (int r = 1; r <= 100 && back < 0; ++r) {
        const int level = choice_run(0x5eed9000, 8, 4.0, cost);
        if (r > 7 && level != 3) {
            back     = level;
            back_run = r;
        }
    }
    EXPECT_EQ(back, 2);
    EXPECT_EQ(back_run, 7 + 64); // moved at the seventh run
}

// Other work that goes leaves two processors or more free beyond those free
// as the level in use settled there: more threads are tried at once, level
// by level, not as late as the move away gained, whatever the level in use
// costs now. (8, 4, 2 and 1 threads; the free processors before and after.)
TEST(SharedCores, OtherWorkThatGoesBringsAllThreadsBackWithinAFewRuns) {
    const struct {
        double free_before, free_after;
        double before[4], after[4];
        int    settles_on, then_on;
    } cases[] = {
        { -4.0, 4.0, { 4.0, 2.0, 1.0, 1.2 }, { 0.25, 0.4, 0.7, 1.0 }, 2, 0 },
        { 1.0, 4.0, { 1.0, 0.5, 0.7, 2.0 }, { 0.1, 0.2, 0.35, 1.0 }, 1, 0 },
        { -4.0, 6.0, { 4.0, 3.0, 2.0, 1.0 }, { 0.3, 0.4, 0.5, 0.6 }, 3, 0 }, // one thread, 0.6 of what it cost
    };
    uint64_t kind = 0x5eedd000;
    for (const auto & c : cases) {
        SCOPED_TRACE(testing::Message() << "free " << c.free_before << " then " << c.free_after);
        kind++;
        int on_before = 0;
        for (int r = 0; r < 400; ++r) {
            const int level = choice_run(kind, 8, c.free_before, c.before);
            on_before += r >= 300 && level == c.settles_on ? 1 : 0;
        }
        EXPECT_GE(on_before, 80);
        int on = 0, first = -1;
        for (int r = 0; r < 40; ++r) {
            const int level = choice_run(kind, 8, c.free_after, c.after);
            if (level == c.then_on && first < 0) {
                first = r;
            }
            on += r >= 20 && level == c.then_on ? 1 : 0;
        }
        EXPECT_GE(first, 0);
        EXPECT_LE(first, 16); // a try's runs and those of each level it moves to, one level up at a time
        EXPECT_GE(on, 18);
    }
}

// One run that sees more processors free (the first after a pause judges
// by the pause, which busy work that came during it shares with the quiet
// before it) tries no more threads: two in a row do.
TEST(SharedCores, OneRunWithMoreProcessorsFreeTriesNothing) {
    const double cost[] = { 4.0, 2.0, 1.0, 1.2 }; // settles on 2 threads
    const uint64_t kind = 0x5eede000;
    for (int r = 0; r < 400; ++r) {
        choice_run(kind, 8, -4.0, cost);
    }
    // the tries of more threads that come anyway, now and then, take a
    // few runs: one each time would take 20 tries, 80 runs
    int on_more = 0;
    for (int phase = 0; phase < 20; ++phase) {
        on_more += choice_run(kind, 8, 4.0, cost) < 2 ? 1 : 0;
        for (int r = 0; r < 5; ++r) {
            on_more += choice_run(kind, 8, -4.0, cost) < 2 ? 1 : 0;
        }
    }
    EXPECT_LE(on_more, 12);
}

// Beside busy work one run can take several times the next of the same
// graph, or a fraction of it: no single run moves the graph, keeps it from
// a move or sets how long a loss waits, where three runs alike do. A try is
// judged on the median of its three runs, the level in use on that of its
// last three. After two slow runs of the level in use a lost try is tried
// again, judged against the level in use measured afresh.
TEST(SharedCores, NoSingleRunMovesTheGraph) {
    struct step {
        double cost;
        int    level; // the run is expected on
        int    times;
    };
    const struct {
        const char *      what;
        double            free;  // 2.0: 2 threads to start on, 1.0: one
        std::vector<step> steps; // after the first run and three more on the level started on
    } cases[] = {
        { "one thread lucky once", 2.0, { { 0.25, 1, 1 }, { 1.5, 1, 2 }, { 1.0, 0, 20 } } },
        { "one thread lucky thrice", 2.0, { { 0.25, 1, 3 }, { 0.25, 1, 20 } } },
        { "2 threads lucky once", 1.0, { { 50.0, 0, 1 }, { 0.25, 0, 1 }, { 1.5, 0, 2 }, { 1.0, 1, 20 } } },
        { "2 threads lucky thrice", 1.0, { { 50.0, 0, 1 }, { 0.25, 0, 3 }, { 0.25, 0, 20 } } },
        { "one thread unlucky once", 2.0, { { 0.5, 1, 2 }, { 10.0, 1, 1 }, { 0.5, 1, 20 } } },
        // lost by 1.2, not by 10: tried again 12 runs later
        { "one thread unlucky once, lost", 2.0,
          { { 1.2, 1, 1 }, { 10.0, 1, 1 }, { 1.2, 1, 1 }, { 1.0, 0, 11 }, { 1.2, 1, 3 } } },
        { "one thread unlucky thrice", 2.0, { { 10.0, 1, 3 }, { 1.0, 0, 100 } } },
        // one thread lost at 1.5; it wins against a level in use that costs
        // more than 1.67
        { "level in use unlucky once", 2.0, { { 1.5, 1, 3 }, { 1.0, 0, 1 }, { 10.0, 0, 1 }, { 1.0, 0, 20 } } },
        { "level in use unlucky from then on", 2.0,
          { { 1.5, 1, 3 }, { 1.0, 0, 1 }, { 10.0, 0, 5 }, { 1.5, 1, 3 }, { 1.5, 1, 20 } } },
        { "level in use unlucky twice", 2.0,
          { { 1.5, 1, 3 }, { 1.0, 0, 1 }, { 10.0, 0, 2 }, { 1.0, 0, 3 }, { 1.5, 1, 3 }, { 1.0, 0, 20 } } },
    };
    uint64_t kind = 0x5eed4000;
    for (const auto & c : cases) {
        kind++;
        const int         start = c.free >= 2.0 ? 0 : 1;
        std::vector<step> steps = { { 50.0, start, 1 }, { 1.0, start, 3 } };
        steps.insert(steps.end(), c.steps.begin(), c.steps.end());
        int  r  = 0;
        bool ok = true;
        for (const step & s : steps) {
            for (int i = 0; i < s.times && ok; ++i) {
                const int level = choice_run(kind, 2, c.free, s.cost);
                ++r;
                ok = level == s.level;
                EXPECT_EQ(level, s.level) << c.what << ", run " << r;
            }
        }
    }
}

// One thread's loss waits long, and holds only while the level in use
// costs less than one thread would win against; the losses of other counts
// hold until the level in use costs twice as much. One that no longer holds
// is tried again once the level in use, measured afresh, still costs that.
TEST(SharedCores, OneThreadsLossHoldsWhileTheLevelInUseCostsLess) {
    const auto run = [&](double c) { return choice_run(0x5eed5000, 8, 4.0, c); };
    EXPECT_EQ(run(50.0), 1); // 4 threads, the first run
    for (int r = 2; r <= 4; ++r) {
        EXPECT_EQ(run(1.0), 1) << r;
    }
    for (int r = 5; r <= 7; ++r) {
        EXPECT_EQ(run(5.0), 3) << r; // one thread: lost by far
    }
    EXPECT_EQ(run(50.0), 0); // 8 threads, their workers asleep: measures nothing
    for (int r = 9; r <= 11; ++r) {
        EXPECT_EQ(run(3.0), 0) << r; // 8 threads: lost by far
    }
    // 4 threads again, slower: under what one thread would win against,
    // 5.56, and under twice 8 threads' cost
    for (int r = 12; r <= 20; ++r) {
        EXPECT_EQ(run(5.4), 1) << r;
    }
    // over 5.56 from the second run on; the three after it measure 4
    // threads afresh
    for (int r = 21; r <= 25; ++r) {
        EXPECT_EQ(run(5.8), 1) << r;
    }
    for (int r = 26; r <= 30; ++r) {
        EXPECT_EQ(run(1.5), 3) << r; // so one thread is tried again, and wins
    }
}

// Each try measures its level afresh: what an earlier try measured, beside
// other work that has gone since, does not weigh on it. One thread lost at
// three times the cost of two; 128 runs later it costs half, and wins.
TEST(SharedCores, EachTryIsJudgedOnItsOwnRuns) {
    double     one_thread = 3.0;
    const auto run        = [&]() {
        const double cost[] = { 1.0, one_thread }; // 2 threads and 1
        return choice_run(0x5eedB000, 2, 2.0, cost);
    };
    for (int r = 1; r <= 4; ++r) {
        EXPECT_EQ(run(), 0) << r; // 2 threads
    }
    for (int r = 5; r <= 7; ++r) {
        EXPECT_EQ(run(), 1) << r; // one thread: lost by far
    }
    one_thread = 0.5;
    int tried  = -1;
    for (int r = 8; r <= 200 && tried < 0; ++r) {
        if (run() == 1) {
            tried = r;
        }
    }
    EXPECT_EQ(tried, 7 + 128); // waited as long as a loss by as much
    for (int r = tried + 1; r <= tried + 10; ++r) {
        EXPECT_EQ(run(), 1) << r;
    }
}

// A try of one thread that lost by less than a win needs is not tried again
// at once while the level in use costs as much as before: it would lose
// again, over and over, and each way back to more threads takes a run that
// measures nothing. It waits its turn like any lost try.
TEST(SharedCores, OneThreadThatLostByLessThanAWinWaitsItsTurn) {
    const double cost[] = { 2.0, 1.0, 1.5, 0.95 }; // 8, 4, 2 and 1 threads
    const auto   run    = [&]() { return choice_run(0x5eedA000, 8, 4.0, cost); };
    for (int r = 1; r <= 4; ++r) {
        EXPECT_EQ(run(), 1) << r; // 4 threads
    }
    for (int r = 5; r <= 7; ++r) {
        EXPECT_EQ(run(), 3) << r; // one thread: lost
    }
    for (int r = 8; r <= 45; ++r) {
        EXPECT_NE(run(), 3) << r;
    }
}

TEST(Barrier, OneThreadNeverTouchesTheCounters) {
    BarePool pool(1);
    for (int i = 0; i < 10; ++i) {
        tevo_barrier(pool.tp);
    }
    EXPECT_EQ(pool.tp->barrier_arrivals.load(), 0);
    EXPECT_EQ(pool.tp->barrier_passes.load(), 0);
}

TEST(ChunkCounter, AddReturnsTheValueBeforeTheAddition) {
    BarePool         pool(4);
    std::vector<int> got(4, -1);
    run_threads(4, [&](int ith) {
        if (ith == 0) {
            tevo_threadpool_chunk_set(pool.tp, 4);
        }
        tevo_barrier(pool.tp);
        got[ith] = tevo_threadpool_chunk_add(pool.tp, 1);
    });
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{ 4, 5, 6, 7 }));
}

TEST(ChunkCounter, HandsOutEveryChunkExactlyOnce) {
    for (int n : { 1, 2, 3, 5, 8 }) {
        SCOPED_TRACE(n);
        BarePool                       pool(n);
        const int                      n_chunks = 1000;
        std::vector<std::vector<int>>  taken(n);
        run_threads(n, [&](int ith) {
            if (ith == 0) {
                tevo_threadpool_chunk_set(pool.tp, n);
            }
            tevo_barrier(pool.tp);
            for (int c = ith; c < n_chunks; c = tevo_threadpool_chunk_add(pool.tp, 1)) {
                taken[ith].push_back(c);
            }
        });
        std::vector<int> all;
        for (auto & v : taken) {
            all.insert(all.end(), v.begin(), v.end());
        }
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), (size_t) n_chunks);
        for (int i = 0; i < n_chunks; ++i) {
            ASSERT_EQ(all[i], i);
        }
    }
}

// ---------------------------------------------------------------------------
// real pools running graphs

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// three chained products with F16 weights: each node converts its input
// into the work buffer, so threads share the buffer and need the barriers
struct Chain {
    tevo_context * ctx;
    tevo_cgraph *  gf;
    tevo_tensor *  out;

    // layers: another count makes a graph of another kind
    explicit Chain(int layers = 3) {
        setenv("TEVO_NO_BACKTRACE", "1", 1);
        tevo_init_params p = { 16 * 1024 * 1024, nullptr, false };
        ctx                = tevo_init(p);
        std::mt19937                          rng(3);
        std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
        const int                             k = 48, n = 21;
        tevo_tensor *                         x = tevo_new_tensor_2d(ctx, TEVO_TYPE_F32, k, n);
        for (int i = 0; i < k * n; ++i) {
            ((float *) x->data)[i] = dist(rng);
        }
        tevo_tensor * cur = x;
        for (int l = 0; l < layers; ++l) {
            tevo_tensor * w = tevo_new_tensor_2d(ctx, TEVO_TYPE_F16, k, k);
            for (int i = 0; i < k * k; ++i) {
                ((tevo_fp16_t *) w->data)[i] = tevo_fp32_to_fp16(dist(rng));
            }
            cur = tevo_mul_mat(ctx, w, cur);
        }
        out = cur;
        gf  = tevo_new_graph(ctx);
        tevo_build_forward_expand(gf, out);
    }
    ~Chain() { tevo_free(ctx); }

    std::vector<float> result() const {
        return std::vector<float>((float *) out->data, (float *) out->data + tevo_nelements(out));
    }
    void clear() { std::fill((float *) out->data, (float *) out->data + tevo_nelements(out), NAN); }

    // computes with a plan for n threads on the pool (NULL: a pool per run)
    enum tevo_status compute(int n, tevo_threadpool * pool) {
        clear();
        tevo_cplan plan = tevo_graph_plan(gf, n, pool);
        plan.n_threads  = n;
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        return tevo_graph_compute(gf, &plan);
    }

    std::vector<float> reference() {
        compute(1, nullptr);
        return result();
    }
};

void expect_same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(bits(a[i]), bits(b[i])) << i;
    }
}

// Runs take fewer threads while the cores look shared with other work; the
// tests that count a run's threads hold the verdict at quiet.
struct quiet_cores {
    quiet_cores() { tevo_threadpool_hold_cores_shared(0); }
    ~quiet_cores() { tevo_threadpool_hold_cores_shared(-1); }
};

// A child forked while the parent computes reads the other work of its own
// from the start: what its parent's threads do is other work to it, and a
// reading its parent had under way at the fork does not keep it from
// reading.
TEST(SharedCores, AForkedChildReadsForItself) {
    const bool all[1] = { true };
    if (tevo_platform_busy_ns(all, 1) < 0) {
        GTEST_SKIP() << "the system does not publish its busy time";
    }
    // the reading of the pools made for a run, as the computing thread's are
    tevo_cores *      runs = tevo_cores_of_runs();
    std::atomic<bool> stop{ false };
    std::thread       computing([&] {
        Chain chain;
        while (!stop.load(std::memory_order_relaxed)) {
            chain.compute(2, nullptr);
        }
    });
    for (int i = 0; i < 4; ++i) {
        // an average that no reading gives
        tevo_cores_note(runs, 0, 1000.5);
        const pid_t pid = fork();
        if (pid == 0) {
            const int64_t start = tevo_platform_monotonic_ns();
            while (tevo_cores_other_work(runs) == 1000.5 && tevo_platform_monotonic_ns() - start < 5000000000ll) {
                tevo_cores_sample(runs, nullptr, tevo_platform_monotonic_ns());
                usleep(1000);
            }
            _exit(tevo_cores_other_work(runs) < 1000.0 ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
    }
    stop.store(true);
    computing.join();
    tevo_cores_note(runs, 0, 0.0);
}

// threads of the test's own process that spin until it ends
struct spinning_threads {
    std::atomic<bool>        stop{ false };
    std::vector<std::thread> threads;
    explicit spinning_threads(int n) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        }
    }
    ~spinning_threads() {
        stop.store(true);
        for (std::thread & t : threads) {
            t.join();
        }
    }
};

int own_cpus() {
    cpu_set_t mask;
    return sched_getaffinity(0, sizeof(mask), &mask) == 0 ? CPU_COUNT(&mask) : 1;
}

// Threads of the pool's own process that are not the pool's are other work
// to it like any other process, and the first run after a pause judges by
// what the processors did during the pause, however long.
TEST(SharedCores, ThisProcesssOtherThreadsAreOtherWorkAlsoAcrossAPause) {
    const bool all[1] = { true };
    if (tevo_platform_busy_ns(all, 1) < 0) {
        GTEST_SKIP() << "the system does not publish its busy time";
    }
    Chain                  chain;
    tevo_threadpool_params params = tevo_threadpool_params_default(2);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    ASSERT_EQ(chain.compute(2, pool), TEVO_STATUS_SUCCESS); // the reading starts
    {
        spinning_threads spin(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ASSERT_EQ(chain.compute(2, pool), TEVO_STATUS_SUCCESS);
    }
    // two processors' worth, or what the machine has (the pool's own
    // runs were short)
    EXPECT_GE(tevo_cores_other_work(pool->reading), 0.5 * std::min(2, own_cpus()));
    tevo_threadpool_free(pool);
}

// A calling thread confined to fewer processors than the pool's workers
// (its affinity set after the pool was made) judges by all the processors
// the pool's threads may run on.
TEST(SharedCores, TheReadingCoversTheProcessorsOfThePoolsWorkers) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
    if (CPU_COUNT(&mask) < 2) {
        GTEST_SKIP() << "one processor";
    }
    std::thread([&] {
        Chain                  chain;
        tevo_threadpool_params params = tevo_threadpool_params_default(4);
        tevo_threadpool *      pool   = tevo_threadpool_new(&params);
        ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS); // workers running
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &mask)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        tevo_cores_note(pool->reading, 0, 0.0);
        pool->reading->due_ns.store(0);
        ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
        EXPECT_EQ(tevo_cores_n_cpus(pool->reading), CPU_COUNT(&mask));
        tevo_threadpool_free(pool);
    }).join();
}

// A child forked while other threads of its parent compute, choose thread
// counts and read the other work never waits for what they held at the
// fork: it chooses and reads for itself.
TEST(SharedCores, AChildForkedWhileThreadsComputeChoosesAndReads) {
    tevo_threadpool_hold_cores_shared(1); // every run goes through the choice
    std::atomic<bool>        stop{ false };
    std::vector<std::thread> computing;
    for (int t = 0; t < 2; ++t) {
        computing.emplace_back([&] {
            Chain chain(4);
            while (!stop.load(std::memory_order_relaxed)) {
                chain.compute(2, nullptr);
            }
        });
    }
    int hung = 0, failed = 0;
    for (int i = 0; i < 200 && hung == 0; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // what a child's own run does first, without the allocations
            // of a run (which the sanitizers' allocators may not survive)
            int level = 0;
            tevo_thread_choice_begin(0x5eed, 4, 4.0, &level);
            tevo_thread_choice_end(0x5eed, 4, level, 1.0);
            tevo_threadpool_hold_cores_shared(-1);
            tevo_cores * runs = tevo_cores_of_runs();
            runs->due_ns.store(0);
            tevo_cores_sample(runs, nullptr, tevo_platform_monotonic_ns());
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        const int status = forked_child::status_within(pid, 30);
        hung += status == forked_child::HUNG;
        failed += status != 0 && status != forked_child::HUNG;
    }
    stop.store(true);
    for (std::thread & t : computing) {
        t.join();
    }
    tevo_threadpool_hold_cores_shared(-1);
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// A program's own fork handler, registered before the library is first used
// (from a static constructor that runs first), takes a lock that the
// program's threads hold around their computes: the usual way to fork
// safely.
std::mutex program_lock;
__attribute__((constructor(101))) void register_program_fork_handler() {
    pthread_atfork([] { program_lock.lock(); }, [] { program_lock.unlock(); }, [] { program_lock.unlock(); });
}

// Forks beside threads that compute under the program's lock neither wait
// for ever in the handlers nor leave the child a lock held: the library
// takes nothing before the fork.
TEST(SharedCores, AProgramForkHandlerThatTakesALockHeldAroundComputesForks) {
    tevo_threadpool_hold_cores_shared(1); // every run goes through the choice
    std::atomic<bool>        stop{ false };
    std::atomic<int>         forked{ 0 };
    std::vector<std::thread> computing;
    for (int t = 0; t < 2; ++t) {
        computing.emplace_back([&] {
            Chain chain(4);
            while (!stop.load(std::memory_order_relaxed)) {
                {
                    std::lock_guard<std::mutex> lock(program_lock);
                    chain.compute(2, nullptr);
                }
                usleep(100); // the forking thread gets its turn at the lock
            }
        });
    }
    // a fork that never returns holds every thread here: say so and end
    std::thread watchdog([&] {
        int           seen = -1;
        const int64_t step = 60000000000ll;
        int64_t       due  = tevo_platform_monotonic_ns() + step;
        while (!stop.load()) {
            if (forked.load() != seen) {
                seen = forked.load();
                due  = tevo_platform_monotonic_ns() + step;
            } else if (tevo_platform_monotonic_ns() > due) {
                fprintf(stderr, "deadlocked in fork after %d forks\n", seen);
                _exit(1);
            }
            usleep(10000);
        }
    });
    int failed = 0;
    for (int i = 0; i < 60; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            int level = 0;
            tevo_thread_choice_begin(0x5eed, 4, 4.0, &level);
            tevo_thread_choice_end(0x5eed, 4, level, 1.0);
            std::lock_guard<std::mutex> lock(program_lock);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        forked++;
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        usleep(5000);
    }
    stop.store(true);
    for (std::thread & t : computing) {
        t.join();
    }
    watchdog.join();
    tevo_threadpool_hold_cores_shared(-1);
    EXPECT_EQ(failed, 0);
}

TEST(ThreadPool, EightThreadPoolRunsFourThreadGraphs) {
    quiet_cores quiet;
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(8);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    const int              runs   = 25;
    for (int r = 0; r < runs; ++r) {
        ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
        expect_same_bits(chain.result(), ref);
    }
    // threads 4 to 7 saw every run word but took part in none; barriers counted to 4
    EXPECT_EQ(pool->run_word.load(), ((uint32_t) runs << 16) | 4u);
    EXPECT_EQ(pool->barrier_arrivals.load(), 0);
    // the same pool then runs all 8
    ASSERT_EQ(chain.compute(8, pool), TEVO_STATUS_SUCCESS);
    expect_same_bits(chain.result(), ref);
    tevo_threadpool_free(pool);
}

// While other work leaves too few processors free, the first run of a graph
// of a kind not run before takes the most threads those processors hold,
// with the same bits.
TEST(ThreadPool, SharedCoresRunAGraphOnTheThreadsTheFreeProcessorsHold) {
    Chain                    chain(7);
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(8);
    params.paused                 = true; // its workers read nothing until the first run
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    pool->cores.n_cpus.store(8);
    const struct {
        int    shared;
        double others;
        int    asked, ran;
    } cases[] = { { 1, 4.0, 8, 4 }, { 1, 4.0, 7, 4 }, { 1, 7.0, 3, 1 }, { 1, 5.0, 2, 2 }, { 0, 8.0, 8, 8 },
                  { 0, 8.0, 3, 3 } };
    int64_t later = (int64_t) 1 << 60; // each reading long after the one before: it stands alone
    for (const auto & c : cases) {
        tevo_threadpool_hold_cores_shared(c.shared);
        later += (int64_t) 1 << 50;
        tevo_cores_note(pool->reading, later, c.others);
        ASSERT_EQ(chain.compute(c.asked, pool), TEVO_STATUS_SUCCESS);
        expect_same_bits(chain.result(), ref);
        EXPECT_EQ(pool->run_word.load() & 0xFFFFu, (uint32_t) c.ran) << c.shared << " " << c.asked;
    }
    tevo_threadpool_hold_cores_shared(-1);
    tevo_threadpool_free(pool);
}

// On shared cores a run on fewer threads than the pool owns takes first the
// workers that last slept on processors apart from the calling thread's and
// from each other's (two that slept on one would wake there together); the
// rest fill the run in order.
TEST(ThreadPool, ARunOnFewerThreadsTakesWorkersThatSleptApart) {
    const int32_t caller_with_pair[8] = { 0, 5, 5, 0, 6, 7, 6, 3 };
    const int32_t all_on_one[8]       = { 2, 2, 2, 2, 2, 2, 2, 2 };
    const int32_t never_slept[4]      = { 1, -1, -1, -1 };
    const struct {
        const int32_t * cpus;
        int             n_max, n;
        uint32_t        want[8]; // index plus one of each worker, 0: left out
    } cases[] = {
        { caller_with_pair, 8, 4, { 0, 2, 0, 0, 3, 4, 0, 0 } },
        { caller_with_pair, 8, 6, { 0, 2, 6, 0, 3, 4, 0, 5 } }, // then the rest in order
        { caller_with_pair, 8, 7, { 0, 2, 6, 7, 3, 4, 0, 5 } },
        { all_on_one, 8, 3, { 0, 2, 3, 0, 0, 0, 0, 0 } },
        { never_slept, 4, 3, { 0, 2, 3, 0 } },
        { nullptr, 8, 4, { 0, 2, 3, 4, 0, 0, 0, 0 } }, // no places known
        { caller_with_pair, 8, 1, { 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (const auto & c : cases) {
        uint32_t seats[8];
        std::fill(seats, seats + 8, 99u);
        tevo_threadpool_seats(c.cpus, c.n_max, c.n, seats);
        for (int j = 1; j < c.n_max; ++j) {
            EXPECT_EQ(seats[j], c.want[j]) << "n " << c.n << " worker " << j;
        }
    }
}

// Whichever workers a run takes, each index of it goes to one thread, the
// calling thread's being 0, on every thread count and shared or not.
struct seen_indexes {
    std::atomic<uint32_t> indexes{ 0 }; // one bit each
    std::atomic<int>      wrong{ 0 };
    pthread_t             by[8];
    pthread_t             caller;
};

void note_index(tevo_tensor *, int ith, int nth, void * userdata) {
    seen_indexes * seen = (seen_indexes *) userdata;
    if (ith < 0 || ith >= nth || nth > 8 || (ith == 0) != (pthread_equal(pthread_self(), seen->caller) != 0) ||
        (seen->indexes.fetch_or(1u << ith) & (1u << ith)) != 0) {
        seen->wrong++;
        return;
    }
    seen->by[ith] = pthread_self();
}

TEST(ThreadPool, EveryIndexOfARunGoesToOneThread) {
    seen_indexes     seen;
    tevo_init_params p   = { 1024 * 1024, nullptr, false };
    tevo_context *   ctx = tevo_init(p);
    tevo_tensor *    x   = tevo_new_tensor_1d(ctx, TEVO_TYPE_F32, 4);
    tevo_tensor *    args[1] = { x };
    tevo_tensor *    out = tevo_custom_4d(ctx, TEVO_TYPE_F32, 4, 1, 1, 1, args, 1, note_index, TEVO_N_TASKS_MAX, &seen);
    tevo_cgraph *    gf  = tevo_new_graph(ctx);
    tevo_build_forward_expand(gf, out);

    tevo_threadpool_params params = tevo_threadpool_params_default(8);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    seen.caller                   = pthread_self();
    for (int shared = 0; shared < 2; ++shared) {
        tevo_threadpool_hold_cores_shared(shared);
        for (int r = 0; r < 200; ++r) {
            const int            asked = 2 + r % 7;
            tevo_cplan           plan  = tevo_graph_plan(gf, asked, pool);
            std::vector<uint8_t> work(plan.work_size);
            plan.work_data = work.data();
            seen.indexes   = 0;
            ASSERT_EQ(tevo_graph_compute(gf, &plan), TEVO_STATUS_SUCCESS);
            const int ran = (int) (pool->run_word.load() & 0xFFFFu);
            ASSERT_EQ(seen.indexes.load(), (1u << ran) - 1) << "shared " << shared << " asked " << asked;
            for (int i = 0; i < ran; ++i) {
                for (int k = 0; k < i; ++k) {
                    ASSERT_FALSE(pthread_equal(seen.by[i], seen.by[k])) << i << " " << k;
                }
            }
        }
    }
    tevo_threadpool_hold_cores_shared(-1);
    EXPECT_EQ(seen.wrong.load(), 0);
    tevo_threadpool_free(pool);
    tevo_free(ctx);
}

// A graph computed inside a node of a run (a custom operator), on a pool
// of its own made for that run, gives the bits it gives alone.
struct nested_runs {
    Chain *            inner[4];
    std::atomic<int>   wrong{ 0 };
    std::vector<float> ref;
};

void compute_nested(tevo_tensor *, int ith, int, void * userdata) {
    nested_runs * runs = (nested_runs *) userdata;
    if (runs->inner[ith]->compute(2, nullptr) != TEVO_STATUS_SUCCESS || runs->inner[ith]->result() != runs->ref) {
        runs->wrong++;
    }
}

TEST(ThreadPool, AGraphComputedInsideANodeRunsRight) {
    nested_runs runs;
    Chain       chains[4];
    runs.ref = chains[0].reference();
    for (int i = 0; i < 4; ++i) {
        runs.inner[i] = &chains[i];
    }
    tevo_init_params p   = { 1024 * 1024, nullptr, false };
    tevo_context *   ctx = tevo_init(p);
    tevo_tensor *    cur = tevo_new_tensor_1d(ctx, TEVO_TYPE_F32, 4);
    for (int l = 0; l < 3; ++l) {
        tevo_tensor * args[1] = { cur };
        cur = tevo_custom_4d(ctx, TEVO_TYPE_F32, 4, 1, 1, 1, args, 1, compute_nested, 4, &runs);
    }
    tevo_cgraph * gf = tevo_new_graph(ctx);
    tevo_build_forward_expand(gf, cur);

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    for (int r = 0; r < 5; ++r) {
        tevo_cplan           plan = tevo_graph_plan(gf, 4, pool);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        ASSERT_EQ(tevo_graph_compute(gf, &plan), TEVO_STATUS_SUCCESS);
    }
    tevo_threadpool_free(pool);
    EXPECT_EQ(runs.wrong.load(), 0);
    tevo_free(ctx);
}

// kB of address space this process holds; -1 when unknown
long held_address_space_kb() {
    long   kb = -1;
    FILE * f  = fopen("/proc/self/status", "r");
    char   line[256];
    while (f != NULL && fgets(line, sizeof(line), f) != NULL) {
        if (strncmp(line, "VmSize:", 7) == 0) {
            kb = atol(line + 7);
        }
    }
    if (f != NULL) {
        fclose(f);
    }
    return kb;
}

// A pool whose threads cannot all be had (here the memory for their stacks)
// runs on those it could start, saying so once, and computes the same
// bits; so does a run that makes a pool of its own. (In a child whose
// address space is capped just above what it holds; the sanitizers reserve
// more than such a cap allows.)
TEST(ThreadPool, ThreadsThatCannotAllBeHadLeaveAPoolOfThoseThatCould) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers cannot run under a capped address space";
#endif
    quiet_cores              quiet;
    Chain                    chain;
    const std::vector<float> ref = chain.reference();
    const pid_t pid = fork();
    if (pid == 0) {
        static int warnings = 0;
        tevo_log_set([](enum tevo_log_level level, const char * text, void *) {
            warnings += level == TEVO_LOG_LEVEL_WARN && strstr(text, "cannot start thread") != nullptr;
        }, nullptr);
        tevo_cplan           plan = tevo_graph_plan(chain.gf, 64, nullptr);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        const long held_kb = held_address_space_kb();
        // room for small allocations, not for the stacks of many threads
        const rlimit cap = { (rlim_t) (held_kb + 16384) * 1024, (rlim_t) (held_kb + 16384) * 1024 };
        if (held_kb < 0 || setrlimit(RLIMIT_AS, &cap) != 0) {
            _exit(10);
        }
        // more threads than the stacks of threads gone before, which the
        // system keeps for reuse, can hold
        tevo_threadpool_params params = tevo_threadpool_params_default(64);
        tevo_threadpool *      pool   = tevo_threadpool_new(&params);
        if (pool == nullptr || pool->n_threads_max < 1 || pool->n_threads_max >= 64) {
            _exit(11);
        }
        const auto same = [&] { return memcmp(chain.out->data, ref.data(), ref.size() * sizeof(float)) == 0; };
        for (tevo_threadpool * p : { pool, (tevo_threadpool *) nullptr }) {
            chain.clear();
            tevo_cplan run = tevo_graph_plan(chain.gf, 64, p);
            run.work_data  = work.data();
            run.work_size  = plan.work_size;
            if (tevo_graph_compute(chain.gf, &run) != TEVO_STATUS_SUCCESS || !same()) {
                _exit(p != nullptr ? 12 : 13);
            }
        }
        tevo_threadpool_free(pool);
        _exit(warnings == 1 ? 0 : 14);
    }
    ASSERT_GT(pid, 0);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A pool made before a fork becomes the child's own at its first use there;
// where its threads cannot all be had, the warning's callback may compute
// on another such pool, which becomes the child's own in turn (the warning
// comes once the first pool is taken, with no lock held). In a child whose
// address space is capped just above what it holds.
TEST(ThreadPool, TheWarningOfAPoolTakenAfterAForkMayComputeOnAnotherSuchPool) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers cannot run under a capped address space";
#endif
    quiet_cores              quiet;
    static Chain             chain;
    static std::vector<float> ref;
    ref = chain.reference();
    static tevo_threadpool * pools[2];
    static std::vector<uint8_t> work;
    for (tevo_threadpool *& pool : pools) {
        tevo_threadpool_params params = tevo_threadpool_params_default(32);
        pool                          = tevo_threadpool_new(&params);
        ASSERT_NE(pool, nullptr);
    }
    work.resize(tevo_graph_plan(chain.gf, 32, pools[0]).work_size);
    static const auto compute_on = [](tevo_threadpool * pool) {
        chain.clear();
        tevo_cplan run = tevo_graph_plan(chain.gf, 32, pool);
        run.work_data  = work.data();
        return tevo_graph_compute(chain.gf, &run) == TEVO_STATUS_SUCCESS &&
               memcmp(chain.out->data, ref.data(), ref.size() * sizeof(float)) == 0;
    };
    for (tevo_threadpool * pool : pools) {
        ASSERT_TRUE(compute_on(pool));
    }
    const pid_t pid = fork();
    if (pid == 0) {
        static int other_pool = -1; // the other pool's run in the callback: 1 right, 0 wrong
        tevo_log_set([](enum tevo_log_level, const char * text, void *) {
            if (strstr(text, "cannot start thread") != nullptr && other_pool < 0) {
                other_pool = compute_on(pools[1]) ? 1 : 0;
            }
        }, nullptr);
        // threads that hold the stacks the parent's workers left, which the
        // system would give the pools' new workers
        std::atomic<bool> held{ true };
        for (int i = 0; i < 80; ++i) {
            std::thread([&held] {
                while (held) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }).detach();
        }
        const long   held_kb = held_address_space_kb();
        const rlimit cap     = { (rlim_t) (held_kb + 16384) * 1024, (rlim_t) (held_kb + 16384) * 1024 };
        if (held_kb < 0 || setrlimit(RLIMIT_AS, &cap) != 0) {
            _exit(10);
        }
        const bool first_pool = compute_on(pools[0]);
        _exit(!first_pool ? 11 : other_pool != 1 ? 12 : 0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(forked_child::status_within(pid, 60), 0); // HUNG when the warning came under the taking's lock
    for (tevo_threadpool * pool : pools) {
        tevo_threadpool_free(pool);
    }
}

// A run on one thread without a pool of the caller's takes no memory of
// its own: runs go on in a child whose address space is capped at what it
// holds. (The sanitizers reserve more than such a cap allows.)
TEST(ThreadPool, ARunOnOneThreadWithoutAPoolTakesNoMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers cannot run under a capped address space";
#endif
    Chain                    chain;
    const std::vector<float> ref  = chain.reference();
    tevo_cplan               plan = tevo_graph_plan(chain.gf, 1, nullptr);
    std::vector<uint8_t>     work(plan.work_size + 1);
    plan.work_data                = work.data();
    const pid_t pid               = fork();
    if (pid == 0) {
        const long   held_kb = held_address_space_kb();
        const rlimit cap     = { (rlim_t) held_kb * 1024, (rlim_t) held_kb * 1024 };
        if (held_kb < 0 || setrlimit(RLIMIT_AS, &cap) != 0) {
            _exit(10);
        }
        for (int i = 0; i < 200; ++i) {
            chain.clear();
            if (tevo_graph_compute(chain.gf, &plan) != TEVO_STATUS_SUCCESS ||
                memcmp(chain.out->data, ref.data(), ref.size() * sizeof(float)) != 0) {
                _exit(11);
            }
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(forked_child::status_within(pid, 120), 0);
}

// A pool used in a process other than the one that made it computes there
// with workers of that process, the same bits: in children forked after the
// parent computed on it, with its workers polling, asleep or paused, or
// with runs that go through the thread choice. A child computes, pauses and
// resumes it, forks a child that computes on it too, computes again after
// that one ended, and frees it; a child that frees it unused only lets it
// go. The parent's pool goes on as before.
TEST(ThreadPool, APoolMadeBeforeAForkComputesInTheChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer cannot follow threads made in the child of a process with threads";
#endif
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    const auto same = [&] {
        return chain.compute(4, pool) == TEVO_STATUS_SUCCESS &&
               memcmp(chain.out->data, ref.data(), ref.size() * sizeof(float)) == 0;
    };
    ASSERT_TRUE(same());

    enum when_forked { POLLING, ASLEEP, PAUSED, SHARED_CORES, FREED_UNUSED };
    const std::pair<when_forked, const char *> cases[] = {
        { POLLING, "workers polling" },
        { ASLEEP, "workers asleep" },
        { PAUSED, "pool paused" },
        { SHARED_CORES, "runs through the thread choice" },
        { FREED_UNUSED, "freed unused in the child" },
    };
    for (const auto & [when, name] : cases) {
        SCOPED_TRACE(name);
        tevo_threadpool_hold_cores_shared(when == SHARED_CORES ? 1 : -1);
        ASSERT_TRUE(same());
        if (when == ASLEEP) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else if (when == PAUSED) {
            tevo_threadpool_pause(pool);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            if (when == FREED_UNUSED) {
                tevo_threadpool_free(pool);
                _exit(0);
            }
            if (!same()) {
                _exit(1);
            }
            tevo_threadpool_pause(pool);
            tevo_threadpool_resume(pool);
            if (!same()) {
                _exit(2);
            }
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                _exit(same() ? 0 : 1);
            }
            if (grandchild < 0 || forked_child::status_within(grandchild, 60) != 0) {
                _exit(3);
            }
            const bool after = same();
            tevo_threadpool_free(pool);
            _exit(after ? 0 : 4);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(forked_child::status_within(pid, 60), 0);
        EXPECT_TRUE(same());
    }
    tevo_threadpool_hold_cores_shared(-1);
    tevo_threadpool_free(pool);
}

TEST(ThreadPool, MoreThreadsThanThePoolOwnsRunOnThePool) {
    quiet_cores quiet;
    static std::vector<std::string> lines;
    lines.clear();
    tevo_log_set([](enum tevo_log_level level, const char * text, void *) {
        if (level == TEVO_LOG_LEVEL_WARN) lines.push_back(text);
    }, nullptr);

    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    ASSERT_EQ(chain.compute(8, pool), TEVO_STATUS_SUCCESS);
    expect_same_bits(chain.result(), ref);
    EXPECT_EQ(pool->run_word.load() & 0xFFFFu, 4u);
    tevo_threadpool_free(pool);
    tevo_log_set(nullptr, nullptr);

    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "cplan requested more threads (8) than available (4)\n");
}

TEST(ThreadPool, PauseAndResume) {
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    tevo_threadpool *      pool   = tevo_threadpool_new(&params);
    EXPECT_FALSE(pool->pause.load());

    tevo_threadpool_pause(pool);
    EXPECT_TRUE(pool->pause.load());
    tevo_threadpool_pause(pool); // pausing a paused pool changes nothing
    EXPECT_TRUE(pool->pause.load());
    tevo_threadpool_resume(pool);
    EXPECT_FALSE(pool->pause.load());
    tevo_threadpool_resume(pool); // nor does resuming a running one
    EXPECT_FALSE(pool->pause.load());

    // a run on a paused pool resumes it
    tevo_threadpool_pause(pool);
    ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
    expect_same_bits(chain.result(), ref);
    EXPECT_FALSE(pool->pause.load());

    // paused and resumed between runs
    for (int r = 0; r < 5; ++r) {
        tevo_threadpool_pause(pool);
        tevo_threadpool_resume(pool);
        ASSERT_EQ(chain.compute(3, pool), TEVO_STATUS_SUCCESS);
        expect_same_bits(chain.result(), ref);
    }
    tevo_threadpool_free(pool);

    // a pool created paused, freed without ever running
    params.paused = true;
    pool          = tevo_threadpool_new(&params);
    EXPECT_TRUE(pool->pause.load());
    tevo_threadpool_free(pool);
    tevo_threadpool_free(nullptr);
}

// A pause that comes while a graph is computed takes effect after that run:
// the run finishes on all its threads without a resume. One thread computes
// back to back; another pauses at random moments and waits, still paused,
// for the compute under way (or the next, which resumes the pool) to return.
TEST(ThreadPool, APauseLetsTheRunUnderWayFinish) {
    Chain                    chain;
    const std::vector<float> ref = chain.reference();
    const int                cores = (int) std::thread::hardware_concurrency();
#if defined(__SANITIZE_THREAD__)
    const int trials = 20; // each run crawls under ThreadSanitizer
#else
    const int trials = 200;
#endif

    for (int n : { 2, 3, 4, 8 }) {
        if (n > cores) {
            continue;
        }
        SCOPED_TRACE(testing::Message() << n << " threads");
        tevo_threadpool_params params = tevo_threadpool_params_default(n);
        tevo_threadpool *      pool   = tevo_threadpool_new(&params);

        std::atomic<int>  returned{ 0 };
        std::atomic<bool> done{ false };
        std::atomic<int>  wrong{ 0 };
        std::thread       computer([&] {
            while (!done.load()) {
                wrong += chain.compute(n, pool) != TEVO_STATUS_SUCCESS || chain.result() != ref;
                returned++;
            }
        });

        std::mt19937 rng(n);
        for (int t = 0; t < trials; ++t) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
            tevo_threadpool_pause(pool);
            const int before = returned.load();
            while (returned.load() == before) {
                std::this_thread::yield();
            }
            tevo_threadpool_resume(pool);
        }
        done = true;
        computer.join();
        EXPECT_EQ(wrong.load(), 0);
        tevo_threadpool_free(pool);
    }
}

TEST(ThreadPool, WorkersThatSleepAtOnceStillWakeForEveryRun) {
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    params.poll_rounds            = 0;
    tevo_threadpool * pool        = tevo_threadpool_new(&params);
    for (int r = 0; r < 20; ++r) {
        ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
        expect_same_bits(chain.result(), ref);
        if (r % 5 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // let them fall asleep
        }
    }
    tevo_threadpool_free(pool);
}

// A run wakes only the sleeping workers it takes (none for the caller's
// thread alone): on shared cores each other would take a processor for
// nothing.
TEST(ThreadPool, ARunWakesOnlyTheWorkersItTakes) {
    quiet_cores              quiet;
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    params.poll_rounds            = 0;
    tevo_threadpool * pool        = tevo_threadpool_new(&params);
    const auto        seen        = [&] {
        pthread_mutex_lock(&pool->mutex);
        std::vector<uint32_t> words;
        for (int j = 1; j < 4; ++j) {
            words.push_back(pool->states[j].last_run_word);
        }
        pthread_mutex_unlock(&pool->mutex);
        return words;
    };
    // threads per run, and which workers (1 to 3) see its run word
    const struct {
        int  n;
        bool woken[3];
    } cases[] = { { 1, { false, false, false } }, { 2, { true, false, false } }, { 3, { true, true, false } } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n);
        ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let them fall asleep
        const std::vector<uint32_t> before = seen();
        for (int r = 0; r < 10; ++r) {
            ASSERT_EQ(chain.compute(c.n, pool), TEVO_STATUS_SUCCESS);
            expect_same_bits(chain.result(), ref);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::vector<uint32_t> after = seen();
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(after[j] != before[j], c.woken[j]) << "worker " << j + 1;
        }
    }
    // and they still wake for the next run that needs them
    ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
    expect_same_bits(chain.result(), ref);
    tevo_threadpool_free(pool);
}

TEST(ThreadPool, APoolPerRunForEveryThreadCount) {
    Chain                    chain;
    const std::vector<float> ref = chain.reference();
    for (int n = 2; n <= 8; ++n) {
        ASSERT_EQ(chain.compute(n, nullptr), TEVO_STATUS_SUCCESS);
        expect_same_bits(chain.result(), ref);
    }
}

// The sequence number in the run word's high half wraps after 65535 runs
// instead of overflowing a signed value.
TEST(ThreadPool, RunWordSequenceWrapsAround) {
    quiet_cores quiet;
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    params.paused                 = true; // workers wait without reading the run word
    tevo_threadpool * pool        = tevo_threadpool_new(&params);
    pool->run_word.store(0xFFFF0004u);

    ASSERT_EQ(chain.compute(4, pool), TEVO_STATUS_SUCCESS);
    expect_same_bits(chain.result(), ref);
    EXPECT_EQ(pool->run_word.load(), 0x00000004u);

    ASSERT_EQ(chain.compute(3, pool), TEVO_STATUS_SUCCESS);
    expect_same_bits(chain.result(), ref);
    EXPECT_EQ(pool->run_word.load(), 0x00010003u);
    tevo_threadpool_free(pool);
}

TEST(ThreadPool, PlacementMasksAreRecorded) {
    tevo_threadpool_params params = tevo_threadpool_params_default(4);
    params.cpumask[2]             = true;
    params.cpumask[5]             = true;

    auto only = [](const bool * mask) {
        std::vector<int> set;
        for (int i = 0; i < TEVO_MAX_N_THREADS; ++i) {
            if (mask[i]) set.push_back(i);
        }
        return set;
    };

    // strict: threads 1, 2, 3, then 0 take the next allowed processor in turn
    params.strict_placement = true;
    tevo_threadpool * pool  = tevo_threadpool_new(&params);
    EXPECT_EQ(only(pool->states[1].cpumask), std::vector<int>{ 2 });
    EXPECT_EQ(only(pool->states[2].cpumask), std::vector<int>{ 5 });
    EXPECT_EQ(only(pool->states[3].cpumask), std::vector<int>{ 2 });
    EXPECT_EQ(only(pool->states[0].cpumask), std::vector<int>{ 5 });
    tevo_threadpool_free(pool);

    // otherwise every thread gets the whole mask
    params.strict_placement = false;
    pool                    = tevo_threadpool_new(&params);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(only(pool->states[j].cpumask), (std::vector<int>{ 2, 5 }));
    }
    tevo_threadpool_free(pool);

    // strict with an empty mask leaves every mask empty
    tevo_threadpool_params none = tevo_threadpool_params_default(3);
    none.strict_placement       = true;
    pool                        = tevo_threadpool_new(&none);
    for (int j = 0; j < 3; ++j) {
        EXPECT_TRUE(only(pool->states[j].cpumask).empty());
    }
    tevo_threadpool_free(pool);
}

// Any integer may be stored as the priority; one outside the list runs the
// threads as low. Stored through its bytes: loading it as the enumeration is
// what must not happen, here as in the pool.
TEST(ThreadPool, PriorityOutsideTheListRunsAsLow) {
    Chain                    chain;
    const std::vector<float> ref = chain.reference();

    for (int32_t prio : { 7, -2, 1 << 20 }) {
        SCOPED_TRACE(prio);
        tevo_threadpool_params params = tevo_threadpool_params_default(3);
        memcpy(&params.priority, &prio, sizeof(prio));
        tevo_threadpool * pool = tevo_threadpool_new(&params);
        EXPECT_EQ(pool->priority, TEVO_SCHED_PRIO_LOW);
        ASSERT_EQ(chain.compute(3, pool), TEVO_STATUS_SUCCESS);
        expect_same_bits(chain.result(), ref);
        int         policy = -1;
        sched_param sp;
        ASSERT_EQ(pthread_getschedparam(pool->states[1].thread, &policy, &sp), 0);
        EXPECT_EQ(policy, SCHED_OTHER);
        EXPECT_EQ(sp.sched_priority, 0);
        tevo_threadpool_free(pool);
    }
}

// gives up root when it can; true when real-time scheduling is then refused
bool drop_privileges_for_real_time() {
    if (geteuid() == 0 && setuid(65534) != 0) {
        return false;
    }
    struct sched_param p;
    memset(&p, 0, sizeof(p));
    p.sched_priority = 80;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == EPERM;
}

TEST(ThreadPoolDeath, RefusedPriorityOnlyWarns) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // can this machine refuse us at all?
    const pid_t probe = fork();
    if (probe == 0) {
        _exit(drop_privileges_for_real_time() ? 0 : 1);
    }
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        GTEST_SKIP() << "real-time scheduling cannot be refused here";
    }

    // Raising a thread to real-time scheduling needs privileges; an
    // unprivileged process is refused, warns and carries on.
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && setuid(65534) != 0) {
                _exit(3);
            }
            Chain                  chain;
            tevo_threadpool_params params = tevo_threadpool_params_default(2);
            params.priority               = TEVO_SCHED_PRIO_HIGH;
            tevo_threadpool * pool        = tevo_threadpool_new(&params);
            const bool        ok          = chain.compute(2, pool) == TEVO_STATUS_SUCCESS;
            tevo_threadpool_free(pool);
            _exit(ok ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "warn: failed to set thread priority 2 : Operation not permitted \\(1\\)");
}

TEST(ThreadPoolDeath, PoolWithoutThreadsIsRefused) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    setenv("TEVO_NO_BACKTRACE", "1", 1);
    tevo_threadpool_params params = tevo_threadpool_params_default(0);
    EXPECT_DEATH(tevo_threadpool_new(&params),
                 "TEVO_ASSERT\\(params->n_threads > 0 && params->n_threads <= TEVO_MAX_N_THREADS\\) failed");
}

} // namespace
