#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

// Whether a run's threads share the processors with other work. On shared
// processors a run waits at every barrier for whichever of its threads the
// system has set aside, so the pool runs a graph on the thread count its
// own runs measure fastest (thread-choice.cpp), and idle workers do not
// poll. The evidence is the time the processors this process may run on
// were busy, less this process's own time: what is left is other work, in
// processors' worth. Work confined to other processors takes none of ours,
// and nothing of this process needs counting by hand (a forked child's
// time is its own from the start). (How long a run's threads waited at a
// barrier tells nothing: on an idle machine the system's own short tasks
// switch one out now and then.)
//
// A reading is taken when a run starts, at most every TEVO_CORES_PERIOD_NS,
// over the time since the one before, and averaged with a time constant of
// TEVO_CORES_TAU_NS: a short task weighs little, and other work that has
// ended is gone from the average within a second. The system counts busy
// time in ticks of about 10 ms, which the average smooths; the first
// reading stands alone (the kinds of graph a process runs first start on
// the threads it says are free), so it spans TEVO_CORES_FIRST_NS. So does
// one after a pause of over TEVO_CORES_STALE_NS, which would mix in work
// long gone: the reading starts again. A run of n threads on a machine of
// n_cpus processors shares them when n plus the other work passes n_cpus
// by more than three quarters of a processor: one busy process beside a run
// on every processor gets 8/9 of one on 8, while the system's own short
// tasks on an idle machine add up to a tenth to two fifths.
//
// Each thread that starts runs also reads how long it waited for a
// processor while it could run (the system counts that for each thread):
// more runnable tasks than processors show there, which the busy time,
// never more than the processors, cannot show.

#include "cpu/impl.h"
#include "platform/platform.h"

#include <math.h>
#include <unistd.h>

static const int64_t TEVO_CORES_PERIOD_NS = 25000000;
static const int64_t TEVO_CORES_FIRST_NS  = 100000000;
static const int64_t TEVO_CORES_STALE_NS  = 1000000000;
static const int64_t TEVO_CORES_TAU_NS    = 150000000;

// The reading under way begins here: the time, what the processors and
// this process had been busy for by then, and which processors they were.
// Owned by the thread that holds tevo_cores_reader.
struct tevo_cores_window {
    int64_t  at_ns;
    int64_t  busy_ns;
    int64_t  own_ns;
    uint64_t mask_id;
    pid_t    pid;
};

static struct tevo_cores_window tevo_cores_start = {};
// pid of the process whose thread reads now, 0 none: one thread reads at a
// time, the others go on with the average; a forked child takes it over
// from its parent's reader, who will never give it back there
static std::atomic<pid_t>       tevo_cores_reader{ 0 };
// no reading before this time
static std::atomic<int64_t>     tevo_cores_due_ns{ 0 };
// the time of the last reading folded in (0 none), and the other work
// averaged, in 1/1024 processor
static std::atomic<int64_t>     tevo_cores_read_ns{ 0 };
static std::atomic<int32_t>     tevo_cores_others{ 0 };
// 0 or 1: held quiet or shared by hand; -1: judged
static std::atomic<int32_t>     tevo_cores_held{ -1 };

void tevo_cores_note(int64_t now_ns, double others) {
    const int64_t last = tevo_cores_read_ns.exchange(now_ns, std::memory_order_relaxed);
    // the first reading stands alone; one stamped before the last weighs nothing
    const double  dt     = (double) TEVO_MAX(now_ns - last, (int64_t) 0);
    const double  weight = last == 0 ? 1.0 : 1.0 - exp(-dt / (double) TEVO_CORES_TAU_NS);
    const double  before = tevo_cores_others.load(std::memory_order_relaxed) / 1024.0;
    const double  after  = before + (TEVO_MAX(others, 0.0) - before) * weight;
    tevo_cores_others.store((int32_t) lround(TEVO_MIN(after, 1e6) * 1024.0), std::memory_order_relaxed);
}

// under the reader's hold
static void tevo_cores_read(void) {
    uint64_t      mask_id = 0;
    const int64_t busy    = tevo_platform_busy_ns(&mask_id);
    const int64_t own     = tevo_platform_process_cpu_ns();
    const int64_t now     = tevo_platform_monotonic_ns();
    const pid_t   pid     = getpid();
    if (busy < 0 || own < 0) {
        tevo_cores_due_ns.store(now + TEVO_CORES_PERIOD_NS, std::memory_order_relaxed);
        return; // tried again later
    }
    struct tevo_cores_window & w = tevo_cores_start;
    const int64_t span = now - w.at_ns;
    // the first reading, a forked child's (its time restarted), one over
    // other processors than the last, or one after a long pause: it starts
    // here, and stands alone once it spans enough ticks
    if (w.at_ns == 0 || w.pid != pid || w.mask_id != mask_id || span > TEVO_CORES_STALE_NS || busy < w.busy_ns ||
        own < w.own_ns) {
        w = { now, busy, own, mask_id, pid };
        tevo_cores_due_ns.store(now + TEVO_CORES_FIRST_NS, std::memory_order_relaxed);
        tevo_cores_read_ns.store(0, std::memory_order_relaxed);
        return;
    }
    const double others = ((double) (busy - w.busy_ns) - (double) (own - w.own_ns)) / (double) TEVO_MAX(span, (int64_t) 1);
    tevo_cores_note(now, others);
    w = { now, busy, own, mask_id, pid };
    tevo_cores_due_ns.store(now + TEVO_CORES_PERIOD_NS, std::memory_order_relaxed);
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
    if (r.at_ns != 0 && now_ns - r.at_ns <= TEVO_CORES_STALE_NS && ran >= 0 && waited >= 0 && ran + waited > 0) {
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

void tevo_cores_sample(int64_t now_ns) {
    if (tevo_cores_held.load(std::memory_order_relaxed) >= 0) {
        return; // the average too stays as the tests that hold it set it
    }
    tevo_cores_sample_self(now_ns);
    if (now_ns < tevo_cores_due_ns.load(std::memory_order_relaxed)) {
        return;
    }
    const pid_t pid    = getpid();
    pid_t       reader = tevo_cores_reader.load(std::memory_order_relaxed);
    if (reader == pid || !tevo_cores_reader.compare_exchange_strong(reader, pid, std::memory_order_acquire)) {
        return;
    }
    tevo_cores_read();
    tevo_cores_reader.store(0, std::memory_order_release);
}

double tevo_cores_other_work(void) {
    return tevo_cores_others.load(std::memory_order_relaxed) / 1024.0;
}

bool tevo_cores_shared(int n, int n_cpus) {
    const int32_t held = tevo_cores_held.load(std::memory_order_relaxed);
    if (held >= 0) {
        return held != 0;
    }
    return (double) n + tevo_cores_other_work() > (double) n_cpus + 0.75;
}

void tevo_threadpool_hold_cores_shared(int shared) {
    tevo_cores_held.store(shared < 0 ? -1 : shared != 0 ? 1 : 0, std::memory_order_relaxed);
}
