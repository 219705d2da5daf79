#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

// The worker pool of the CPU engine: threads that poll for a new run, then
// sleep on a condition variable; the barrier between nodes, where threads
// spin briefly, then sleep; the shared chunk counter through which kernels
// hand out work. Waiting threads sleep soon because the cores may be shared:
// a run waits at every barrier for its slowest thread, and a thread that has
// lost its processor comes back sooner when the others give theirs up. Only
// the caller of a run beside other busy work keeps its own.
// While the run shares its processors with other work (cores-shared.cpp),
// idle workers do not poll and each kind of graph runs on the thread count
// its own runs measured fastest (thread-choice.cpp).

#include "cpu/impl.h"
#include "platform/platform.h"
#include "platform/process-local.h"

#include <immintrin.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>
#include <new>

// Time an idle worker polls for the next run, per unit of poll_rounds, before
// it sleeps: back-to-back runs start without a wake-up (a worker that slept
// joins a run tens of microseconds late, every run), while a worker left
// idle gives its processor back within milliseconds (5 ms at the default
// level of 50).
static const int64_t TEVO_POLL_UNIT_NS = 100000;

// How long a thread waits at a barrier, spinning, before it sleeps. While
// the run has its processors, as long as a wake-up may take on a free
// virtual processor: with a shorter spin one late thread sends the others
// to sleep, each of them comes late to the next barrier in turn, and a
// graph of short nodes on a thread per processor took 20 times as long per
// node. Beside other work, short beside the time slice for which a run
// waits on a thread of its own that has lost its processor: a spinning
// thread would keep that processor from it (and from everyone else).
static const int64_t TEVO_BARRIER_SPIN_NS        = 250000;
static const int64_t TEVO_BARRIER_SPIN_SHARED_NS = 30000;
// The caller of a run beside other busy work: a thread that sleeps, even
// for microseconds, leaves its processor to that work and, woken, waits its
// turn beside it from then on. The caller computes on between runs and
// alone in runs on one thread, so it keeps its processor, spinning for a
// few time slices of the other work, as long as a thread of the run may
// wait for a processor of its own (beside 8 busy processes on 8 cores a
// transcription on 8 threads took twice as long as on 1 while its caller
// slept at barriers; spinning, as long). The workers sleep between runs
// anyway. It pays only while the caller mostly has its processor: with
// more runnable tasks than processors the system takes it at the end of
// the time slice anyway, and the spin has spent the thread's share (beside
// 16 busy processes on 8 cores runs on 2 and 4 threads took twice as long
// as with the workers' spin). The caller waited for a processor about a
// quarter of the time it could run beside 8, three fifths beside 16.
static const int64_t TEVO_BARRIER_SPIN_CALLER_NS = 10000000;
static const double  TEVO_CALLER_WAITED_MAX      = 0.4;

int64_t tevo_barrier_spin_ns(const struct tevo_threadpool * tp, int n, bool caller) {
    if (!tevo_cores_shared(tp->reading, n)) {
        return TEVO_BARRIER_SPIN_NS;
    }
    if (caller && tevo_cores_self_waited() < TEVO_CALLER_WAITED_MAX) {
        return TEVO_BARRIER_SPIN_CALLER_NS;
    }
    // Beside other busy work the spin pays only in runs on up to half the
    // processors: in runs on more, the run's threads also share processors
    // with each other, and a spinning thread can keep one from a thread it
    // waits for (an encoder layer on 8 threads of 8 cores beside 8 busy
    // processes took about 5 % longer with the spin, on 4 threads 5 % less
    // long).
    return 2 * n > tevo_cores_n_cpus(tp->reading) ? 0 : TEVO_BARRIER_SPIN_SHARED_NS;
}

// For spin loops bounded in time: true once limit_ns have passed since the
// loop's 32nd step. The clock is read only every 32 steps; *t_end starts at 0.
static bool tevo_spin_expired(uint32_t step, int64_t limit_ns, int64_t * t_end) {
    if ((step & 31) != 31) {
        return false;
    }
    const int64_t now = tevo_platform_monotonic_ns();
    if (*t_end == 0) {
        *t_end = now + limit_ns;
        return false;
    }
    return now >= *t_end;
}

