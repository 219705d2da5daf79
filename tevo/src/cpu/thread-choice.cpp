#define TEVO_SOURCE_PATH "tevo/src/tevo-cpu/tevo-cpu"

// How many threads a graph runs on while the cores are shared with other work.
// Beside busy work a run waits at every barrier for whichever of its threads
// the system has set aside, so more threads can be far slower than fewer; how
// much depends on the graph: short nodes lose most, long nodes whose chunks
// balance across threads lose little. No fixed rule fits all, so each kind of
// graph keeps what its own runs measured on each thread count it tried: n, then
// about n/2, n/4, ... down to 1 ("levels"). A new kind starts on the most
// threads that the processors the other work leaves can hold. Now and then a
// run tries a level above or below: every other try the last level that way,
// one thread, which waits at no barrier and beside busy work can be far faster
// than the counts between, or all n, on which a graph of long nodes beside busy
// work gets a share of every processor; the tries between go to the levels
// between in turn, nearest first. No level need win a try to reach one past it
// (beside the mixed work of a parallel build, 4 threads ran twice as fast as 1
// and 2 no faster). Beside busy work one run can take several times the next of
// the same graph, so no single run decides anything: a level costs the median
// of its last three runs. A try takes three runs in a row, measured afresh, and
// is judged against the level in use once that holds three runs of its own
// since it became the level in use. A run on more threads than the kind's run
// before it measures nothing: its workers slept long, and waking them costs
// what a graph that stays there does not pay; the first run of a kind, which
// touches its memory for the first time, is one such. The graph moves to a
// level that measured a tenth faster, and tries the next level that way once it
// holds three runs there. A try that lost waits twice as long before the next
// one in its direction, up to TEVO_CHOICE_GAP_MAX runs, or longer after a try
// that took several times as long, as does the way back after a move that
// gained as much, which bounds what trying costs; it is tried again sooner when
// the level in use, measured afresh, no longer holds the cost it lost against.
// Once the processors other work leaves free number two more than when the
// level in use settled there, at two runs in a row, the other work that sent
// it there has gone: more threads are tried again at once, the next level
// first.

#include "cpu/impl.h"
#include "platform/process-local.h"

#include <string.h>

#include <cmath>
#include <mutex>

static const int     TEVO_CHOICE_SLOTS   = 64;
static const int     TEVO_CHOICE_LEVELS  = 10; // 512 threads halve to 1 in 9 steps
static const int     TEVO_CHOICE_RUNS    = 3;  // a level costs the median of its last runs
static const int     TEVO_CHOICE_GAP_MIN = 4;
static const int     TEVO_CHOICE_GAP_MAX = 64;
static const int     TEVO_CHOICE_GAP_FAR = 2048;
// what a try must measure against the level in use to win, either way:
// beside busy work the medians of a few runs differ by more than that by
// chance, and each move to a slower level costs until a try moves back
static const double  TEVO_CHOICE_WIN     = 0.9;
// a level in use measured longer ago than this (in runs of its graph) is
// not judged against
static const int64_t TEVO_CHOICE_STALE   = 4 * TEVO_CHOICE_GAP_MAX;

struct tevo_choice_slot {
    uint64_t key; // graph kind and thread count asked; 0: free
    uint64_t used;
    int64_t  runs;
    int32_t  n;
    int32_t  n_levels;
    int32_t  best;
    int32_t  last;  // level of the latest run; n_levels before the first
    int32_t  again; // level the next run takes, for a try under way; -1 none
    int64_t  cold;  // run that measures nothing
    int64_t  next_fewer, next_more; // run at which to try the level below, above
    int32_t  gap_fewer, gap_more;
    int32_t  tries_fewer, tries_more;
    double   cost[TEVO_CHOICE_LEVELS][TEVO_CHOICE_RUNS]; // time per unit of work of its last runs
    int32_t  held[TEVO_CHOICE_LEVELS]; // runs in cost since it was cleared, up to TEVO_CHOICE_RUNS
    int64_t  at[TEVO_CHOICE_LEVELS];   // run of the last measure
    double   free[2]; // processors the other work left free at the latest run and the one before
    double   settled; // those as the level in use settled there; NAN before
};

// The lock is process-local, and the slots are those of the process whose
// serial they keep: a child forked while another thread held the lock, or
// was changing a slot under it, starts afresh as a process that has just
// started, with a free lock and no slots.
static tevo_process_local<std::mutex> tevo_choice_mutex;
static struct tevo_choice_slot        tevo_choice_slots[TEVO_CHOICE_SLOTS];
static uint64_t                       tevo_choice_clock  = 0;
static uint64_t                       tevo_choice_serial = 0;

static std::unique_lock<std::mutex> tevo_choice_lock(void) {
    std::unique_lock<std::mutex> lock(tevo_choice_mutex.get());
    const uint64_t               serial = tevo_process_serial();
    if (tevo_choice_serial != serial) {
        memset((void *) tevo_choice_slots, 0, sizeof(tevo_choice_slots));
        tevo_choice_clock  = 0;
        tevo_choice_serial = serial;
    }
    return lock;
}

