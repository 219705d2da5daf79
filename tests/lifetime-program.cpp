// A program that embeds the two libraries for its whole life, linked as any
// program links them: its own objects first, then the static libraries, so
// that its start-up code runs before theirs and its exit code after. The
// first argument picks the shape of its life; tests/test-lifetime.cpp runs
// each and reads what it prints.
//
//   before-main BEAM MODELS_DIR MODEL
//       a global object's constructor sets the log, lists the devices, loads
//       MODEL, transcribes, transcribes on a second state (beam search of
//       width BEAM, greedy for 0) and forks a child that transcribes; main
//       transcribes with both again and reports
//   at-exit HOW MODELS_DIR MODEL
//       main loads MODEL and transcribes; while the process ends, the code
//       HOW names transcribes with that context, with a new state on it and
//       with a new context: destructor (a global object's), atexit-at-start
//       (registered before the libraries' start-up code), atexit-before-use
//       (in main, before the first call), atexit-after-use
//   threads-at-exit HOW MODELS_DIR MODEL DELAY_MS
//       three threads transcribe in a loop while the process ends DELAY_MS
//       after they start: exit (exit(0) from main), return (from main),
//       exit-from-thread (exit(0) from another thread)
//   fork-handler KIND MODELS_DIR MODEL REGISTRAR
//       a child fork handler of the program, registered before anything of
//       the libraries runs, by REGISTRAR (constructor: a priority-101
//       constructor; object: a global object's constructor), does KIND in
//       each of the children main forks: set-log (while other threads set
//       the log and make states), transcribe (on the context main used),
//       new-state (makes a state on it and transcribes; the child then
//       counts its threads), everything (sets the log, makes a state and
//       transcribes on it and on the context main used, while other
//       threads set the log, make states, load models and transcribe; the
//       child then loads a model of its own)
//   log-at-start first-line MODELS_DIR MODEL
//       main sets a log whose callback, at the first line of each thread,
//       sets the log to another; meanwhile two threads each load MODEL and
//       transcribe
//   fork-while-renewing N
//       N times: a child made without fork handlers (_Fork), where a thread
//       makes the libraries' first use (which zeroes their pages where the
//       kernel refused to) while the child's main thread forks a grandchild
//       that logs
//   pid-namespace WHERE MODELS_DIR MODEL
//       the first process of a new pid namespace (id 1) loads MODEL and
//       transcribes, and while a thread of it waits in a set of the log for
//       a slow call, forks a child into another new pid namespace (id 1
//       too), which sets the log and transcribes on that context in WHERE:
//       handler (a child fork handler of the program's, registered before
//       anything of the libraries runs) or main (after the fork)
//   --repeat N ARGS...
//       runs the program with ARGS N times and counts how the runs ended
//
// With LIFETIME_REFUSE_WIPEONFORK=1 in its environment, the kernel refuses
// it (and its children) the advice that zeroes pages in a forked child.
//
// Texts go to standard output, one line each; whatever goes wrong is said on
// standard error too, where a run that goes right prints nothing (the
// library's log shows only its warnings and errors). Exit status 0 when
// every text is the clip's.

#include "forked-child.h"
#include "kestu.h"
#include "process-threads.h"
#include "sample-clips.h"
#include "tevo-backend.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char ** environ;