// a priority outside the list means low
static int32_t tevo_sched_priority_known(int32_t prio) {
    return prio >= TEVO_SCHED_PRIO_LOW && prio <= TEVO_SCHED_PRIO_REALTIME ? prio : TEVO_SCHED_PRIO_LOW;
}

static void tevo_thread_apply_priority(int32_t prio) {
    struct sched_param p;
    memset(&p, 0, sizeof(p));
    int policy = SCHED_OTHER;
    switch (prio) {
        case TEVO_SCHED_PRIO_NORMAL:   return;
        case TEVO_SCHED_PRIO_MEDIUM:   policy = SCHED_FIFO; p.sched_priority = 40; break;
        case TEVO_SCHED_PRIO_HIGH:     policy = SCHED_FIFO; p.sched_priority = 80; break;
        case TEVO_SCHED_PRIO_REALTIME: policy = SCHED_FIFO; p.sched_priority = 90; break;
        default:                       break; // low
    }
    const int err = pthread_setschedparam(pthread_self(), policy, &p);
    if (err != 0) {
        fprintf(stderr, "warn: failed to set thread priority %d : %s (%d)\n", prio, strerror(err), err);
    }
}

// Each state gets either the whole mask, or (strict placement) the next
// allowed processor at or after the cursor. Recorded only: no affinity call
// is made.
static void tevo_thread_cpumask_next(const bool * global_mask, bool * local_mask, bool strict, int32_t * cursor) {
    if (!strict) {
        memcpy(local_mask, global_mask, TEVO_MAX_N_THREADS);
        return;
    }
    memset(local_mask, 0, TEVO_MAX_N_THREADS);
    for (int32_t i = 0; i < TEVO_MAX_N_THREADS; i++) {
        const int32_t idx = (*cursor + i) % TEVO_MAX_N_THREADS;
        if (global_mask[idx]) {
            local_mask[idx] = true;
            *cursor         = idx + 1;
            return;
        }
    }
}

int tevo_threadpool_run_threads(struct tevo_threadpool * tp) {
    return (int) (tp->run_word.load(std::memory_order_relaxed) & 0xFFFFu);
}

static void tevo_thread_cond_wait(struct tevo_compute_state * state) {
    struct tevo_threadpool * tp = state->threadpool;
    state->asleep               = true;
    pthread_cond_wait(&state->cond, &tp->mutex);
    state->asleep = false;
}

// wakes worker j when it sleeps; under the mutex
static void tevo_thread_wake(struct tevo_threadpool * tp, int j) {
    struct tevo_compute_state * state = &tp->states[j];
    if (state->asleep) {
        state->asleep = false;
        pthread_cond_signal(&state->cond);
    }
}

// wakes every worker that sleeps; under the mutex
static void tevo_threadpool_wake_all(struct tevo_threadpool * tp) {
    for (int j = 1; j < tp->n_threads_max; j++) {
        tevo_thread_wake(tp, j);
    }
}

// Whether this thread takes part in the run with word w (seen after its
// seats were written). A seat for a later run means that run w ended
// without this thread, so it was not in it.
static bool tevo_thread_seated(struct tevo_compute_state * state, uint32_t w) {
    const uint64_t seat = state->seat.load(std::memory_order_relaxed);
    if ((uint32_t) (seat >> 32) != w || (uint32_t) seat == 0) {
        return false;
    }
    state->run_ith = (int32_t) (uint32_t) seat - 1;
    return true;
}

// Notes a new run word; pending when this thread takes part in that run.
static bool tevo_thread_check_run(struct tevo_compute_state * state) {
    struct tevo_threadpool * tp = state->threadpool;
    const uint32_t           w  = tp->run_word.load(std::memory_order_acquire);
    if (w == state->last_run_word) {
        return false;
    }
    state->pending       = tevo_thread_seated(state, w);
    state->last_run_word = w;
    return true;
}

