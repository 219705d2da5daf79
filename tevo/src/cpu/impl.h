#pragma once

// Internal records of the CPU engine: the worker pool with its barrier and
// chunk counter, the run's walk, planning and dispatch. What a kernel sees of
// the engine is in cpu/ops/kernel.h, the lookup tables in cpu/vec/tables.h.

#include "core/impl.h"
#include "cpu/ops/kernel.h"
#include "cpu/vec/tables.h"
#include "tevo-cpu.h"

#include <pthread.h>

#ifdef __cplusplus
#include <atomic>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// status of a run, as tevo_graph_compute returns it
enum {
    TEVO_EXIT_SUCCESS = 0,
    TEVO_EXIT_ABORTED = 1,
};

#ifdef __cplusplus

// one per thread of a pool; entry 0 is the thread that starts the runs
struct tevo_compute_state {
    pthread_t thread;          // entry 0 has none
    uint32_t  last_run_word;   // touched only by the owning worker
    bool      pending;         // a run is waiting for this thread
    bool      asleep;          // on its condition; under the mutex
    pthread_cond_t cond;       // a worker sleeps on its own: a run wakes only the workers it takes
    bool      cpumask[TEVO_MAX_N_THREADS];

    struct tevo_threadpool * threadpool;
    int32_t                  ith;     // slot in the pool
    int32_t                  run_ith; // index in the current run

    // The run word of the latest run, high half, and this thread's index in
    // it plus one (0: not in it) in the low half; written before that run
    // word is published.
    std::atomic<uint64_t> seat;
    // the processor this thread last ran on before it slept
    std::atomic<int32_t> cpu;
    // the system's id of the worker's thread, 0 until it runs
    std::atomic<int32_t> tid;
};

// A reading of the other work on the processors a pool's threads may run
// on (cores-shared.cpp): each pool made to last has its own, the pools
// made for a single run share one.
struct tevo_cores_window {
    int64_t  at_ns;
    int64_t  busy_ns;
    int64_t  own_ns;
    uint64_t mask_id;
    int32_t  pid;
};

struct tevo_cores {
    struct tevo_cores_window start; // of the reading under way; owned by the reader
    // pid of the process whose thread reads now, 0 none: one thread reads
    // at a time; a forked child takes over from its parent's reader
    std::atomic<int32_t> reader;
    std::atomic<int64_t> due_ns;      // no reading before
    std::atomic<int64_t> read_ns;     // time of the last reading folded in, 0 none
    std::atomic<int32_t> others;      // other work averaged, in 1/1024 processor
    std::atomic<int32_t> n_cpus;      // processors the pool's threads may run on
    std::atomic<int64_t> credited_ns; // own time not read from a live worker: callers', ended workers'
};

struct tevo_threadpool {
    pthread_mutex_t mutex; // guards sleeping, waking and pausing

    struct tevo_cgraph * cgraph; // of the current run
    struct tevo_cplan *  cplan;

    // Low 16 bits: threads of the current run; high 16 bits: run sequence
    // number. Unsigned so the sequence wraps instead of overflowing.
    alignas(64) std::atomic<uint32_t> run_word;

    alignas(64) std::atomic<int32_t> barrier_arrivals;
    alignas(64) std::atomic<int32_t> barrier_passes;
    std::atomic<int32_t>             barrier_sleepers; // threads asleep at the barrier

    alignas(64) std::atomic<int32_t> chunk_counter;
    // apart from the counter: idle workers keep reading these while others
    // take chunks
    alignas(64) std::atomic<bool> stop;
    std::atomic<bool>    pause;
    uint32_t             paused_run_word; // run word when the pause came; under mutex
    std::atomic<int32_t> abort_node; // every thread stops before this node; -1 none

    alignas(64) struct tevo_compute_state * states;
    int32_t   n_states;        // made; n_threads_max of them run
    int32_t   n_threads_asked; // threads the pool was made for
    int32_t   n_threads_max;
    int32_t   priority;
    uint32_t  poll_rounds;
    int32_t   exit_code; // written and read by thread 0 only
    pthread_t caller;    // the thread that started the current run

    struct tevo_cores   cores;   // its own reading, for a pool made to last
    struct tevo_cores * reading; // the reading it judges by

    // serial of the process whose workers it has (threadpool.cpp)
    std::atomic<uint64_t> serial;
};

#endif

// a pool for one graph run (also the body of tevo_threadpool_new)
struct tevo_threadpool * tevo_threadpool_new_impl(struct tevo_threadpool_params * params, struct tevo_cgraph * cgraph,
                                                  struct tevo_cplan * cplan);
// A pool in the caller's memory: tp a new record, states room for
// params->n_threads of them; tevo_threadpool_release stops it.
void tevo_threadpool_init(struct tevo_threadpool * tp, struct tevo_compute_state * states,
                          struct tevo_threadpool_params * params, struct tevo_cgraph * cgraph,
                          struct tevo_cplan * cplan);