namespace {

// A child (or a run of --repeat) that takes longer has hung: a
// transcription takes well under a second here, a few under the sanitizers.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int CHILD_LIMIT_S = 40;
constexpr int RUN_LIMIT_S   = 120;
#else
constexpr int CHILD_LIMIT_S = 20;
constexpr int RUN_LIMIT_S   = 50;
#endif

// ---------------------------------------------------------------------------
// a kernel that refuses to zero pages in a forked child

// Makes the kernel refuse MADV_WIPEONFORK to this process and to every
// process it forks or starts, as Linux before 4.14 and sandboxes that
// refuse advice they do not know do: a seccomp filter fails that advice
// with EINVAL and lets every other call through (the sanitizers' runtimes
// give madvise other advice). Then checks that it does, as a run that
// believed it and went on with the kernel's zeroing would test nothing.
void refuse_wipe_on_fork() {
#if defined(__x86_64__)
    struct sock_filter code[] = {
        // the numbers below are x86-64's: a call by another ABI passes
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        // the advice is an int: the low half of the third argument, which
        // comes first on a little-endian machine
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_WIPEONFORK, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
    };
    struct sock_fprog program = { (unsigned short) (sizeof(code) / sizeof(code[0])), code };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        fprintf(stderr, "LIFETIME_REFUSE_WIPEONFORK: cannot install the seccomp filter: %s\n", strerror(errno));
        _exit(91);
    }
    const size_t size = (size_t) sysconf(_SC_PAGESIZE);
    void *       page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    errno             = 0;
    const int wiped   = page != MAP_FAILED ? madvise(page, size, MADV_WIPEONFORK) : -1;
    const int error   = errno;
    const int kept    = page != MAP_FAILED ? madvise(page, size, MADV_DONTNEED) : -1;
    if (page == MAP_FAILED || wiped != -1 || error != EINVAL || kept != 0) {
        fprintf(stderr,
                "LIFETIME_REFUSE_WIPEONFORK: the filter does not work: MADV_WIPEONFORK gave %d (%s), "
                "MADV_DONTNEED %d\n",
                wiped, strerror(error), kept);
        _exit(91);
    }
    munmap(page, size);
#else
    fputs("LIFETIME_REFUSE_WIPEONFORK: the filter is written for x86-64 only\n", stderr);
    _exit(91);
#endif
}

// ---------------------------------------------------------------------------
// arguments, clips and transcription

// Read from the kernel: global objects are made before main has its argv.
// This record and the clips are never destroyed, as the exit code uses them.
const std::vector<std::string> & args() {
    static const std::vector<std::string> & list = *[] {
        auto *        v = new std::vector<std::string>;
        std::ifstream f("/proc/self/cmdline", std::ios::binary);
        for (std::string a; std::getline(f, a, '\0');) {
            v->push_back(a);
        }
        return v;
    }();
    return list;
}

// an absent argument is empty
const std::string & arg(size_t i) {
    static const std::string & none = *new std::string;
    return i < args().size() ? args()[i] : none;
}

const std::string & mode() {
    return arg(1);
}

bool is_mode(const char * m, const char * variant = nullptr) {
    return mode() == m && (variant == nullptr || arg(2) == variant);
}

const std::string & models_dir() {
    return arg(3);
}

const std::string & model_file() {
    return arg(4);
}

// the i-th clip of samples.tsv (from 0)
const sample_clip & clip_at(size_t i) {
    static const std::vector<sample_clip> & clips =
        *new std::vector<sample_clip>(read_sample_clips(models_dir(), read_f32_file));
    if (i >= clips.size()) {
        fprintf(stderr, "no clip %zu under %s\n", i, models_dir().c_str());
        _exit(90);
    }
    return clips[i];
}

void say(const char * format, ...) __attribute__((format(printf, 1, 2)));

// a line of standard output, flushed at once: a crash later loses none,
// and a child forked later inherits no buffered text
void say(const char * format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
}