static void tevo_thread_poll(struct tevo_compute_state * state) {
    struct tevo_threadpool * tp = state->threadpool;
    if (tevo_thread_check_run(state)) {
        return;
    }
    // not while the latest run (which this worker took part in) had fewer
    // processors than it needed: a polling thread would take one from a
    // thread that computes
    const int     n_run    = (int) (state->last_run_word & 0xFFFFu);
    const int64_t limit_ns =
        tevo_cores_shared(tp->reading, n_run) ? 0 : (int64_t) tp->poll_rounds * TEVO_POLL_UNIT_NS;
    int64_t       t_end    = 0;
    for (uint32_t i = 0; limit_ns > 0 && !tevo_spin_expired(i, limit_ns, &t_end); i++) {
        if (tp->stop.load(std::memory_order_relaxed) || tp->pause.load(std::memory_order_relaxed)) {
            return;
        }
        _mm_pause();
        if (tevo_thread_check_run(state)) {
            return;
        }
    }
}

static void tevo_thread_sleep(struct tevo_compute_state * state) {
    struct tevo_threadpool * tp = state->threadpool;
    pthread_mutex_lock(&tp->mutex);
    for (;;) {
        tevo_thread_check_run(state);
        if (state->pending || tp->stop.load() || tp->pause.load()) {
            break;
        }
        state->cpu.store(sched_getcpu(), std::memory_order_relaxed);
        tevo_thread_cond_wait(state);
    }
    pthread_mutex_unlock(&tp->mutex);
}

static void * tevo_graph_compute_secondary_thread(void * data) {
    struct tevo_compute_state * state = (struct tevo_compute_state *) data;
    struct tevo_threadpool *    tp    = state->threadpool;

    tevo_thread_apply_priority(tp->priority);
    // the pool's readings of other work take this thread's time as the pool's own
    state->tid.store((int32_t) syscall(SYS_gettid), std::memory_order_release);

    for (;;) {
        // A run posted before the pause came is joined first: its other
        // threads wait for this one at the barrier, and a pause takes effect
        // between runs. (A run started later clears the pause.)
        if (tp->pause.load()) {
            pthread_mutex_lock(&tp->mutex);
            const uint32_t w = tp->paused_run_word;
            if (tp->pause.load() && !state->pending && w != state->last_run_word) {
                state->pending       = tevo_thread_seated(state, w);
                state->last_run_word = w;
            }
            if (tp->pause.load() && !state->pending) {
                tevo_thread_cond_wait(state);
            }
            pthread_mutex_unlock(&tp->mutex);
            if (!state->pending) {
                continue;
            }
        }
        if (tp->stop.load()) {
            break;
        }
        if (!state->pending) {
            tevo_thread_poll(state);
        }
        if (!state->pending) {
            tevo_thread_sleep(state);
        }
        if (state->pending) {
            // the run word was read with acquire (or under the mutex), so
            // this thread sees the graph and plan published before it
            state->pending = false;
            tevo_graph_compute_thread(state);
        }
    }
    // no longer read live: a pool made for one run ends its workers with it
    tevo_cores_credit(tp->reading, tevo_platform_thread_cpu_ns());
    return (void *) (intptr_t) TEVO_EXIT_SUCCESS;
}

// Taken while a pool made before a fork becomes this process's own;
// process-local, so a child finds it free.
static tevo_process_local<std::mutex> tevo_adopt_mutex;

// The pool as when made, before its workers start: nothing running, every
// count at rest, a new lock and new conditions. Pausing and what the pool
// was made with are kept.
static void tevo_threadpool_reset(struct tevo_threadpool * tp) {
    tp->run_word.store(0);
    tp->barrier_arrivals.store(0);
    tp->barrier_passes.store(0);
    tp->barrier_sleepers.store(0);
    tp->chunk_counter.store(0);
    tp->stop.store(false);
    tp->paused_run_word = 0;
    tp->abort_node.store(-1);
    tp->n_threads_max = tp->n_states;
    tp->exit_code     = TEVO_EXIT_SUCCESS;
    if (tp->reading == &tp->cores) {
        tevo_cores_init(&tp->cores);
    }
    for (int j = 0; j < tp->n_states; j++) {
        struct tevo_compute_state * state = &tp->states[j];
        state->last_run_word              = 0;
        state->pending                    = false;
        state->asleep                     = false;
        state->run_ith                    = j;
        state->seat.store(0);
        state->cpu.store(-1);
        state->tid.store(0);
    }
    pthread_mutex_init(&tp->mutex, NULL);
    for (int j = 0; j < tp->n_states; j++) {
        pthread_cond_init(&tp->states[j].cond, NULL);
    }
}