static int tevo_choice_threads(int n, int level) {
    return (n + (1 << level) - 1) >> level;
}

// the kind's slot; without one, a new slot in place of the one used least
// recently, or NULL when create is false
static struct tevo_choice_slot * tevo_choice_find(uint64_t key, int n, double free, bool create) {
    struct tevo_choice_slot * s = &tevo_choice_slots[0];
    for (int i = 0; i < TEVO_CHOICE_SLOTS; i++) {
        if (tevo_choice_slots[i].key == key) {
            tevo_choice_slots[i].used = ++tevo_choice_clock;
            return &tevo_choice_slots[i];
        }
        if (tevo_choice_slots[i].used < s->used) {
            s = &tevo_choice_slots[i];
        }
    }
    if (!create) {
        return NULL;
    }
    memset((void *) s, 0, sizeof(*s));
    s->n        = n;
    s->key      = key;
    s->used     = ++tevo_choice_clock;
    s->n_levels = 1;
    while (s->n_levels < TEVO_CHOICE_LEVELS && tevo_choice_threads(n, s->n_levels - 1) > 1) {
        s->n_levels++;
    }
    // the most threads the free processors hold
    s->best = 0;
    while (s->best + 1 < s->n_levels && tevo_choice_threads(n, s->best) > free + 0.5) {
        s->best++;
    }
    s->last      = s->n_levels;
    s->again     = -1;
    s->free[0]   = free;
    s->settled   = NAN;
    s->gap_fewer = TEVO_CHOICE_GAP_MIN;
    s->gap_more  = TEVO_CHOICE_GAP_MIN;
    return s;
}