// the library's warnings and errors only
void quiet_log(enum tevo_log_level level, const char * text, void *) {
    if (level == TEVO_LOG_LEVEL_WARN || level == TEVO_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

kestu_context * load_model() {
    kestu_context_params cp = kestu_context_default_params();
    cp.use_gpu              = false;
    kestu_context * ctx     = kestu_init_from_file_with_params(model_file().c_str(), cp);
    if (ctx == nullptr) {
        fprintf(stderr, "cannot load %s\n", model_file().c_str());
    }
    return ctx;
}

// The worker's settings (greedy unless a beam width is given, English, no
// timestamps, the audio context fitted to the clip) on two threads; the
// segment texts joined without the leading blank, as the worker answers, or
// what went wrong in angle brackets.
std::string transcribe(kestu_context * ctx, kestu_state * state, const sample_clip & c, int beam_width = 0) {
    if (ctx == nullptr) {
        return "<no context>";
    }
    kestu_full_params p =
        kestu_full_default_params(beam_width > 0 ? KESTU_SAMPLING_BEAM_SEARCH : KESTU_SAMPLING_GREEDY);
    p.n_threads              = 2;
    p.language               = "en";
    p.discard_past_text      = true;
    p.no_timestamps          = true;
    p.log_progress           = false;
    p.suppress_leading_blank = true;
    p.temperature_step       = 0.2f;
    if (beam_width > 0) {
        p.beam_width = beam_width;
    }
    const int fit = (int) (((double) c.samples.size() / 16000.0 * 50 + 128 + 63) * 0.015625);
    p.audio_ctx   = fit < 9 ? 512 : std::min(fit * 64, 1500);

    const int n      = (int) c.samples.size();
    const int status = state != nullptr ? kestu_full_with_state(ctx, state, p, c.samples.data(), n)
                                        : kestu_full(ctx, p, c.samples.data(), n);
    if (status != 0) {
        return "<status " + std::to_string(status) + ">";
    }
    std::string text;
    const int   n_segments = state != nullptr ? kestu_full_n_segments_from_state(state) : kestu_full_n_segments(ctx);
    for (int i = 0; i < n_segments; ++i) {
        text += state != nullptr ? kestu_full_get_segment_text_from_state(state, i)
                                 : kestu_full_get_segment_text(ctx, i);
    }
    const size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

// how a forked child that runs `work` ends: "exit 0", "signal 11 (...)",
// "hung"
template <typename Work> std::string in_child(Work work) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(work());
    }
    if (pid < 0) {
        return std::string("fork failed: ") + strerror(errno);
    }
    return forked_child::ending_text(forked_child::wait_status_within(pid, CHILD_LIMIT_S));
}

// how many threads the process has once it has `want`, or after 10 s: a
// thread that ended a moment ago can stay listed
size_t thread_count_when(size_t want) {
    return process_threads_test::process_threads_when([&](const std::set<long> & now) { return now.size() == want; })
        .size();
}

int wrong_texts = 0;

// a transcription's line, and its text checked against the clip's
void report(const char * what, const std::string & text, const sample_clip & c) {
    say("%s: %s", what, text.c_str());
    if (text != c.text) {
        fprintf(stderr, "%s: '%s', not '%s'\n", what, text.c_str(), c.text.c_str());
        ++wrong_texts;
    }
}

// ---------------------------------------------------------------------------
// before main

// Made before the libraries' start-up code runs (the program's objects come
// first), as a program's global service object is.
struct before_main_work {
    bool            cpu_listed = false;
    std::string     text;
    std::string     state_text;
    std::string     child;
    kestu_context * ctx   = nullptr;
    kestu_state *   state = nullptr;

    before_main_work() {
        if (!is_mode("before-main")) {
            return;
        }
        kestu_log_set(quiet_log, nullptr);
        for (size_t i = 0; i < tevo_backend_dev_count(); ++i) {
            const char * name = tevo_backend_dev_name(tevo_backend_dev_get(i));
            cpu_listed        = cpu_listed || (name != nullptr && strcmp(name, "CPU") == 0);
        }
        ctx        = load_model();
        text       = transcribe(ctx, nullptr, clip_at(0));
        state      = ctx != nullptr ? kestu_init_state(ctx) : nullptr;
        state_text = state != nullptr ? transcribe(ctx, state, clip_at(2), atoi(arg(2).c_str())) : "<no state>";
        child      = ctx != nullptr
                         ? in_child([&] { return transcribe(ctx, nullptr, clip_at(0)) == clip_at(0).text ? 0 : 1; })
                         : "<no context>";
    }
} g_before_main;

int before_main() {
    before_main_work & w = g_before_main;
    say("CPU device listed: %s", w.cpu_listed ? "yes" : "no");
    report("before main, context", w.text, clip_at(0));
    const std::string beam = "before main, state (beam " + arg(2) + ")";
    report(beam.c_str(), w.state_text, clip_at(2));
    say("before main, child: %s", w.child.c_str());
    report("main, context", transcribe(w.ctx, nullptr, clip_at(1)), clip_at(1));
    report("main, state", w.state != nullptr ? transcribe(w.ctx, w.state, clip_at(3)) : "<no state>", clip_at(3));
    kestu_free_state(w.state);
    kestu_free(w.ctx);
    return w.cpu_listed && w.child == "exit 0" && wrong_texts == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// during exit

kestu_context * g_ctx = nullptr;

// What a program's clean-up code does with the context it was given, and
// the library besides. A wrong text ends the process with status 3.
void at_exit_work() {
    report("at exit, context", transcribe(g_ctx, nullptr, clip_at(1)), clip_at(1));
    kestu_state * state = kestu_init_state(g_ctx);
    report("at exit, new state", state != nullptr ? transcribe(g_ctx, state, clip_at(2)) : "<no state>", clip_at(2));
    kestu_free_state(state);
    kestu_context * other = load_model();
    report("at exit, new context", transcribe(other, nullptr, clip_at(3)), clip_at(3));
    kestu_free(other);
    kestu_free(g_ctx);
    g_ctx = nullptr;
    if (wrong_texts != 0) {
        _exit(3);
    }
}

// made before the libraries' start-up code, so destroyed after their
// objects are
struct exit_user {
    exit_user() {
        if (is_mode("at-exit", "atexit-at-start")) {
            atexit(at_exit_work);
        }
    }

    ~exit_user() {
        if (is_mode("at-exit", "destructor")) {
            at_exit_work();
        }
    }
} g_exit_user;

int at_exit() {
    if (arg(2) == "atexit-before-use") {
        atexit(at_exit_work);
    }
    kestu_log_set(quiet_log, nullptr);
    g_ctx = load_model();
    report("main", transcribe(g_ctx, nullptr, clip_at(0)), clip_at(0));
    if (arg(2) == "atexit-after-use") {
        atexit(at_exit_work);
    }
    return wrong_texts == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// threads at exit

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// One of the threads: a state of its own, and one clip after another on it
// until the process ends under it.
std::atomic<int> g_states_made{ 0 };

void transcribe_until_the_end(int i) {
    kestu_state * state = kestu_init_state(g_ctx);
    if (state == nullptr) {
        fprintf(stderr, "thread %d: no state\n", i);
        return;
    }
    ++g_states_made;
    for (size_t n = 0;; ++n) {
        const sample_clip &      c    = clip_at((size_t) (i + 3 * n) % 10);
        const std::string text = transcribe(g_ctx, state, c);
        if (text != c.text) {
            fprintf(stderr, "thread %d: '%s', not '%s'\n", i, text.c_str(), c.text.c_str());
            return;
        }
    }
}

int threads_at_exit() {
    const std::string how   = arg(2);
    const int         delay = atoi(arg(5).c_str());
    kestu_log_set(quiet_log, nullptr);
    g_ctx = load_model();
    if (g_ctx == nullptr) {
        return 1;
    }
    for (int i = 0; i < 3; ++i) {
        std::thread(transcribe_until_the_end, i).detach();
    }
    // the delay counts from the threads' first transcriptions, whatever the
    // machine's speed: the process ends in the middle of them
    const auto until_transcribing = [delay] {
        for (int ms = 0; g_states_made < 3 && ms < 1000 * CHILD_LIMIT_S; ++ms) {
            sleep_ms(1);
        }
        sleep_ms(delay);
    };
    if (how == "exit-from-thread") {
        std::thread([until_transcribing] {
            until_transcribing();
            exit(0);
        }).detach();
        for (;;) {
            pause();
        }
    }
    until_transcribing();
    if (how == "exit") {
        exit(0);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// fork handlers of the program

// set by main just before each of its forks: no handler runs elsewhere
std::atomic<bool> g_forking{ false };
std::string       g_child_text;
std::string       g_child_context_text; // everything: on the context main used
kestu_state *     g_child_state = nullptr;

void child_handler() {
    if (!g_forking) {
        return;
    }
    const std::string & kind = arg(2);
    if (kind == "set-log") {
        kestu_log_set(quiet_log, nullptr);
    } else if (kind == "transcribe") {
        g_child_text = transcribe(g_ctx, nullptr, clip_at(0));
    } else if (kind == "new-state") {
        g_child_state = kestu_init_state(g_ctx);
        g_child_text  = g_child_state != nullptr ? transcribe(g_ctx, g_child_state, clip_at(0)) : "<no state>";
    } else if (kind == "everything") {
        kestu_log_set(quiet_log, nullptr);
        g_child_state        = kestu_init_state(g_ctx);
        g_child_text         = g_child_state != nullptr ? transcribe(g_ctx, g_child_state, clip_at(0)) : "<no state>";
        g_child_context_text = transcribe(g_ctx, nullptr, clip_at(1));
    }
}

void pid_namespace_handler();

// The program's first code, before anything of the libraries can run: the
// kernel's refusal when asked for, and the handler when this registrar is
// the one asked for.
__attribute__((constructor(101))) void before_everything() {
    const char * refuse = getenv("LIFETIME_REFUSE_WIPEONFORK");
    if (refuse != nullptr && strcmp(refuse, "1") == 0) {
        refuse_wipe_on_fork();
    }
    if (is_mode("fork-handler") && arg(5) == "constructor") {
        pthread_atfork(nullptr, nullptr, child_handler);
    }
    if (is_mode("pid-namespace", "handler")) {
        pthread_atfork(nullptr, nullptr, pid_namespace_handler);
    }
}

struct fork_handler_registrar {
    fork_handler_registrar() {
        if (is_mode("fork-handler") && arg(5) == "object") {
            pthread_atfork(nullptr, nullptr, child_handler);
        }
    }
} g_fork_handler_registrar;

// The address sanitizer's allocator cannot be forked while another thread
// allocates (its lock, held at the fork, stays held in the child): the
// threads that make states, load models and transcribe do not run under it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocating_threads_fork_safely = false;
#else
constexpr bool allocating_threads_fork_safely = true;
#endif

// The child of the everything handler: the texts it had, then the log set
// again and a model of its own loaded (without a state: the handler ran
// states enough), as the parent's threads were doing at the fork.
int everything_child_main() {
    const std::pair<const std::string &, size_t> had[] = { { g_child_text, 0 }, { g_child_context_text, 1 } };
    for (const auto & [text, clip] : had) {
        if (text != clip_at(clip).text) {
            fprintf(stderr, "child, in the fork handler: '%s', not '%s'\n", text.c_str(), clip_at(clip).text.c_str());
            return 1;
        }
    }
    kestu_free_state(g_child_state);
    kestu_log_set(quiet_log, nullptr);
    kestu_context_params cp = kestu_context_default_params();
    cp.use_gpu              = false;
    kestu_context * own     = kestu_init_from_file_with_params_no_state(model_file().c_str(), cp);
    if (own == nullptr) {
        fprintf(stderr, "child, after the fork: cannot load %s\n", model_file().c_str());
        return 2;
    }
    kestu_free(own);
    return 0;
}

// What a child does after the handler. Status 0 when every text was the
// clip's and, for new-state, the child has the threads a process that
// made and ran one state has: itself and the state's workers.
int child_main(size_t workers_per_state) {
    const std::string & kind = arg(2);
    if (kind == "set-log") {
        kestu_log_set(quiet_log, nullptr);
        return 0;
    }
    if (kind == "everything") {
        return everything_child_main();
    }
    if (g_child_text != clip_at(0).text) {
        fprintf(stderr, "child, in the fork handler: '%s', not '%s'\n", g_child_text.c_str(), clip_at(0).text.c_str());
        return 1;
    }
    kestu_state *     state = kind == "new-state" ? g_child_state : nullptr;
    const std::string text  = transcribe(g_ctx, state, clip_at(1));
    if (text != clip_at(1).text) {
        fprintf(stderr, "child, after the fork: '%s', not '%s'\n", text.c_str(), clip_at(1).text.c_str());
        return 2;
    }
    if (kind == "new-state") {
        const size_t threads = thread_count_when(1 + workers_per_state);
        if (threads != 1 + workers_per_state) {
            fprintf(stderr, "child: %zu threads with its state, not %zu\n", threads, 1 + workers_per_state);
            return 3;
        }
        kestu_free_state(state);
        const size_t left = thread_count_when(1);
        if (left != 1) {
            fprintf(stderr, "child: %zu threads once its state is freed, not 1\n", left);
            return 4;
        }
    }
    return 0;
}

int fork_handler() {
    const std::string & kind = arg(2);
    kestu_log_set(quiet_log, nullptr);
    g_ctx = load_model();
    if (g_ctx == nullptr) {
        return 1;
    }
    // the context the children use has run on two threads here
    report("before the forks", transcribe(g_ctx, nullptr, clip_at(0)), clip_at(0));

    // what one state run on two threads keeps, on this process, which
    // forked nothing yet
    size_t workers_per_state = 0;
    if (kind == "new-state") {
        const size_t  before = process_threads_test::process_threads().size();
        kestu_state * state  = kestu_init_state(g_ctx);
        transcribe(g_ctx, state, clip_at(0));
        workers_per_state = process_threads_test::process_threads().size() - before;
        kestu_free_state(state);
        thread_count_when(before);
        say("workers of a state run on two threads: %zu", workers_per_state);
    }

    std::atomic<bool>        stop{ false };
    std::atomic<size_t>      running{ 0 };
    std::vector<std::thread> threads;
    if (kind == "set-log" || kind == "everything") {
        threads.emplace_back([&] {
            ++running;
            int other = 0;
            for (size_t n = 0; !stop; ++n) {
                kestu_log_set(quiet_log, n % 2 ? &other : nullptr);
            }
        });
        if (allocating_threads_fork_safely) {
            threads.emplace_back([&] {
                ++running;
                while (!stop) {
                    kestu_free_state(kestu_init_state(g_ctx));
                }
            });
        }
    }
    // the forks find the libraries in the middle of a load, of a
    // transcription and of its thread pool's barriers
    if (kind == "everything" && allocating_threads_fork_safely) {
        threads.emplace_back([&] {
            ++running;
            while (!stop) {
                kestu_free(load_model());
            }
        });
        threads.emplace_back([&] {
            ++running;
            kestu_state * state = kestu_init_state(g_ctx);
            for (size_t n = 0; !stop; ++n) {
                const sample_clip & c    = clip_at(n % 10);
                const std::string   text = state != nullptr ? transcribe(g_ctx, state, c) : "<no state>";
                if (text != c.text) {
                    fprintf(stderr, "parent's thread: '%s', not '%s'\n", text.c_str(), c.text.c_str());
                    ++wrong_texts;
                    break;
                }
            }
            kestu_free_state(state);
        });
    }

    // The first fork waits for the threads to run their own code: a thread
    // that starts allocates (under the address sanitizer, in its runtime),
    // which a fork must not catch there. Then pauses that find the threads
    // at different points of their calls.
    for (int ms = 0; running < threads.size() && ms < 1000 * CHILD_LIMIT_S; ++ms) {
        sleep_ms(1);
    }
    const int pauses_us[] = { 1000, 3000, 500, 7000, 2000 };
    const int n_children  = kind == "set-log" ? 5 : 3;
    bool      all_ended   = true;
    for (int i = 0; i < n_children; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(pauses_us[i]));
        g_forking       = true;
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(child_main(workers_per_state));
        }
        g_forking               = false;
        const std::string ended =
            pid > 0 ? forked_child::ending_text(forked_child::wait_status_within(pid, CHILD_LIMIT_S)) : "fork failed";
        say("child %d: %s", i, ended.c_str());
        if (ended != "exit 0") {
            fprintf(stderr, "child %d of the %s handler: %s%s\n", i, kind.c_str(), ended.c_str(),
                    ended == "hung" ? " (killed at the time limit)" : "");
            all_ended = false;
            if (ended == "hung") {
                break; // the next would most likely hang too
            }
        }
    }
    stop = true;
    for (std::thread & t : threads) {
        t.join();
    }
    kestu_free(g_ctx);
    return all_ended && wrong_texts == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// the log at start-up

// A program's log for its start: the first line it is given on a thread
// hands the log over to quiet_log, from inside the callback. Both threads
// that load do it, each while the other is inside the callback too: the
// first of them waits there for the other's first line, which comes while
// the log is still this one (no thread set it yet), then both set. The
// wait is bounded all the same, in case a library ever logged a first
// line under a lock that the other thread waits for.
std::atomic<int> g_first_lines{ 0 };

void start_up_log(enum tevo_log_level level, const char * text, void * user_data) {
    static thread_local bool handed_over = false;
    if (!handed_over) {
        handed_over = true;
        ++g_first_lines;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (g_first_lines < 2 && std::chrono::steady_clock::now() < end) {
            std::this_thread::yield();
        }
        kestu_log_set(quiet_log, nullptr);
    }
    quiet_log(level, text, user_data);
}

int log_at_start() {
    clip_at(1); // read before the threads, so that they load together
    kestu_log_set(start_up_log, nullptr);
    std::string              texts[2];
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 2; ++i) {
        threads.emplace_back([i, &texts] {
            kestu_context * ctx = load_model();
            texts[i]            = transcribe(ctx, nullptr, clip_at(i));
            kestu_free(ctx);
        });
    }
    for (std::thread & t : threads) {
        t.join();
    }
    say("first lines met in the callback: %s", g_first_lines >= 2 ? "yes" : "no");
    report("thread 0", texts[0], clip_at(0));
    report("thread 1", texts[1], clip_at(1));
    return g_first_lines >= 2 && wrong_texts == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// a fork while a child zeroes the libraries' pages

extern "C" pid_t _Fork(void);

// Where the kernel refused to zero the pages at a fork, a child that ran
// no fork handler (made by _Fork, or by a raw clone) zeroes them at its
// first use; a fork by another of its threads meanwhile must leave a
// grandchild that zeroes them in turn, not one that waits for the zeroing
// thread, which it does not have. Status 0 when every grandchild logged.
int fork_while_renewing() {
    kestu_log_set(quiet_log, nullptr); // the pages are made in this process
    const int n = atoi(arg(2).c_str());
    for (int i = 0; i < n; ++i) {
        const pid_t child = _Fork();
        if (child == 0) {
            std::atomic<bool> started{ false };
            std::thread       first_use([&] {
                started = true;
                tevo_log_internal(TEVO_LOG_LEVEL_DEBUG, "the child's first use\n");
            });
            while (!started) {
            }
            for (volatile int spin = 0; spin < (i % 64) * 20; spin = spin + 1) {
            }
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                kestu_log_set(quiet_log, &i);
                tevo_log_internal(TEVO_LOG_LEVEL_DEBUG, "the grandchild's line\n");
                _exit(0);
            }
            const int status = grandchild > 0 ? forked_child::status_within(grandchild, CHILD_LIMIT_S) : 99;
            first_use.join();
            _exit(status == forked_child::HUNG ? 98 : status);
        }
        const std::string ended =
            child > 0 ? forked_child::ending_text(forked_child::wait_status_within(child, 2 * CHILD_LIMIT_S))
                      : "fork failed";
        if (ended != "exit 0") {
            fprintf(stderr, "round %d: the child: %s%s\n", i, ended.c_str(),
                    ended == "exit 98" ? " (its grandchild hung)" : "");
            return 1;
        }
    }
    say("%d grandchildren logged", n);
    return 0;
}

// ---------------------------------------------------------------------------
// a child in a new pid namespace, with its parent's id

// Where the kernel refused to zero the pages at a fork, a child in a new
// pid namespace may have its parent's id (1, each the first process of its
// namespace), and must find the libraries new all the same: not a set's
// lock held by a thread of its parent's, nor the thread pool its parent's
// transcriptions ran on. Status 0 when it transcribed right; exit 0 with
// "no pid namespaces here" where the system refuses them.
std::atomic<bool> g_slow_line_begun{ false };
std::atomic<bool> g_slow_line_ends{ false };

void slow_log(enum tevo_log_level level, const char * text, void * user_data) {
    if (strcmp(text, "slow\n") == 0) {
        g_slow_line_begun = true;
        while (!g_slow_line_ends) {
            sleep_ms(1);
        }
    }
    quiet_log(level, text, user_data);
}

void pid_namespace_handler() {
    if (g_forking) {
        kestu_log_set(quiet_log, nullptr);
        g_child_text = transcribe(g_ctx, nullptr, clip_at(0));
    }
}

int pid_namespace_child() {
    say("the child's id is its parent's: %s", getpid() == 1 ? "yes" : "no");
    if (arg(2) == "handler") {
        report("the child, in the fork handler", g_child_text, clip_at(0));
    }
    kestu_log_set(quiet_log, nullptr);
    report("the child, after the fork", transcribe(g_ctx, nullptr, clip_at(1)), clip_at(1));
    return wrong_texts == 0 ? 0 : 1;
}

int pid_namespace_first_process() {
    kestu_log_set(quiet_log, nullptr);
    g_ctx = load_model();
    report("the parent", transcribe(g_ctx, nullptr, clip_at(0)), clip_at(0));

    // a set that waits for a slow line at the fork
    kestu_log_set(slow_log, nullptr);
    std::thread slow([] { tevo_log_internal(TEVO_LOG_LEVEL_DEBUG, "slow\n"); });
    while (!g_slow_line_begun) {
        sleep_ms(1);
    }
    std::thread setter([] { kestu_log_set(quiet_log, nullptr); });
    tevo_log_callback callback = nullptr;
    void *            user_data;
    while (callback != quiet_log) {
        sleep_ms(1);
        tevo_log_get(&callback, &user_data);
    }
    sleep_ms(20); // its pair stored, the setter waits

    std::string ended = "no second namespace";
    if (unshare(CLONE_NEWPID) == 0) {
        g_forking = true;
        ended     = in_child(pid_namespace_child);
        g_forking = false;
    } else {
        fprintf(stderr, "unshare: %s\n", strerror(errno));
    }
    g_slow_line_ends = true;
    setter.join();
    slow.join();
    say("the child: %s", ended.c_str());
    kestu_free(g_ctx);
    return ended == "exit 0" && wrong_texts == 0 && getpid() == 1 ? 0 : 1;
}

int pid_namespace() {
    if (unshare(CLONE_NEWPID) != 0) {
        say("no pid namespaces here: %s", strerror(errno));
        return 0;
    }
    // waited for as long as its own work and its child's time limit take
    fflush(nullptr);
    const pid_t       first = fork();
    if (first == 0) {
        _exit(pid_namespace_first_process());
    }
    const std::string ended =
        first > 0 ? forked_child::ending_text(forked_child::wait_status_within(first, 2 * CHILD_LIMIT_S))
                  : "fork failed";
    if (ended != "exit 0") {
        fprintf(stderr, "the first process of the namespace: %s\n", ended.c_str());
    }
    // not through exit: the leak checker's at exit cannot stop the threads
    // of a process whose children land in another pid namespace
    fflush(nullptr);
    _exit(ended == "exit 0" ? 0 : 1);
}

// ---------------------------------------------------------------------------
// many runs

// Runs this program with the arguments after "--repeat N" N times, each in a
// process group of its own with a time limit, and prints how many ended each
// way (with the first line of what a run printed on standard error).
int repeat() {
    const int                n = atoi(arg(2).c_str());
    std::vector<std::string> run_args(args().begin() + 3, args().end());
    run_args.insert(run_args.begin(), "/proc/self/exe");
    std::vector<char *> argv;
    for (std::string & a : run_args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

    char      err_path[] = "/tmp/lifetime-program-XXXXXX";
    const int err        = mkstemp(err_path);
    if (err < 0) {
        perror("mkstemp");
        return 1;
    }
    unlink(err_path);
    std::map<std::string, int> endings;
    for (int i = 0; i < n; ++i) {
        // the run writes at the file's offset, which it shares
        if (ftruncate(err, 0) != 0 || lseek(err, 0, SEEK_SET) != 0) {
            perror("ftruncate");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        pid_t     pid = -1;
        const int rc  = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
            return 1;
        }
        std::string ending    = forked_child::ending_text(forked_child::wait_status_within(pid, RUN_LIMIT_S));
        char        line[200] = {};
        if (pread(err, line, sizeof(line) - 1, 0) > 0) {
            line[strcspn(line, "\n")] = '\0';
            ending += std::string(", stderr: ") + line;
        }
        ++endings[ending];
    }
    close(err);
    for (const auto & [ending, count] : endings) {
        say("%d of %d: %s", count, n, ending.c_str());
    }
    return 0;
}

} // namespace

int main() {
    if (mode() == "before-main") {
        return before_main();
    }
    if (mode() == "at-exit") {
        return at_exit();
    }
    if (mode() == "threads-at-exit") {
        return threads_at_exit();
    }
    if (mode() == "fork-handler") {
        return fork_handler();
    }
    if (mode() == "log-at-start") {
        return log_at_start();
    }
    if (mode() == "fork-while-renewing") {
        return fork_while_renewing();
    }
    if (mode() == "pid-namespace") {
        return pid_namespace();
    }
    if (mode() == "--repeat") {
        return repeat();
    }
    fprintf(stderr, "usage: see the top of tests/lifetime-program.cpp\n");
    return 2;
}