// Threads that cannot be had (a limit on the user's processes, or on the
// memory for their stacks) leave the pool with those that could: its runs
// take fewer threads, and the process still computes. Returns the error of
// the first thread that could not be started, 0 when all were.
static int tevo_threadpool_start_workers(struct tevo_threadpool * tp) {
    for (int j = 1; j < tp->n_states; j++) {
        const int rc = pthread_create(&tp->states[j].thread, NULL, tevo_graph_compute_secondary_thread,
                                      &tp->states[j]);
        if (rc != 0) {
            tp->n_threads_max = j;
            return rc;
        }
    }
    return 0;
}

// Said once a process, and with no lock held: the log callback may use the
// library, this pool too.
static void tevo_threadpool_warn_workers(const struct tevo_threadpool * tp, int rc) {
    static std::atomic<bool> warned{ false };
    if (rc != 0 && !warned.exchange(true)) {
        TEVO_LOG_WARN("%s: cannot start thread %d of %d (%s): running on %d\n", "tevo_threadpool_new_impl",
                      tp->n_threads_max, tp->n_states, strerror(rc), tp->n_threads_max);
    }
}

// the pool set up afresh with workers of this process, which it is from
// here on; the error of a worker that could not be started, or 0
static int tevo_threadpool_start(struct tevo_threadpool * tp) {
    tevo_threadpool_reset(tp);
    const int rc = tevo_threadpool_start_workers(tp);
    tp->serial.store(tevo_process_serial(), std::memory_order_release);
    return rc;
}

void tevo_threadpool_init(struct tevo_threadpool * tp, struct tevo_compute_state * states,
                          struct tevo_threadpool_params * params, struct tevo_cgraph * cgraph,
                          struct tevo_cplan * cplan) {
    tp->cgraph          = cgraph;
    tp->cplan           = cplan;
    tp->pause.store(params->paused);
    tp->n_states        = params->n_threads;
    tp->n_threads_asked = params->n_threads;
    tp->priority        = tevo_sched_priority_known(tevo_threadpool_params_priority(params));
    tp->poll_rounds     = params->poll_rounds;
    // a pool made for one run (given its graph) judges by the reading that
    // all such pools share, which outlives it
    tp->reading         = cgraph != NULL ? tevo_cores_of_runs() : &tp->cores;

    tp->states = states;
    memset((void *) tp->states, 0, sizeof(struct tevo_compute_state) * (size_t) tp->n_states);
    int32_t cursor = 0;
    for (int j = 1; j <= tp->n_states; j++) {
        // workers first, the caller's state 0 last
        struct tevo_compute_state * state = &tp->states[j % tp->n_states];
        state->threadpool                 = tp;
        state->ith                        = j % tp->n_states;
        tevo_thread_cpumask_next(params->cpumask, state->cpumask, params->strict_placement, &cursor);
    }
    tevo_threadpool_warn_workers(tp, tevo_threadpool_start(tp));

    if (!params->paused) {
        tevo_thread_apply_priority(tp->priority);
    }
}

struct tevo_threadpool * tevo_threadpool_new_impl(struct tevo_threadpool_params * params, struct tevo_cgraph * cgraph,
                                                  struct tevo_cplan * cplan) {
    // the run word keeps the thread count in 16 bits; a pool needs state 0
    TEVO_ASSERT(params->n_threads > 0 && params->n_threads <= TEVO_MAX_N_THREADS);

    // memory that cannot be had gives no pool, not an abort: a process
    // short of it is not a broken one
    void *       mem         = tevo_aligned_malloc(sizeof(struct tevo_threadpool));
    const size_t states_size = sizeof(struct tevo_compute_state) * (size_t) params->n_threads;
    void *       states      = mem != NULL ? tevo_aligned_malloc(states_size) : NULL;
    if (states == NULL) {
        tevo_aligned_free(mem, sizeof(struct tevo_threadpool));
        return NULL;
    }
    struct tevo_threadpool * tp = new (mem) tevo_threadpool();
    tevo_threadpool_init(tp, (struct tevo_compute_state *) states, params, cgraph, cplan);
    return tp;
}

struct tevo_threadpool * tevo_threadpool_new(struct tevo_threadpool_params * params) {
    return tevo_threadpool_new_impl(params, NULL, NULL);
}