static uint64_t tevo_choice_key(uint64_t kind, int n) {
    const uint64_t key = (kind ^ ((uint64_t) n * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
    return key == 0 ? 1 : key;
}

// What a level costs: the median of its last runs, of which it holds
// TEVO_CHOICE_RUNS; beside busy work one run can take several times the next.
static double tevo_choice_cost(const struct tevo_choice_slot * s, int level) {
    const double * c = s->cost[level];
    return TEVO_MAX(TEVO_MIN(c[0], c[1]), TEVO_MIN(TEVO_MAX(c[0], c[1]), c[2]));
}

// Runs to wait before the next try of a level that measured ratio times
// the cost of the level in use: in proportion to what a try of it costs
// (its runs and one that measures nothing, either way), so that trying
// costs a few percent.
static int tevo_choice_far(double ratio) {
    return (int) TEVO_MIN((ratio - 1.0) * 16.0 * (TEVO_CHOICE_RUNS + 1), (double) TEVO_CHOICE_GAP_FAR);
}

// The level of the try-th try from level best toward level last: every
// other try goes straight to the last level, the tries between go to the
// levels between in turn, nearest first.
static int tevo_choice_toward(int best, int last, int32_t try_) {
    const int between = (last > best ? last - best : best - last) - 1;
    if (try_ % 2 == 0 || between == 0) {
        return last;
    }
    const int step = 1 + (try_ / 2) % between;
    return last > best ? best + step : best - step;
}

// Aims the next try toward level k at k where it can: the level next to
// the one in use, or the last level that way.
static void tevo_choice_aim(struct tevo_choice_slot * s, int k) {
    if (k > s->best) {
        s->tries_fewer = k == s->n_levels - 1 ? 0 : 1;
    } else if (k < s->best) {
        s->tries_more = k == 0 ? 0 : 1;
    }
}

int tevo_thread_choice_begin(uint64_t kind, int n, double free, int * level_out) {
    *level_out = 0;
    if (n <= 1) {
        return n;
    }
    std::unique_lock<std::mutex> lock = tevo_choice_lock();
    struct tevo_choice_slot *   s = tevo_choice_find(tevo_choice_key(kind, n), n, free, true);
    s->runs++;
    s->free[1] = s->free[0];
    s->free[0] = free;
    int level = s->best;
    if (s->again >= 0) {
        level    = s->again;
        s->again = -1;
    } else if (s->held[s->best] == TEVO_CHOICE_RUNS) { // what a try is judged against
        if (s->best + 1 < s->n_levels && s->runs >= s->next_fewer) {
            level         = tevo_choice_toward(s->best, s->n_levels - 1, s->tries_fewer++);
            s->next_fewer = s->runs + s->gap_fewer;
        } else if (s->best > 0 && s->runs >= s->next_more) {
            level        = tevo_choice_toward(s->best, 0, s->tries_more++);
            s->next_more = s->runs + s->gap_more;
        }
        if (level != s->best) {
            // each try measures its level afresh: what an earlier try
            // measured, beside other work that has come or gone since,
            // need not hold
            s->held[level] = 0;
        }
    }
    if (level < s->last) {
        s->cold = s->runs;
        if (level != s->best) {
            s->again = level; // a try of more threads: its three runs follow
        }
    }
    s->last    = level;
    *level_out = level;
    return tevo_choice_threads(n, level);
}

void tevo_thread_choice_end(uint64_t kind, int n, int level, double cost) {
    if (n <= 1) {
        return;
    }
    std::unique_lock<std::mutex> lock = tevo_choice_lock();
    struct tevo_choice_slot *   s = tevo_choice_find(tevo_choice_key(kind, n), n, 0.0, false);
    if (s == NULL || level < 0 || level >= s->n_levels) {
        return; // evicted meanwhile
    }
    if (s->cold == s->runs) {
        return;
    }
    double * c = s->cost[level];
    c[0]           = c[1];
    c[1]           = c[2];
    c[2]           = cost;
    s->held[level] = TEVO_MIN(s->held[level] + 1, TEVO_CHOICE_RUNS);
    s->at[level]   = s->runs;
    if (s->held[level] < TEVO_CHOICE_RUNS) {
        if (level != s->best) {
            s->again = level; // the try goes on
        }
        return;
    }
    if (level == s->best) {
        // Two more processors free than when the level in use settled there,
        // at two runs in a row, means other work has gone: what the levels of
        // more threads measured beside it holds no longer, and they are tried
        // again at once, the next level first (the way back after a move that
        // gained much waits long; all threads beside the work that is left
        // may lose by far, and so wait long themselves). (The free processors
        // are an average over a few tenths of a second, steady to within half
        // a processor, but the first run after a pause judges by the pause,
        // which work that came during it shares with the quiet before; a
        // run's cost tells less: one thread costs less beside less work, but
        // by what share depends on the work.)
        const double free = TEVO_MIN(s->free[0], s->free[1]);
        if (std::isnan(s->settled)) {
            s->settled = free;
        } else if (free >= s->settled + 2.0) {
            if (level > 0) {
                s->next_more = s->runs + 1;
                s->gap_more  = TEVO_CHOICE_GAP_MIN;
                tevo_choice_aim(s, level - 1);
                // the try of fewer threads waits for that one
                s->next_fewer = TEVO_MAX(s->next_fewer, s->runs + 2 + TEVO_CHOICE_RUNS);
            }
            s->settled = free;
        } else {
            s->settled = TEVO_MIN(s->settled, free); // work that came and goes again is gone
        }
        const double cost_level = tevo_choice_cost(s, level);
        // a level tried from here that lost against a cost this one no
        // longer holds (twice that since, as when other work came) is
        // tried again as soon as this one has been measured afresh: the
        // runs that raised its cost may have been a burst of other work
        // that is gone. One thread, where graphs of short nodes gain most
        // and a lost try waits longest, as soon as what it measured would
        // win against this level (tried again whenever this level cost
        // more, a try that lost by less than a win was tried over and
        // over, and each way back to more threads is a run that measures
        // nothing).
        const int tried[] = { level - 1, level + 1, s->n_levels - 1 };
        for (const int k : tried) {
            if (k < 0 || k >= s->n_levels || k == level || s->held[k] < TEVO_CHOICE_RUNS) {
                continue;
            }
            const double holds = k == s->n_levels - 1 ? 1.0 / TEVO_CHOICE_WIN : 2.0;
            if (cost_level > holds * tevo_choice_cost(s, k)) {
                s->held[k]     = 0;
                s->held[level] = 0;
                tevo_choice_aim(s, k);
                if (k > level) {
                    s->next_fewer = TEVO_MIN(s->next_fewer, s->runs + 1);
                } else {
                    s->next_more = TEVO_MIN(s->next_more, s->runs + 1);
                }
            }
        }
        return;
    }
    if (s->held[s->best] < TEVO_CHOICE_RUNS || s->runs - s->at[s->best] > TEVO_CHOICE_STALE) {
        return; // nothing to judge it against
    }

    const bool   fewer = level > s->best;
    const double ratio = tevo_choice_cost(s, level) / TEVO_MAX(tevo_choice_cost(s, s->best), 1e-30);
    int32_t *    gap   = fewer ? &s->gap_fewer : &s->gap_more;
    if (ratio < TEVO_CHOICE_WIN) {
        // on that way as soon as the level now in use holds three runs of
        // its own as such (the three that made it win were the luckier for
        // it); back toward the level left only later, as late as after a
        // try that lost by as much: runs that made it lose need not last
        const int left   = s->best;
        const int back   = TEVO_MAX(2 * TEVO_CHOICE_GAP_MIN, tevo_choice_far(1.0 / ratio));
        s->best          = level;
        s->settled       = NAN;
        s->held[level]   = 0;
        s->gap_fewer     = TEVO_CHOICE_GAP_MIN;
        s->gap_more      = TEVO_CHOICE_GAP_MIN;
        s->next_fewer    = s->runs + (fewer ? 1 : back);
        s->next_more     = s->runs + (fewer ? back : 1);
        // the next try that way goes to the next level, the next one back
        // toward the level left
        tevo_choice_aim(s, fewer ? level + 1 : level - 1);
        tevo_choice_aim(s, left);
    } else {
        *gap = TEVO_MAX(TEVO_MIN(*gap * 2, TEVO_CHOICE_GAP_MAX), tevo_choice_far(ratio));
        if (fewer) {
            s->next_fewer = s->runs + *gap;
        } else {
            s->next_more = s->runs + *gap;
        }
    }
}
