#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

// Whether a run's threads share the processors with other work. On shared
// processors a run waits at every barrier for whichever of its threads the
// system has set aside, so the pool runs a graph on the thread count its
// own runs measure fastest (thread-choice.cpp), and idle workers do not
// poll. The evidence is the system's own count of tasks that are running or
// waiting for a processor, less this process's compute threads that may
// run: what is left is other work. (How long a run's threads waited at a
// barrier tells nothing: on an idle machine the system's own short tasks
// switch one out now and then.)
//
// The count is read when a run starts and when a pool is made, at most
// every TEVO_CORES_PERIOD_NS, and averaged with a time constant of
// TEVO_CORES_TAU_NS: a short task seen in one reading weighs little, and
// other work that has ended is gone from the average within a second. A
// run of n threads on a machine of n_cpus processors shares them when n
// plus the other work passes n_cpus by more than half a task.

#include "cpu/impl.h"
#include "platform/platform.h"

#include <math.h>

static const int64_t TEVO_CORES_PERIOD_NS = 25000000;
static const int64_t TEVO_CORES_TAU_NS    = 150000000;

// compute threads of this process that may run: threads computing a graph
// and the workers of every pool, less those asleep on their pool's
// condition (one asleep at a barrier stays counted: the readings come
// between runs, when such a thread may be woken and not yet run)
alignas(64) static std::atomic<int32_t> tevo_cores_own{ 0 };
// the time of the last reading, and the other work averaged, in 1/1024 task
static std::atomic<int64_t> tevo_cores_read_ns{ 0 };
static std::atomic<int32_t> tevo_cores_others{ 0 };
// 0 or 1: held quiet or shared by hand; -1: judged
static std::atomic<int32_t> tevo_cores_held{ -1 };

// whether this thread is counted in tevo_cores_own already (a pool's
// worker, or a thread computing a graph)
static thread_local bool tevo_cores_counted = false;

void tevo_cores_own_add(int delta) {
    tevo_cores_own.fetch_add(delta, std::memory_order_relaxed);
}

bool tevo_cores_count_thread(void) {
    if (tevo_cores_counted) {
        return false;
    }
    tevo_cores_counted = true;
    tevo_cores_own_add(1);
    return true;
}

void tevo_cores_worker_started(void) {
    tevo_cores_counted = true;
}

void tevo_cores_uncount_thread(void) {
    tevo_cores_counted = false;
    tevo_cores_own_add(-1);
}

int tevo_cores_own_awake(void) {
    return tevo_cores_own.load(std::memory_order_relaxed);
}

// folds the other work of one reading at now_ns into the average; last_ns:
// the reading before
static void tevo_cores_average(int64_t now_ns, int64_t last_ns, double others) {
    // the first reading, or one after a long pause, stands alone: the kinds
    // of graph a process runs first start on the threads it says are free
    // (counted as quiet before it, they started beside busy work on half
    // the threads or more, and a transcription took twice as long)
    const double dt = last_ns == 0 || now_ns < last_ns ? 1e30 : (double) (now_ns - last_ns);
    const double weight = 1.0 - exp(-dt / (double) TEVO_CORES_TAU_NS);
    const double before = tevo_cores_others.load(std::memory_order_relaxed) / 1024.0;
    const double after  = before + (TEVO_MAX(others, 0.0) - before) * weight;
    tevo_cores_others.store((int32_t) lround(TEVO_MIN(after, 1e6) * 1024.0), std::memory_order_relaxed);
}

void tevo_cores_note(int64_t now_ns, double others) {
    tevo_cores_average(now_ns, tevo_cores_read_ns.exchange(now_ns, std::memory_order_relaxed), others);
}

void tevo_cores_sample(int64_t now_ns) {
    int64_t last = tevo_cores_read_ns.load(std::memory_order_relaxed);
    if (tevo_cores_held.load(std::memory_order_relaxed) >= 0) {
        return; // the average too stays as the tests that hold it set it
    }
    if (last != 0 && now_ns - last < TEVO_CORES_PERIOD_NS && now_ns >= last) {
        return;
    }
    // one thread reads at a time; the others go on with the average
    if (!tevo_cores_read_ns.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) {
        return;
    }
    const int running = tevo_platform_running_tasks();
    if (running >= 0) {
        tevo_cores_average(now_ns, last, (double) (running - tevo_cores_own_awake()));
    }
}

double tevo_cores_other_work(void) {
    return tevo_cores_others.load(std::memory_order_relaxed) / 1024.0;
}

bool tevo_cores_shared(int n, int n_cpus) {
    const int32_t held = tevo_cores_held.load(std::memory_order_relaxed);
    if (held >= 0) {
        return held != 0;
    }
    return (double) n + tevo_cores_other_work() > (double) n_cpus + 0.5;
}

void tevo_threadpool_hold_cores_shared(int shared) {
    tevo_cores_held.store(shared < 0 ? -1 : shared != 0 ? 1 : 0, std::memory_order_relaxed);
}