// whether the pool's workers are this process's: a pool set up by another
// process (an ancestor, whose memory this is) keeps that one's serial
static bool tevo_threadpool_is_own(const struct tevo_threadpool * tp) {
    return tp->serial.load(std::memory_order_acquire) == tevo_process_serial();
}

// A pool made before a fork becomes the child's own at its first use there:
// set up anew, with workers of this process. The parent's pool is memory of
// the parent's and stays as it was.
void tevo_threadpool_own(struct tevo_threadpool * tp) {
    if (tevo_threadpool_is_own(tp)) {
        return;
    }
    int rc = 0;
    {
        std::lock_guard<std::mutex> lock(tevo_adopt_mutex.get());
        if (tevo_threadpool_is_own(tp)) {
            return; // another thread of this process took it first
        }
        rc = tevo_threadpool_start(tp);
    }
    tevo_threadpool_warn_workers(tp, rc);
}

void tevo_threadpool_release(struct tevo_threadpool * tp) {
    // A pool made before a fork and never used since has no workers here,
    // and its lock and conditions may be held by threads that are not here
    // either: there is nothing to stop.
    if (!tevo_threadpool_is_own(tp)) {
        return;
    }
    pthread_mutex_lock(&tp->mutex);
    tp->stop.store(true);
    tp->pause.store(false);
    tevo_threadpool_wake_all(tp);
    pthread_mutex_unlock(&tp->mutex);

    for (int j = 1; j < tp->n_threads_max; j++) {
        const int rc = pthread_join(tp->states[j].thread, NULL);
        TEVO_ASSERT(rc == TEVO_EXIT_SUCCESS || rc == TEVO_EXIT_ABORTED);
    }

    pthread_mutex_destroy(&tp->mutex);
    for (int j = 0; j < tp->n_states; j++) {
        pthread_cond_destroy(&tp->states[j].cond);
    }
}

// stops and joins the workers, then frees the pool
void tevo_threadpool_free(struct tevo_threadpool * tp) {
    if (tp == NULL) {
        return;
    }
    tevo_threadpool_release(tp);
    tevo_aligned_free(tp->states, sizeof(struct tevo_compute_state) * (size_t) tp->n_states);
    tp->~tevo_threadpool();
    tevo_aligned_free(tp, sizeof(struct tevo_threadpool));
}

void tevo_threadpool_pause(struct tevo_threadpool * tp) {
    tevo_threadpool_own(tp);
    pthread_mutex_lock(&tp->mutex);
    if (!tp->pause.load()) {
        tp->paused_run_word = tp->run_word.load();
        tp->pause.store(true);
        tevo_threadpool_wake_all(tp);
    }
    pthread_mutex_unlock(&tp->mutex);
}

void tevo_threadpool_resume(struct tevo_threadpool * tp) {
    tevo_threadpool_own(tp);
    pthread_mutex_lock(&tp->mutex);
    if (tp->pause.load()) {
        tp->pause.store(false);
        tevo_threadpool_wake_all(tp);
    }
    pthread_mutex_unlock(&tp->mutex);
}

void tevo_threadpool_seats(const int32_t * cpus, int n_max, int n, uint32_t * seats) {
    int32_t taken[TEVO_MAX_N_THREADS];
    int     n_taken = 0;
    if (cpus != NULL) {
        taken[n_taken++] = cpus[0];
    }
    memset(seats, 0, sizeof(uint32_t) * (size_t) n_max);
    int next = 1;
    for (int pass = cpus != NULL ? 0 : 1; pass < 2 && next < n; pass++) {
        for (int j = 1; j < n_max && next < n; j++) {
            bool free = seats[j] == 0;
            for (int k = 0; free && pass == 0 && k < n_taken; k++) {
                free = taken[k] != cpus[j];
            }
            if (free) {
                seats[j] = (uint32_t) ++next;
                if (cpus != NULL) {
                    taken[n_taken++] = cpus[j];
                }
            }
        }
    }
}

