#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

// Whether a run's threads share the processors with other work. On shared
// processors a run waits at every barrier for whichever of its threads the
// system has set aside, so the pool runs a graph on the thread count its
// own runs measure fastest (thread-choice.cpp), and idle workers do not
// poll. The evidence is the time the processors the pool's threads may run
// on were busy, less the time of the pool's own threads: what is left is
// other work, in processors' worth, whether other processes do it or other
// threads of this one. The pool's own threads are its workers, read live,
// and the threads that start its runs, whose time between runs counts as
// the pool's too (a run's caller never computes beside its own runs). Work
// confined to other processors takes none of ours, and a forked child's
// threads are its own. (How long a run's threads waited at a barrier tells
// nothing: on an idle machine the system's own short tasks switch one out
// now and then.)
//
// A reading is taken when a run starts, at most every TEVO_CORES_PERIOD_NS,
// over the time since the one before, however long, and averaged with a
// time constant of TEVO_CORES_TAU_NS: a short task weighs little, other
// work that has ended is gone from the average within a second, and the
// first run after a pause judges by what the processors did during the
// pause. The system counts busy time in ticks of about 10 ms, which the
// average smooths; the first reading stands alone (the kinds of graph a
// pool runs first start on the threads it says are free), so it spans
// TEVO_CORES_FIRST_NS. A run of n threads on a pool whose threads may run
// on n_cpus processors shares them when n plus the other work passes
// n_cpus by more than three quarters of a processor: one busy process
// beside a run on every processor gets 8/9 of one on 8, while the system's
// own short tasks on an idle machine add up to a tenth to two fifths.
//
// Each thread that starts runs also reads how long it waited for a
// processor while it could run (the system counts that for each thread):
// more runnable tasks than processors show there, which the busy time,
// never more than the processors, cannot show.
//
// Nothing here allocates or takes a lock: a child forked while another
// thread of its parent held one reads all the same.

#include "cpu/impl.h"
#include "platform/platform.h"

#include <math.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

static const int64_t TEVO_CORES_PERIOD_NS = 25000000;
static const int64_t TEVO_CORES_FIRST_NS  = 100000000;
static const int64_t TEVO_CORES_TAU_NS    = 150000000;

// 0 or 1: held quiet or shared by hand; -1: judged
static std::atomic<int32_t> tevo_cores_held{ -1 };

static int tevo_cores_count_own_cpus(void) {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        return CPU_COUNT(&mask);
    }
    return (int) TEVO_MAX(sysconf(_SC_NPROCESSORS_ONLN), 1L);
}

void tevo_cores_init(struct tevo_cores * c) {
    c->start = {};
    c->reader.store(0);
    c->due_ns.store(0);
    c->read_ns.store(0);
    c->others.store(0);
    c->n_cpus.store(tevo_cores_count_own_cpus());
    c->credited_ns.store(0);
}

// zero until the first use counts the processors
static struct tevo_cores tevo_cores_runs;

struct tevo_cores * tevo_cores_of_runs(void) {
    if (tevo_cores_runs.n_cpus.load(std::memory_order_relaxed) == 0) {
        tevo_cores_runs.n_cpus.store(tevo_cores_count_own_cpus(), std::memory_order_relaxed);
    }
    return &tevo_cores_runs;
}

void tevo_cores_note(struct tevo_cores * c, int64_t now_ns, double others) {
    const int64_t last = c->read_ns.exchange(now_ns, std::memory_order_relaxed);
    // the first reading stands alone; one stamped before the last weighs nothing
    const double  dt     = (double) TEVO_MAX(now_ns - last, (int64_t) 0);
    const double  weight = last == 0 ? 1.0 : 1.0 - exp(-dt / (double) TEVO_CORES_TAU_NS);
    const double  before = c->others.load(std::memory_order_relaxed) / 1024.0;
    const double  after  = before + (TEVO_MAX(others, 0.0) - before) * weight;
    c->others.store((int32_t) lround(TEVO_MIN(after, 1e6) * 1024.0), std::memory_order_relaxed);
}

void tevo_cores_credit(struct tevo_cores * c, int64_t ns) {
    if (ns > 0) {
        c->credited_ns.fetch_add(ns, std::memory_order_relaxed);
    }
}

// The calling thread's time since it last started a run judged by the same
// reading, in this process, is the pool's own.
struct tevo_cores_caller {
    const struct tevo_cores * of;
    pid_t                     pid;
    int64_t                   cpu_ns;
};
static thread_local struct tevo_cores_caller tevo_cores_me = {};

static void tevo_cores_credit_caller(struct tevo_cores * c, pid_t pid) {
    const int64_t cpu = tevo_platform_thread_cpu_ns();
    if (cpu < 0) {
        return;
    }
    struct tevo_cores_caller & me = tevo_cores_me;
    if (me.of == c && me.pid == pid && cpu >= me.cpu_ns) {
        tevo_cores_credit(c, cpu - me.cpu_ns);
    }
    me = { c, pid, cpu };
}