void tevo_threadpool_release(struct tevo_threadpool * tp);

// A pool made before a fork, used in the child, becomes the child's with
// workers of its own here (a comparison when it is already this process's).
// Every use of a pool starts with it.
void tevo_threadpool_own(struct tevo_threadpool * tp);

// number of threads of the current run (low half of the run word)
int tevo_threadpool_run_threads(struct tevo_threadpool * threadpool);

// Other work on the processors (cores-shared.cpp): the time they were busy
// less the time of the pool's own threads.
// sets up a pool's own reading
void tevo_cores_init(struct tevo_cores * cores);
// the reading of the pools made for a single run
struct tevo_cores * tevo_cores_of_runs(void);
// reads into the average when a reading is due; tp: the pool whose live
// workers the reading covers (NULL: none)
void tevo_cores_sample(struct tevo_cores * cores, const struct tevo_threadpool * tp, int64_t now_ns);
// folds a reading of `others` processors' worth of other work at now_ns into the
// average (what tevo_cores_sample does with what it reads)
void tevo_cores_note(struct tevo_cores * cores, int64_t now_ns, double others);
// adds a thread's processor time to what the reading counts as the pool's own
void tevo_cores_credit(struct tevo_cores * cores, int64_t ns);
// other work, averaged, in processors' worth
double tevo_cores_other_work(const struct tevo_cores * cores);
// processors the pool's threads may run on, as last read
int tevo_cores_n_cpus(const struct tevo_cores * cores);
// the share of the time the calling thread could run that it waited for a
// processor, averaged over its own readings (taken as it starts runs)
double tevo_cores_self_waited(void);
// folds the calling thread's counts at now_ns, its time on a processor and
// waiting for one, into that average (what tevo_cores_sample does with the
// system's counts)
void tevo_cores_note_self(int64_t now_ns, int64_t run_ns, int64_t wait_ns);
// whether a run of n threads, beside that work, leaves the processors too few
bool tevo_cores_shared(const struct tevo_cores * cores, int n);
// holds that verdict at 0 (quiet) or 1 (shared), and the average where it
// is, or lets the readings judge again (-1): for tests that count a run's
// threads
void tevo_threadpool_hold_cores_shared(int shared);
// how long a thread of a run of n threads (its caller or a worker) spins at
// a barrier before it sleeps
int64_t tevo_barrier_spin_ns(const struct tevo_threadpool * tp, int n, bool caller);

// The threads a run of a graph of this kind (see thread-choice.cpp) takes
// while the cores are shared, out of the n it asked for; free: processors
// the other work leaves; *level: what to pass back with the run's cost (its
// time per unit of work) once it ended.
int  tevo_thread_choice_begin(uint64_t kind, int n, double free, int * level);
void tevo_thread_choice_end(uint64_t kind, int n, int level, double cost);

// Which worker takes which index in a run of n threads on a pool of n_max:
// seats[j] is worker j's index plus one, 0 when it sits the run out. Given
// cpus (the calling thread's processor, then the one each worker last slept
// on), workers that slept apart from the caller and from each other come
// first; without, workers 1 to n-1.
void tevo_threadpool_seats(const int32_t * cpus, int n_max, int n, uint32_t * seats);

// publishes a run of n threads (already capped at the pool's size)
void tevo_threadpool_start_run(struct tevo_threadpool * threadpool, int n);

// whether the walk passes a node by: an operator without a kernel, or a
// node not marked for computing
bool tevo_node_is_skipped(const struct tevo_tensor * node);

// the walk of one thread over the graph of the current run
void tevo_graph_compute_thread(struct tevo_compute_state * state);

// the operator's kernel
void tevo_compute_forward(struct tevo_compute_params * params, struct tevo_tensor * node);

// threads a node can use; fatal for operators outside the table
int tevo_get_n_tasks(struct tevo_tensor * node, int n_threads);

// The least work buffer, in bytes, a run of the graph on n_threads threads
// can be given: what the planner reserves for each node the walk computes,
// except where a kernel fits its work to the room it finds. *node_idx: the
// first node that needs that much (-1 when none needs any).
size_t tevo_graph_work_least(const struct tevo_cgraph * cgraph, int n_threads, int * node_idx);

// whether the RMS_NORM at node_idx and the MUL after it may run as one kernel
bool tevo_cpu_can_fuse_rms_norm_mul(const struct tevo_cgraph * cgraph, int node_idx, bool use_ref);

// false when "TEVO_CPU_DISABLE_FUSION" was 1 when tevo_cpu_init ran
bool tevo_cpu_fusion_enabled(void);

#ifdef __cplusplus
}
#endif