// A worker wakes where it last slept. After a run on more threads than
// there were free processors, two of them may sleep on one and keep waking
// there together, and every run that takes both waits on them: on shared
// cores a run that leaves workers out takes first those that slept apart.
static void tevo_threadpool_seat(struct tevo_threadpool * tp, int n, uint32_t word) {
    // (while the run has its processors its workers polled since the last
    // run: the same ones again)
    const bool spread = n > 1 && n < tp->n_threads_max && tevo_cores_shared(tp->reading, n);
    int32_t    cpus[TEVO_MAX_N_THREADS];
    uint32_t   seats[TEVO_MAX_N_THREADS];
    if (spread) {
        cpus[0] = sched_getcpu();
        for (int j = 1; j < tp->n_threads_max; j++) {
            cpus[j] = tp->states[j].cpu.load(std::memory_order_relaxed);
        }
    }
    tevo_threadpool_seats(spread ? cpus : NULL, tp->n_threads_max, n, seats);
    for (int j = 1; j < tp->n_threads_max; j++) {
        tp->states[j].seat.store(((uint64_t) word << 32) | seats[j], std::memory_order_relaxed);
    }
}

void tevo_threadpool_start_run(struct tevo_threadpool * tp, int n) {
    pthread_mutex_lock(&tp->mutex);

    // unsigned: the sequence number in the high half wraps around
    const uint32_t w    = tp->run_word.load(std::memory_order_relaxed);
    const uint32_t next = ((w & ~0xFFFFu) + (uint32_t) n) + 0x10000u;
    tevo_threadpool_seat(tp, n, next);
    tp->caller = pthread_self();
    tp->run_word.exchange(next);

    if (tp->pause.load()) {
        tevo_thread_apply_priority(tp->priority);
        tp->pause.store(false);
    }

    // only the workers the run takes: one woken only to sleep again takes a
    // processor from the caller on shared cores, and beside busy work it
    // may get one only after the run, while the caller works on alone
    for (int j = 1; j < tp->n_threads_max; j++) {
        if ((uint32_t) tp->states[j].seat.load(std::memory_order_relaxed) != 0) {
            tevo_thread_wake(tp, j);
        }
    }
    pthread_mutex_unlock(&tp->mutex);
}

void tevo_barrier(struct tevo_threadpool * tp) {
    const int n = tevo_threadpool_run_threads(tp);
    if (n == 1) {
        return;
    }

    const int32_t passes = tp->barrier_passes.load(std::memory_order_relaxed);
    // read before arriving: the caller may start the next run once all have
    const bool    caller = pthread_equal(pthread_self(), tp->caller) != 0;
    // acq_rel: the last to arrive sees every write made before the others
    // arrived, and passes them on with the release of the pass below
    if (tp->barrier_arrivals.fetch_add(1, std::memory_order_acq_rel) == n - 1) {
        // last to arrive: reset for the next barrier, then release the others
        tp->barrier_arrivals.store(0, std::memory_order_relaxed);
        tp->barrier_passes.fetch_add(1, std::memory_order_seq_cst);
        if (tp->barrier_sleepers.load(std::memory_order_seq_cst) > 0) {
            tevo_platform_word_wake_all(&tp->barrier_passes);
        }
        return;
    }

    const int64_t spin_ns = tevo_barrier_spin_ns(tp, n, caller);
    int64_t       t_end   = 0;
    for (uint32_t i = 0; tp->barrier_passes.load(std::memory_order_acquire) == passes; i++) {
        if (tevo_spin_expired(i, spin_ns, &t_end)) {
            // Sleep until the last thread opens the barrier. Counted first,
            // so that it either sees the count and wakes us, or we see its
            // pass before we sleep.
            tp->barrier_sleepers.fetch_add(1, std::memory_order_seq_cst);
            while (tp->barrier_passes.load(std::memory_order_seq_cst) == passes) {
                tevo_platform_word_wait(&tp->barrier_passes, (uint32_t) passes);
            }
            tp->barrier_sleepers.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        _mm_pause();
    }
}

void tevo_threadpool_chunk_set(struct tevo_threadpool * tp, int value) {
    tp->chunk_counter.store(value, std::memory_order_relaxed);
}

int tevo_threadpool_chunk_add(struct tevo_threadpool * tp, int value) {
    return tp->chunk_counter.fetch_add(value, std::memory_order_relaxed);
}

void tevo_numa_init(void) {
}

bool tevo_is_numa(void) {
    return false;
}