// under the reader's hold
static void tevo_cores_read(struct tevo_cores * c, const struct tevo_threadpool * tp, int64_t now) {
    const pid_t pid = getpid();
    tevo_cores_credit_caller(c, pid);

    // the processors the calling thread and the pool's workers may run on,
    // and the workers' time
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) != 0) {
        CPU_ZERO(&mask);
    }
    int64_t own = c->credited_ns.load(std::memory_order_relaxed);
    for (int j = 1; tp != NULL && j < tp->n_threads_max; j++) {
        const pid_t tid = tp->states[j].tid.load(std::memory_order_acquire);
        if (tid <= 0) {
            continue;
        }
        cpu_set_t theirs;
        if (sched_getaffinity(tid, sizeof(theirs), &theirs) == 0) {
            CPU_OR(&mask, &mask, &theirs);
        }
        clockid_t       clock;
        struct timespec ts;
        if (pthread_getcpuclockid(tp->states[j].thread, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
            own += (int64_t) ts.tv_sec * 1000000000 + (int64_t) ts.tv_nsec;
        }
    }
    bool     allowed[CPU_SETSIZE];
    uint64_t mask_id = 0xcbf29ce484222325ull;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
        allowed[cpu] = CPU_ISSET(cpu, &mask);
        if (allowed[cpu]) {
            mask_id = (mask_id ^ (uint64_t) cpu) * 0x100000001b3ull;
        }
    }
    const int n_cpus = CPU_COUNT(&mask);
    if (n_cpus > 0) {
        c->n_cpus.store(n_cpus, std::memory_order_relaxed);
    }

    const int64_t busy = tevo_platform_busy_ns(allowed, CPU_SETSIZE);
    if (busy < 0 || n_cpus == 0) {
        c->due_ns.store(now + TEVO_CORES_PERIOD_NS, std::memory_order_relaxed);
        return; // tried again later
    }
    struct tevo_cores_window & w = c->start;
    // the first reading, a forked child's (its threads are others), or one
    // over other processors or other threads than the last: it starts here,
    // and stands alone once it spans enough ticks
    if (w.at_ns == 0 || w.pid != pid || w.mask_id != mask_id || busy < w.busy_ns || own < w.own_ns) {
        w = { now, busy, own, mask_id, pid };
        c->due_ns.store(now + TEVO_CORES_FIRST_NS, std::memory_order_relaxed);
        c->read_ns.store(0, std::memory_order_relaxed);
        return;
    }
    const double span   = (double) TEVO_MAX(now - w.at_ns, (int64_t) 1);
    const double others = ((double) (busy - w.busy_ns) - (double) (own - w.own_ns)) / span;
    tevo_cores_note(c, now, others);
    w = { now, busy, own, mask_id, pid };
    c->due_ns.store(now + TEVO_CORES_PERIOD_NS, std::memory_order_relaxed);
}

// How long the calling thread waits for a processor while it could run,
// as a share of that time, averaged alike; read from the system's count
// for the thread at most every period.
struct tevo_cores_self_reading {
    int64_t at_ns, run_ns, wait_ns;
    double  waited;
};
static thread_local struct tevo_cores_self_reading tevo_cores_self = {};

void tevo_cores_note_self(int64_t now_ns, int64_t run_ns, int64_t wait_ns) {
    struct tevo_cores_self_reading & r = tevo_cores_self;
    const int64_t ran = run_ns - r.run_ns, waited = wait_ns - r.wait_ns;
    if (r.at_ns != 0 && now_ns > r.at_ns && ran >= 0 && waited >= 0 && ran + waited > 0) {
        const double weight = 1.0 - exp(-(double) (now_ns - r.at_ns) / (double) TEVO_CORES_TAU_NS);
        r.waited += ((double) waited / (double) (ran + waited) - r.waited) * weight;
    }
    r = { now_ns, run_ns, wait_ns, r.waited };
}

static void tevo_cores_sample_self(int64_t now_ns) {
    const struct tevo_cores_self_reading & r = tevo_cores_self;
    if (r.at_ns != 0 && now_ns - r.at_ns < TEVO_CORES_PERIOD_NS && now_ns >= r.at_ns) {
        return;
    }
    int64_t run = 0, wait = 0;
    if (tevo_platform_thread_sched_ns(&run, &wait)) {
        tevo_cores_note_self(now_ns, run, wait);
    }
}

double tevo_cores_self_waited(void) {
    return tevo_cores_self.waited;
}

void tevo_cores_sample(struct tevo_cores * c, const struct tevo_threadpool * tp, int64_t now_ns) {
    if (tevo_cores_held.load(std::memory_order_relaxed) >= 0) {
        return; // the average too stays as the tests that hold it set it
    }
    tevo_cores_sample_self(now_ns);
    if (now_ns < c->due_ns.load(std::memory_order_relaxed)) {
        return;
    }
    const pid_t pid    = getpid();
    pid_t       reader = c->reader.load(std::memory_order_relaxed);
    if (reader == pid || !c->reader.compare_exchange_strong(reader, pid, std::memory_order_acquire)) {
        return;
    }
    tevo_cores_read(c, tp, now_ns);
    c->reader.store(0, std::memory_order_release);
}

double tevo_cores_other_work(const struct tevo_cores * c) {
    return c->others.load(std::memory_order_relaxed) / 1024.0;
}

int tevo_cores_n_cpus(const struct tevo_cores * c) {
    return c->n_cpus.load(std::memory_order_relaxed);
}

bool tevo_cores_shared(const struct tevo_cores * c, int n) {
    const int32_t held = tevo_cores_held.load(std::memory_order_relaxed);
    if (held >= 0) {
        return held != 0;
    }
    return (double) n + tevo_cores_other_work(c) > (double) tevo_cores_n_cpus(c) + 0.75;
}

void tevo_threadpool_hold_cores_shared(int shared) {
    tevo_cores_held.store(shared < 0 ? -1 : shared != 0 ? 1 : 0, std::memory_order_relaxed);
}
