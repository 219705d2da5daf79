#define TEVO_SOURCE_PATH "tevo/src/tevo"

// Logging, the abort path with its backtrace, page and heap allocation,
// status texts, version, clocks and graph identifiers.

#include "core/impl.h"
#include "platform/process-local.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

// The pair is read by every call without a lock, while a set may write it:
// it is kept in two records, and a set (under the write lock, which no
// caller's code runs under) writes the one not in use and then names it.
// A reader takes the record named and reads it again when a set rewrote it
// meanwhile, which its count shows (odd while being written). A child forked
// in the middle of a set finds the record in use whole.
//
// Waiting for the calls of replaced pairs is apart from writing. Every call
// of a callback, this library's or that of a library built on it
// (tevo_log_call), is counted on the side in use when it began. A wait
// moves new calls to the other side and waits until the old side's calls
// have returned; a caller counts its call, then reads the side again, so a
// wait that moved on meanwhile either sees the count or is seen, and the
// caller starts over. One wait at a time moves the sides, and it first lets
// the other side empty, which a wait ended half-way (its thread cancelled)
// may have left full.
//
// A thread inside a call never waits: a wait there could wait for a call
// that waits for it. So a callback may set the log, or call into the
// libraries, on any number of threads at once, and a set made outside any
// call still waits for them all. Such a set also counts itself, after its
// pair is written; a thread notes that count when its outermost call
// begins, and a set it makes inside takes effect only while the count is
// unchanged. A call the outside set waits for began before it counted, so
// nothing set there comes after the outside set's pair and brings back
// user data it replaced.
//
// The locks and counts live in process-local pages, so a child finds them
// as a new process would, whatever its parent's threads were doing at the
// fork.
struct tevo_log_pair {
    tevo_log_callback callback;
    void *            user_data;
};
struct tevo_log_record {
    std::atomic<uint32_t>          count; // odd while a set writes the record
    std::atomic<tevo_log_callback> callback;
    std::atomic<void *>            user_data;
};
struct alignas(64) tevo_log_records {
    std::atomic<int> in_use;
    tevo_log_record  records[2];
};
struct tevo_log_calls {
    std::mutex            write;        // a set's writing of the pairs, and no more
    std::mutex            turn;         // a wait's moving of the sides, and its waiting
    std::atomic<int>      under_way[2]; // calls counted on each side
    std::atomic<uint64_t> process;      // the serial of the process they count in; 0 until the first
};
static tevo_log_records g_log_pair = { 0,
                                       { { 0, tevo_log_callback_default, nullptr },
                                         { 0, tevo_log_callback_default, nullptr } } };
static std::atomic<int>                   g_log_side{ 0 };
static std::atomic<uint64_t>              g_log_sets_outside{ 0 }; // sets made outside any call, once written
static tevo_process_local<tevo_log_calls> g_log_calls;
// the calls this thread is inside, in the process it counted them in
struct tevo_log_own {
    uint64_t serial;
    int      depth;
    uint64_t sets_outside; // as the outermost began
};
static thread_local tevo_log_own g_log_own = {};
static tevo_abort_callback_t     g_abort_callback = nullptr;
static std::atomic<uint64_t>     g_graph_uid{1};

static tevo_log_pair tevo_log_read(void) {
    for (;;) {
        const tevo_log_record & r     = g_log_pair.records[g_log_pair.in_use.load(std::memory_order_acquire)];
        const uint32_t          count = r.count.load(std::memory_order_acquire);
        if ((count & 1) == 0) {
            const tevo_log_pair pair = { r.callback.load(std::memory_order_relaxed),
                                         r.user_data.load(std::memory_order_relaxed) };
            std::atomic_thread_fence(std::memory_order_acquire);
            if (r.count.load(std::memory_order_relaxed) == count) {
                return pair;
            }
        }
        sched_yield(); // a set is writing the record just named
    }
}

// the caller holds the write lock
static void tevo_log_write(tevo_log_pair pair) {
    const int         next = 1 - g_log_pair.in_use.load(std::memory_order_relaxed);
    tevo_log_record & r    = g_log_pair.records[next];
    // odd, and unlike any count a reader saw (a fork may have left it odd)
    const uint32_t writing = (r.count.load(std::memory_order_relaxed) + 1) | 1;
    r.count.store(writing, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    r.callback.store(pair.callback, std::memory_order_relaxed);
    r.user_data.store(pair.user_data, std::memory_order_relaxed);
    r.count.store(writing + 1, std::memory_order_release);
    g_log_pair.in_use.store(next, std::memory_order_release);
}

// A call counted from its start to its end, also when an exception or the
// thread's end unwinds it.
struct tevo_log_window {
    tevo_log_calls & calls;
    int              side;
    uint64_t         process;

    tevo_log_window() : calls(g_log_calls.get()) {
        for (;;) {
            side = g_log_side.load();
            calls.under_way[side].fetch_add(1);
            if (g_log_side.load() == side) {
                break;
            }
            calls.under_way[side].fetch_sub(1);
        }
        process = calls.process.load(std::memory_order_relaxed);
        if (process == 0) {
            process = tevo_process_serial();
            calls.process.store(process, std::memory_order_relaxed);
        }
        if (g_log_own.serial != process) {
            g_log_own = { process, 0, 0 };
        }
        // noted once counted: an outside set that counts itself later
        // waits for the call, and the sets made inside it give way
        if (g_log_own.depth++ == 0) {
            g_log_own.sets_outside = g_log_sets_outside.load();
        }
    }

    ~tevo_log_window() {
        // a child forked during the call never counted it: its counts are new
        if (calls.process.load(std::memory_order_relaxed) == process) {
            g_log_own.depth--;
            calls.under_way[side].fetch_sub(1);
        }
    }

    tevo_log_window(const tevo_log_window &)             = delete;
    tevo_log_window & operator=(const tevo_log_window &) = delete;
};

static bool tevo_log_inside_call(void) {
    return g_log_own.depth > 0 && g_log_own.serial == g_log_calls.get().process.load(std::memory_order_relaxed);
}

// A moment's sleep that takes no cancellation: the sanitizers lose track of
// a thread that unwinds out of a sleep (the thread checker, of the locks it
// releases on the way). A function of its own, so that the frame the thread
// unwinds from keeps no locals the address checker guards.
__attribute__((noinline)) static void tevo_log_nap(void) {
    int state = 0;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    usleep(100);
    pthread_setcancelstate(state, nullptr);
}

// A cancellation of the waiting thread is taken between its sleeps.
static void tevo_log_drain(tevo_log_calls & calls, int side) {
    for (int i = 0; calls.under_way[side].load() > 0; i++) {
        if (i < 64) {
            sched_yield();
        } else {
            tevo_log_nap();
            pthread_testcancel();
        }
    }
}

// Returns once every call begun before it has returned.
static void tevo_log_wait(void) {
    tevo_log_calls &            calls = g_log_calls.get();
    std::lock_guard<std::mutex> turn(calls.turn);
    const int                   old = g_log_side.load();
    tevo_log_drain(calls, 1 - old);
    g_log_side.store(1 - old);
    tevo_log_drain(calls, old);
}

// The callback's own exception ends that call, not the caller's work. No
// C++ exception is the thread's end (pthread_exit, cancellation), whose call
// is uncounted on the way out.
static void tevo_log_invoke(tevo_log_pair pair, enum tevo_log_level level, const char * text) {
    try {
        pair.callback(level, text, pair.user_data);
    } catch (...) {
        if (!std::current_exception()) {
            throw;
        }
    }
}

static void tevo_log_given(void * arg, tevo_log_callback * callback, void ** user_data) {
    const tevo_log_pair * pair = static_cast<const tevo_log_pair *>(arg);
    *callback                  = pair->callback;
    *user_data                 = pair->user_data;
}

extern "C" {

void tevo_log_callback_default(enum tevo_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

static void tevo_log_internal_v(enum tevo_log_level level, const char * format, va_list args) {
    if (format == NULL) {
        return;
    }
    va_list args_copy;
    va_copy(args_copy, args);
    char buffer[128];
    int  len = vsnprintf(buffer, 128, format, args);
    if (len < 128) {
        tevo_log_window window;
        tevo_log_invoke(tevo_log_read(), level, buffer);
    } else {
        std::unique_ptr<char, decltype(&free)> buffer2((char *) calloc(len + 1, sizeof(char)), free);
        if (buffer2 != nullptr) {
            vsnprintf(buffer2.get(), len + 1, format, args_copy);
            buffer2.get()[len] = 0;
            tevo_log_window window;
            tevo_log_invoke(tevo_log_read(), level, buffer2.get());
        }
    }
    va_end(args_copy);
}

void tevo_log_internal(enum tevo_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    tevo_log_internal_v(level, format, args);
    va_end(args);
}

void tevo_log_call(void (*call)(void * arg), void * arg) {
    tevo_log_window window;
    call(arg);
}

void tevo_log_set_with(void (*write)(void * arg, tevo_log_callback * callback, void ** user_data), void * arg) {
    const bool inside = tevo_log_inside_call();
    {
        std::lock_guard<std::mutex> lock(g_log_calls.get().write);
        if (inside && g_log_sets_outside.load() != g_log_own.sets_outside) {
            return; // an outside set that waits for this thread's call came after it began
        }
        tevo_log_callback callback  = nullptr;
        void *            user_data = nullptr;
        write(arg, &callback, &user_data);
        tevo_log_write({ callback ? callback : tevo_log_callback_default, user_data });
        if (!inside) {
            g_log_sets_outside.fetch_add(1);
        }
    }
    if (!inside) {
        tevo_log_wait();
    }
}

void tevo_log_set(tevo_log_callback callback, void * user_data) {
    tevo_log_pair pair = { callback, user_data };
    tevo_log_set_with(tevo_log_given, &pair);
}

void tevo_log_get(tevo_log_callback * callback, void ** user_data) {
    const tevo_log_pair pair = tevo_log_read();
    *callback                = pair.callback;
    *user_data               = pair.user_data;
}

tevo_abort_callback_t tevo_set_abort_callback(tevo_abort_callback_t callback) {
    tevo_abort_callback_t prev = g_abort_callback;
    g_abort_callback           = callback;
    return prev;
}

void tevo_print_backtrace(void) {
    if (getenv("TEVO_NO_BACKTRACE")) {
        return;
    }
    if (getenv("TEVO_BACKTRACE_LLDB")) {
        // Linux restricts ptrace to ancestors: let our own child attach.
        tevo_platform_allow_ptrace();
        const int pid   = (int) getpid();
        const int child = fork();
        if (child < 0) {
            return;
        }
        if (child == 0) {
            char attach[32];
            snprintf(attach, sizeof(attach), "attach %d", pid);
            execlp("gdb", "gdb", "--batch", "-ex", "set style enabled on", "-ex", attach, "-ex",
                   "bt -frame-info source-and-location", "-ex", "detach", "-ex", "quit", (char *) NULL);
            // "attach " is 7 characters: what follows is the pid as text
            execlp("lldb", "lldb", "--batch", "-o", "bt", "-o", "quit", "-p", &attach[7], (char *) NULL);
            tevo_platform_native_backtrace();
            _Exit(0);
        }
        int wstatus;
        waitpid(child, &wstatus, 0);
        return;
    }
    fprintf(stderr, "WARNING: Using native backtrace. Set TEVO_BACKTRACE_LLDB for more info.\n");
    fprintf(stderr, "WARNING: TEVO_BACKTRACE_LLDB may cause native MacOS Terminal.app to crash.\n");
    fprintf(stderr, "See the README's section on debugging for how to get a symbolised trace.\n");
    tevo_platform_native_backtrace();
}

void tevo_abort(const char * file, int line, const char * fmt, ...) {
    fflush(stdout);

    char message[2048];
    int  offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    if (offset < 0) {
        offset = 0;
    }
    if ((size_t) offset < sizeof(message)) {
        va_list args;
        va_start(args, fmt);
        vsnprintf(message + offset, sizeof(message) - offset, fmt, args);
        va_end(args);
    }

    if (g_abort_callback) {
        g_abort_callback(message);
    } else {
        fprintf(stderr, "%s\n", message);
        tevo_print_backtrace();
    }
    abort();
}

void * tevo_malloc_impl(size_t size, const char * func) {
    if (size == 0) {
        TEVO_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tevo_malloc!\n");
        return NULL;
    }
    void * result = malloc(size);
    if (result == NULL) {
        TEVO_LOG_ERROR("%s: failed to allocate %6.2f MB\n", func, size / (1024.0 * 1024.0));
        TEVO_ABORT("fatal error");
    }
    return result;
}

void * tevo_calloc_impl(size_t num, size_t size, const char * func) {
    if (num == 0 || size == 0) {
        TEVO_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tevo_calloc!\n");
        return NULL;
    }
    void * result = calloc(num, size);
    if (result == NULL) {
        TEVO_LOG_ERROR("%s: failed to allocate %6.2f MB\n", func, (double) num * size / (1024.0 * 1024.0));
        TEVO_ABORT("fatal error");
    }
    return result;
}

void * tevo_aligned_malloc(size_t size) {
    if (size == 0) {
        TEVO_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for tevo_aligned_malloc!\n");
        return NULL;
    }
    int    err    = 0;
    void * result = tevo_platform_page_alloc(size, &err);
    if (result == NULL) {
        const char * error_desc = "unknown allocation error";
        switch (err) {
            case 1: error_desc = "invalid alignment value"; break;
            case 3: error_desc = "insufficient memory"; break;
            default: break;
        }
        TEVO_LOG_ERROR("%s: %s (attempted to allocate %6.2f MB)\n", "tevo_aligned_malloc", error_desc,
                       size / (1024.0 * 1024.0));
        return NULL;
    }
    return result;
}

void tevo_aligned_free(void * ptr, size_t size) {
    if (ptr == NULL) {
        return;
    }
    tevo_platform_page_free(ptr, size);
}

const char * tevo_status_to_string(enum tevo_status status) {
    switch (status) {
        case TEVO_STATUS_ALLOC_FAILED: return "TEVO status: error (failed to allocate memory)";
        case TEVO_STATUS_FAILED:       return "TEVO status: error (operation failed)";
        case TEVO_STATUS_SUCCESS:      return "TEVO status: success";
        case TEVO_STATUS_ABORTED:      return "TEVO status: warning (operation aborted)";
    }
    return "TEVO status: unknown";
}

const char * tevo_version(void) {
    return "0.26.0";
}

const char * tevo_commit(void) {
    return "unknown";
}

void tevo_time_init(void) {}

int64_t tevo_time_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + (int64_t) ts.tv_nsec / 1000000;
}

int64_t tevo_time_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000 + (int64_t) ts.tv_nsec / 1000;
}

int64_t tevo_cycles(void) {
    return (int64_t) clock();
}

int64_t tevo_cycles_per_ms(void) {
    // clock() ticks per millisecond on the original platform; Linux's CLOCKS_PER_SEC is also 1000000
    return CLOCKS_PER_SEC / 1000;
}

FILE * tevo_fopen(const char * fname, const char * mode) {
    return fopen(fname, mode);
}

uint64_t tevo_graph_next_uid(void) {
    return g_graph_uid.fetch_add(1);
}

bool tevo_guid_matches(tevo_guid_t guid_a, tevo_guid_t guid_b) {
    return memcmp(guid_a, guid_b, sizeof(tevo_guid)) == 0;
}

} // extern "C"
