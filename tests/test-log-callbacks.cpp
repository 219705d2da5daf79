// Log callbacks that do what a program's logger may do: set the log (on
// several threads at once, beside threads that set it from outside a
// callback), call back into the libraries (states, models, the system
// text), throw, or end their thread. Each shape runs in a forked child with
// a time limit, so that a deadlock fails at once and names its shape; every
// line must arrive, and the libraries must work afterwards.

#include "forked-child.h"
#include "full-test-helpers.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace full_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int LIMIT_S = 150;
#else
constexpr int LIMIT_S = 60;
#endif

// How body ended in a forked child: "exit 0" when it returned 0 within the
// limit, "hung" when it did not end.
std::string in_child(const std::function<int()> & body) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    return forked_child::ending_text(forked_child::wait_status_within(pid, LIMIT_S));
}

// the libraries' two ways in: a set and a line of each
enum class lib { speech, tensor };

const char * name_of(lib l) {
    return l == lib::speech ? "speech library" : "tensor library";
}

void set_log(lib l, tevo_log_callback callback, void * user_data) {
    if (l == lib::speech) {
        kestu_log_set(callback, user_data);
    } else {
        tevo_log_set(callback, user_data);
    }
}

void log_line(lib l, int i) {
    if (l == lib::speech) {
        kestu_log_message(TEVO_LOG_LEVEL_INFO, "line %d\n", i);
    } else {
        tevo_log_internal(TEVO_LOG_LEVEL_INFO, "line %d\n", i);
    }
}

// both libraries on the same pair, the one given
bool both_on(tevo_log_callback callback, void * user_data) {
    kestu_log_callback kcb = nullptr, tcb = nullptr;
    void *             kud = nullptr, *tud = nullptr;
    kestu_log_get(&kcb, &kud);
    tevo_log_get(&tcb, &tud);
    return kcb == callback && tcb == callback && kud == user_data && tud == user_data;
}

void quiet(enum tevo_log_level, const char *, void *) {}

kestu_context * load_shipped_model() {
    return kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params());
}

// The shipped model, loaded quietly once by the test process before its
// children fork (it starts no thread), which use it as a pre-forking server
// does.
kestu_context * g_ctx = nullptr;

bool load_model_before_the_forks() {
    if (g_ctx == nullptr) {
        kestu_log_set(quiet, nullptr);
        g_ctx = load_shipped_model();
    }
    return g_ctx != nullptr;
}

// ---------------------------------------------------------------------------
// callbacks that set the log

// Each call counts its line and sets the log to the other callback, through
// the library the case names.
std::atomic<long> g_delivered{ 0 };
lib               g_switch_through = lib::speech;

void pong(enum tevo_log_level, const char *, void * user_data);

void ping(enum tevo_log_level, const char *, void * user_data) {
    g_delivered++;
    set_log(g_switch_through, pong, user_data);
}

void pong(enum tevo_log_level, const char *, void * user_data) {
    g_delivered++;
    set_log(g_switch_through, ping, user_data);
}

struct switching_case {
    lib  set_through;
    lib  lines_of;
    int  threads;
    bool main_sets; // the main thread sets the log back to back meanwhile
};

// Threads log while every call of the callback switches the log to another
// callback: sets made from inside callbacks on several threads at once, and
// beside a thread that sets it from outside. Every line is delivered once,
// and a set made afterwards returns with both libraries on its pair.
TEST(LogCallbacks, CallbacksThatSetTheLogOnSeveralThreadsAtOnceNeverWaitForEachOther) {
    std::vector<switching_case> cases;
    for (lib set_through : { lib::speech, lib::tensor }) {
        for (lib lines_of : { lib::speech, lib::tensor }) {
            for (int threads : { 2, 4 }) {
                for (bool main_sets : { false, true }) {
                    cases.push_back({ set_through, lines_of, threads, main_sets });
                }
            }
        }
    }
    for (const switching_case & c : cases) {
        SCOPED_TRACE(std::string("set through the ") + name_of(c.set_through) + ", lines of the " +
                     name_of(c.lines_of) + ", " + std::to_string(c.threads) + " threads" +
                     (c.main_sets ? ", the main thread setting too" : ""));
        const std::string ended = in_child([&c] {
            constexpr int lines = 3000;
            int           data  = 0;
            g_switch_through    = c.set_through;
            kestu_log_set(ping, &data);
            std::atomic<int>         done{ 0 };
            std::vector<std::thread> loggers;
            for (int t = 0; t < c.threads; ++t) {
                loggers.emplace_back([&] {
                    for (int i = 0; i < lines; ++i) {
                        log_line(c.lines_of, i);
                    }
                    done++;
                });
            }
            for (int n = 0; c.main_sets && done < c.threads; ++n) {
                set_log(c.set_through, n % 2 ? ping : pong, &data);
            }
            for (std::thread & t : loggers) {
                t.join();
            }
            if (g_delivered != (long) c.threads * lines) {
                fprintf(stderr, "%ld lines delivered of %d\n", g_delivered.load(), c.threads * lines);
                return 1;
            }
            int last = 0;
            kestu_log_set(quiet, &last);
            return both_on(quiet, &last) ? 0 : 2;
        });
        EXPECT_EQ(ended, "exit 0");
    }
}

// User data that is freed once the set that replaced its callback has
// returned: `payload` is plain memory, as freed memory would be, so that
// the thread checker reports a call that reads it after the free.
struct owned_data {
    int               payload = 7;
    std::atomic<bool> freed{ false };
    std::atomic<int>  calls{ 0 };
    std::atomic<int>  calls_after_free{ 0 };
};

std::atomic<long> g_inner_sets{ 0 };

void owned_callback(enum tevo_log_level, const char *, void * user_data);

// Now and then sets the log itself, to another callback on the data it was
// given, as a logger that hands over to a second one of its own does.
void owned_callback_that_sets(enum tevo_log_level, const char *, void * user_data) {
    auto *     d    = static_cast<owned_data *>(user_data);
    const bool sets = ++d->calls % 16 == 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::yield(); // long enough for an outside set to store its pair meanwhile
    }
    if (d->freed || d->payload != 7) {
        d->calls_after_free++;
    }
    if (sets) {
        g_inner_sets++;
        set_log(g_switch_through, owned_callback, user_data);
    }
}

void owned_callback(enum tevo_log_level level, const char * text, void * user_data) {
    owned_callback_that_sets(level, text, user_data);
}

// Sets from outside a callback, one after another, each freeing the data
// of the pair it replaced once it returns, beside callbacks that set the
// log themselves to that data: once an outside set returns, the pair it
// replaced, and every pair before it, is neither called nor running, and
// nothing set inside a call it waited for brings it back.
TEST(LogCallbacks, ASetFromOutsideWaitsForEveryEarlierPairAndIsNeverUndoneBySetsFromInside) {
    for (lib l : { lib::speech, lib::tensor }) {
        SCOPED_TRACE(name_of(l));
        const std::string ended = in_child([l] {
            constexpr int           n_pairs = 200;
            std::vector<owned_data> data(n_pairs);
            g_switch_through = l;
            set_log(l, owned_callback_that_sets, &data[0]);
            std::atomic<bool>        stop{ false };
            std::vector<std::thread> loggers;
            for (int t = 0; t < 4; ++t) {
                loggers.emplace_back([&, t] {
                    for (int i = 0; !stop; ++i) {
                        log_line((t + i) % 2 == 0 || l == lib::tensor ? lib::tensor : lib::speech, i);
                    }
                });
            }
            for (int k = 1; k < n_pairs; ++k) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                set_log(l, owned_callback_that_sets, &data[k]);
                data[k - 1].freed   = true;
                data[k - 1].payload = -1;
            }
            set_log(l, quiet, nullptr);
            data[n_pairs - 1].freed   = true;
            data[n_pairs - 1].payload = -1;
            const bool both_quiet     = l == lib::tensor || both_on(quiet, nullptr);
            stop                      = true;
            for (std::thread & t : loggers) {
                t.join();
            }
            int late = 0, calls = 0;
            for (const owned_data & d : data) {
                late += d.calls_after_free;
                calls += d.calls;
            }
            if (late != 0 || calls <= n_pairs || g_inner_sets == 0 || !both_quiet) {
                fprintf(stderr, "%d calls after a free, %d calls, %ld sets inside%s\n", late, calls,
                        g_inner_sets.load(), both_quiet ? "" : ", the libraries on other pairs");
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(ended, "exit 0");
    }
}

// ---------------------------------------------------------------------------
// a callback that hands over to the program's logger

// The program's logger, which main frees once the set that replaced it has
// returned.
struct program_logger {
    std::atomic<int> lines{ 0 };
};

void program_log(enum tevo_log_level, const char *, void * user_data) {
    static_cast<program_logger *>(user_data)->lines++;
}

struct handover_case {
    lib  set_through;
    lib  lines_of;
    bool outside_set; // main sets the log while the first line is inside the callback
};

const handover_case * g_handover = nullptr;
std::atomic<bool>     g_first_line_begun{ false };
int                   g_main_data = 0;

// whether the library main sets through is on main's pair
bool mains_pair_stored() {
    tevo_log_callback callback  = nullptr;
    void *            user_data = nullptr;
    if (g_handover->set_through == lib::speech) {
        kestu_log_get(&callback, &user_data);
    } else {
        tevo_log_get(&callback, &user_data);
    }
    return callback == quiet && user_data == &g_main_data;
}

// The start-up log: its first line hands over to the program's logger,
// whose data it was given. When main sets the log meanwhile, the handover
// is made only once main's pair is stored, so that it races main's set at
// every run.
void start_up_log(enum tevo_log_level, const char *, void * user_data) {
    if (g_first_line_begun.exchange(true)) {
        return;
    }
    while (g_handover->outside_set && !mains_pair_stored()) {
        std::this_thread::yield();
    }
    set_log(g_handover->set_through, program_log, user_data);
}

// A thread's first line hands the log over to the program's logger from
// inside the callback. With no set from outside meanwhile, the logger gets
// the lines that follow. When main sets the log while that first line is
// inside the callback, main's set is the one in force once it returns, in
// both libraries when it is the speech library's: main frees the logger,
// and no line reaches it.
TEST(LogCallbacks, AHandoverInsideACallNeverUndoesAnOutsideSetThatWaitedForIt) {
    const handover_case cases[] = {
        { lib::speech, lib::speech, true },  { lib::speech, lib::tensor, true },
        { lib::tensor, lib::tensor, true },  { lib::speech, lib::speech, false },
        { lib::speech, lib::tensor, false }, { lib::tensor, lib::tensor, false },
    };
    for (const handover_case & c : cases) {
        SCOPED_TRACE(std::string("set through the ") + name_of(c.set_through) + ", lines of the " +
                     name_of(c.lines_of) + (c.outside_set ? ", main setting the log meanwhile" : ""));
        const std::string ended = in_child([&c] {
            constexpr int lines = 100;
            g_handover          = &c;
            auto * logger       = new program_logger;
            set_log(c.set_through, start_up_log, logger);
            std::atomic<bool> go_on{ !c.outside_set };
            std::thread       thread([&] {
                log_line(c.lines_of, 0);
                while (!go_on) {
                    std::this_thread::yield();
                }
                for (int i = 1; i < lines; ++i) {
                    log_line(c.lines_of, i);
                }
            });
            if (!c.outside_set) {
                thread.join();
                const int had = logger->lines;
                set_log(c.set_through, quiet, &g_main_data);
                delete logger;
                if (had != lines - 1) {
                    fprintf(stderr, "the program's logger had %d lines of %d\n", had, lines - 1);
                    return 1;
                }
                return 0;
            }
            while (!g_first_line_begun) {
                std::this_thread::yield();
            }
            set_log(c.set_through, quiet, &g_main_data);
            const bool in_force =
                c.set_through == lib::speech ? both_on(quiet, &g_main_data) : mains_pair_stored();
            delete logger;
            go_on = true;
            thread.join();
            if (!in_force) {
                fprintf(stderr, "the handover came after main's set\n");
                return 2;
            }
            return 0;
        });
        EXPECT_EQ(ended, "exit 0");
    }
}

// ---------------------------------------------------------------------------
// a set cancelled in its wait

std::atomic<bool> g_slow_line_begun{ false };
std::atomic<bool> g_slow_line_may_end{ false };
std::atomic<bool> g_slow_line_ended{ false };

void slow_log(enum tevo_log_level, const char * text, void *) {
    if (strcmp(text, "line 0\n") != 0) {
        return;
    }
    g_slow_line_begun = true;
    while (!g_slow_line_may_end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_slow_line_ended = true;
}

// A thread cancelled in a set while that set waits for a slow line: the
// next set from outside still waits for that line, begun before both.
TEST(LogCallbacks, ASetCancelledInItsWaitLeavesTheNextWaitingForEarlierCalls) {
    for (lib l : { lib::speech, lib::tensor }) {
        SCOPED_TRACE(name_of(l));
        const std::string ended = in_child([l] {
            static lib set_through;
            set_through = l;
            set_log(l, slow_log, nullptr);
            std::thread slow([l] { log_line(l, 0); });
            while (!g_slow_line_begun) {
                std::this_thread::yield();
            }
            pthread_t setter;
            auto      body = [](void *) -> void * {
                set_log(set_through, quiet, nullptr);
                return nullptr;
            };
            if (pthread_create(&setter, nullptr, body, nullptr) != 0) {
                return 2;
            }
            // its pair stored, the setter waits for the slow line
            tevo_log_callback callback  = nullptr;
            void *            user_data = nullptr;
            while (callback != quiet) {
                std::this_thread::yield();
                tevo_log_get(&callback, &user_data);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pthread_cancel(setter);
            void * result = nullptr;
            pthread_join(setter, &result);
            if (result != PTHREAD_CANCELED) {
                fprintf(stderr, "the setter returned before the slow line ended\n");
                return 3;
            }
            std::thread ender([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                g_slow_line_may_end = true;
            });
            int data = 0;
            set_log(l, quiet, &data);
            const bool waited = g_slow_line_ended;
            ender.join();
            slow.join();
            if (!waited) {
                fprintf(stderr, "the set returned while the slow line was under way\n");
                return 1;
            }
            return 0;
        });
        EXPECT_EQ(ended, "exit 0");
    }
}

// ---------------------------------------------------------------------------
// callbacks that call the libraries

struct library_call {
    const char *          name;
    std::function<bool()> run; // true when it worked
};

const library_call library_calls[] = {
    { "creates and frees a state",
      [] {
          kestu_state * state = kestu_init_state(g_ctx);
          kestu_free_state(state);
          return state != nullptr;
      } },
    { "loads and frees a model",
      [] {
          kestu_context * ctx = load_shipped_model();
          kestu_free(ctx);
          return ctx != nullptr;
      } },
    { "reads the system information", [] { return kestu_print_system_info()[0] != '\0'; } },
};

const library_call * g_call = nullptr;
std::atomic<int>     g_calls_failed{ 0 };
std::atomic<int>     g_calls_made{ 0 };
thread_local bool    t_calling = false;

// Calls the library on each line of the program's own (not on the lines
// of that call itself).
void calling_callback(enum tevo_log_level, const char * text, void *) {
    if (t_calling || strncmp(text, "line ", 5) != 0) {
        return;
    }
    t_calling = true;
    g_calls_made++;
    g_calls_failed += g_call->run() ? 0 : 1;
    t_calling = false;
}

// Threads log lines of either library whose callback creates states, loads
// models or reads the system text, while another thread sets the log back
// and forth between two pairs of that callback.
TEST(LogCallbacks, CallbacksThatCallTheLibrariesWhileAnotherThreadSetsTheLog) {
    for (const library_call & call : library_calls) {
        for (lib lines_of : { lib::speech, lib::tensor }) {
            SCOPED_TRACE(std::string(call.name) + ", on lines of the " + name_of(lines_of));
            ASSERT_TRUE(load_model_before_the_forks());
            const std::string ended = in_child([&call, lines_of] {
                g_call = &call;
                int a = 0, b = 0;
                kestu_log_set(calling_callback, &a);
                std::atomic<int>         done{ 0 };
                std::vector<std::thread> threads;
                for (int t = 0; t < 2; ++t) {
                    threads.emplace_back([&] {
                        for (int i = 0; i < 2; ++i) {
                            log_line(lines_of, i);
                        }
                        done++;
                    });
                }
                threads.emplace_back([&] {
                    for (int n = 0; done < 2; ++n) {
                        kestu_log_set(calling_callback, n % 2 ? &a : &b);
                    }
                });
                for (std::thread & t : threads) {
                    t.join();
                }
                kestu_log_set(quiet, nullptr);
                if (g_calls_made != 4 || g_calls_failed != 0) {
                    fprintf(stderr, "%d calls, %d failed\n", g_calls_made.load(), g_calls_failed.load());
                    return 2;
                }
                return 0;
            });
            EXPECT_EQ(ended, "exit 0");
        }
    }
}

// Calls the library on the first line of each function that logs (what
// comes before its first ':'), other than lines of such a call itself:
// whatever a line is logged under, the callback may call back in.
std::mutex            g_seen_mutex;
std::set<std::string> g_seen;

void calling_once_per_function(enum tevo_log_level, const char * text, void *) {
    if (t_calling) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        if (!g_seen.insert(std::string(text, strcspn(text, ":"))).second) {
            return;
        }
    }
    t_calling = true;
    g_calls_made++;
    g_calls_failed += g_call->run() ? 0 : 1;
    t_calling = false;
}

// The libraries' own lines, of a model's load, a state's creation and a
// beam-search transcription, with a callback that calls back into the
// libraries.
TEST(LogCallbacks, ACallbackMayCallTheLibrariesOnTheLinesTheyLog) {
    for (const library_call & call : library_calls) {
        SCOPED_TRACE(call.name);
        ASSERT_TRUE(load_model_before_the_forks());
        const std::string ended = in_child([&call] {
            g_call = &call;
            kestu_log_set(calling_once_per_function, nullptr);
            kestu_context * other = load_shipped_model();
            kestu_free(other);
            state_ptr         state(kestu_init_state(g_ctx));
            const clip &      c = sample_clips().at(1);
            kestu_full_params p = worker_params(KESTU_SAMPLING_BEAM_SEARCH);
            p.audio_ctx         = fitted_audio_ctx(c.samples.size());
            p.log_progress      = true;
            const int beam = state ? kestu_full_with_state(g_ctx, state.get(), p, c.samples.data(),
                                                           (int) c.samples.size())
                                   : -100;
            kestu_log_set(quiet, nullptr);
            if (other == nullptr || beam != 0 || text_of(*state) != c.text || g_calls_failed != 0 ||
                g_calls_made < 3) {
                fprintf(stderr, "load %s, beam %d, %d calls, %d failed\n", other ? "ok" : "failed", beam,
                        g_calls_made.load(), g_calls_failed.load());
                return 2;
            }
            return 0;
        });
        EXPECT_EQ(ended, "exit 0");
    }
}

// ---------------------------------------------------------------------------
// callbacks that throw or end their thread

// What a program does that logs: each returns true when the call went on,
// or failed as it is documented to. A callback that ends the thread does it
// on the first line that holds `ends_on` (any line when NULL).
struct logging_work {
    const char *          name;
    std::function<bool()> run;
    const char *          ends_on = nullptr;
};

// a loader of the program's over the shipped model's bytes, which counts
// how often the library closes it
struct counted_loader {
    std::vector<char> bytes;
    size_t            at = 0;
};
std::atomic<int> g_loader_closes{ -1 }; // -1: no such loader made

// the shipped model's bytes, read whole once by the parent
const std::vector<char> & shipped_model_bytes() {
    static const std::vector<char> bytes = [] {
        std::ifstream     f(model_path("digits-tiny-f16.bin"), std::ios::binary | std::ios::ate);
        std::vector<char> b((size_t) f.tellg());
        f.seekg(0);
        f.read(b.data(), (std::streamsize) b.size());
        return b;
    }();
    return bytes;
}

kestu_context * load_through_a_loader() {
    static counted_loader source;
    source.bytes    = shipped_model_bytes();
    source.at       = 0;
    g_loader_closes = 0;
    kestu_model_loader loader;
    loader.context = &source;
    loader.read    = [](void * c, void * out, size_t n) {
        auto * l = static_cast<counted_loader *>(c);
        n        = std::min(n, l->bytes.size() - l->at);
        memcpy(out, l->bytes.data() + l->at, n);
        l->at += n;
        return n;
    };
    loader.eof = [](void * c) {
        auto * l = static_cast<counted_loader *>(c);
        return l->at == l->bytes.size();
    };
    loader.close = [](void *) { g_loader_closes++; };
    return kestu_init_with_params(&loader, cpu_params());
}

// a multilingual random model, written once by the parent
const std::vector<uint8_t> & multilingual_model() {
    static const std::vector<uint8_t> bytes = [] {
        kestu_model_recipe recipe = small_recipe();
        recipe.n_vocab            = 51865; // 99 language tokens
        return kestu_write_model(recipe);
    }();
    return bytes;
}

const logging_work logging_works[] = {
    { "a line of the speech library",
      [] {
          kestu_log_message(TEVO_LOG_LEVEL_ERROR, "line\n");
          return true;
      } },
    { "a line of the tensor library",
      [] {
          tevo_log_internal(TEVO_LOG_LEVEL_ERROR, "line\n");
          return true;
      } },
    { "a model's load",
      [] {
          kestu_context * ctx = load_shipped_model();
          kestu_free(ctx);
          return ctx != nullptr;
      } },
    { "a state's creation",
      [] {
          kestu_state * state = kestu_init_state(g_ctx);
          kestu_free_state(state);
          return state != nullptr;
      } },
    { "a model's load through the program's loader",
      [] {
          kestu_context * ctx = load_through_a_loader();
          kestu_free(ctx);
          return ctx != nullptr;
      },
      "kestu_model_load" },
    { "a transcription with a suppress_pattern that is no expression",
      [] {
          std::vector<float> audio(16000, 0.0f);
          kestu_full_params  p = worker_params();
          p.suppress_pattern   = "([";
          return kestu_full(g_ctx, p, audio.data(), (int) audio.size()) == KESTU_FULL_ERR_SUPPRESS_PATTERN;
      },
      "invalid suppress_pattern" },
    { "a transcription in a language the model lacks",
      [] {
          const std::vector<uint8_t> & bytes = multilingual_model();
          kestu_log_callback           callback;
          void *                       user_data;
          kestu_log_get(&callback, &user_data);
          kestu_log_set(quiet, nullptr);
          ctx_ptr ctx(kestu_init_from_buffer_with_params((void *) bytes.data(), bytes.size(), cpu_params()));
          kestu_log_set(callback, user_data);
          std::vector<float> audio(16000, 0.0f);
          kestu_full_params  p = worker_params();
          p.language           = "xx";
          return ctx != nullptr &&
                 kestu_full(ctx.get(), p, audio.data(), (int) audio.size()) == KESTU_FULL_ERR_UNKNOWN_LANGUAGE;
      } },
};

// After the work: a set from another thread returns (nothing is counted as
// under way), and lines and states are had as before.
std::atomic<int> g_lines_after{ 0 };

int works_afterwards() {
    if (g_loader_closes != -1 && g_loader_closes != 1) {
        fprintf(stderr, "the program's loader was closed %d times\n", g_loader_closes.load());
        return 11;
    }
    std::thread setter([] {
        kestu_log_set([](enum tevo_log_level, const char *, void *) { g_lines_after++; }, nullptr);
    });
    setter.join();
    kestu_log_message(TEVO_LOG_LEVEL_INFO, "after\n");
    tevo_log_internal(TEVO_LOG_LEVEL_INFO, "after\n");
    kestu_state * state = kestu_init_state(g_ctx);
    kestu_free_state(state);
    if (g_lines_after < 2 || state == nullptr) {
        fprintf(stderr, "afterwards: %d lines, %s\n", g_lines_after.load(), state ? "a state" : "no state");
        return 10;
    }
    return 0;
}

void throwing_callback(enum tevo_log_level, const char *, void *) {
    throw std::runtime_error("the program's logger gives up");
}

void int_throwing_callback(enum tevo_log_level, const char *, void *) {
    throw 17;
}

// A callback that throws on every line: the exception ends that call of
// the callback and no more. The work goes on (or fails as documented),
// nothing stays counted as under way, and the libraries work afterwards.
TEST(LogCallbacks, AnExceptionOfTheCallbackEndsItsCallOnly) {
    ASSERT_TRUE(load_model_before_the_forks());
    multilingual_model();
    shipped_model_bytes();
    for (const logging_work & work : logging_works) {
        // an exception of any type, on the first two works (lines themselves)
        const bool a_line = &work < &logging_works[2];
        for (tevo_log_callback thrower : { throwing_callback, int_throwing_callback }) {
            if (thrower == int_throwing_callback && !a_line) {
                continue;
            }
            SCOPED_TRACE(std::string(work.name) +
                         (thrower == throwing_callback ? ", a standard exception" : ", an int"));
            const std::string ended = in_child([&work, thrower] {
                kestu_log_set(thrower, nullptr);
                bool went_on = false;
                try {
                    went_on = work.run();
                } catch (...) {
                    fprintf(stderr, "the exception left the library\n");
                    return 2;
                }
                if (!went_on) {
                    fprintf(stderr, "the work did not go on\n");
                    return 3;
                }
                return works_afterwards();
            });
            EXPECT_EQ(ended, "exit 0");
        }
    }
}

// ends the thread whose work logs, on the line its work names
std::atomic<pthread_t> g_ending_thread{};
std::atomic<bool>      g_cancel{ false };
const char *           g_ends_on = nullptr;

void thread_ending_callback(enum tevo_log_level, const char * text, void *) {
    if (!pthread_equal(pthread_self(), g_ending_thread.load()) ||
        (g_ends_on != nullptr && strstr(text, g_ends_on) == nullptr)) {
        return;
    }
    if (g_cancel) {
        pthread_cancel(pthread_self());
        pthread_testcancel();
    }
    pthread_exit(nullptr);
}

// A callback that ends the thread whose work logged, by pthread_exit or by
// cancelling it: the thread ends cleanly, nothing stays counted as under
// way, and the libraries work afterwards.
TEST(LogCallbacks, AThreadEndedInsideTheCallbackEndsCleanly) {
    ASSERT_TRUE(load_model_before_the_forks());
    multilingual_model();
    shipped_model_bytes();
    for (const logging_work & work : logging_works) {
        for (bool cancel : { false, true }) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
            // a cancellation unwinds as pthread_exit does: under the
            // sanitizers, only on the lines themselves
            if (cancel && &work >= &logging_works[2]) {
                continue;
            }
#endif
            SCOPED_TRACE(std::string(work.name) + (cancel ? ", cancelled" : ", pthread_exit"));
            const std::string ended = in_child([&work, cancel] {
                g_cancel  = cancel;
                g_ends_on = work.ends_on;
                kestu_log_set(thread_ending_callback, nullptr);
                pthread_t thread;
                auto              body = [](void * arg) -> void * {
                    g_ending_thread = pthread_self();
                    static_cast<const logging_work *>(arg)->run();
                    return arg;
                };
                if (pthread_create(&thread, nullptr, body, (void *) &work) != 0) {
                    return 2;
                }
                void * result = nullptr;
                pthread_join(thread, &result);
                if (result != (cancel ? PTHREAD_CANCELED : nullptr)) {
                    fprintf(stderr, "the thread was not ended by its callback\n");
                    return 3;
                }
                return works_afterwards();
            });
            EXPECT_EQ(ended, "exit 0");
        }
    }
}

// ends any thread but the caller's, on its first line
pthread_t g_caller;

void library_thread_ending_callback(enum tevo_log_level, const char *, void *) {
    if (!pthread_equal(pthread_self(), g_caller)) {
        pthread_exit(nullptr);
    }
}

// A callback that ends a thread the library made (one that transcribes a
// chunk of a request split over two processors): the request fails, rather
// than answer without that chunk's words, and the libraries work
// afterwards.
TEST(LogCallbacks, ALibraryThreadEndedInsideTheCallbackFailsItsRequest) {
    ASSERT_TRUE(load_model_before_the_forks());
    const std::string ended = in_child([] {
        std::vector<float> audio;
        for (size_t i : { 0, 7 }) {
            const std::vector<float> & samples = sample_clips().at(i).samples;
            audio.insert(audio.end(), samples.begin(), samples.end());
            audio.resize(audio.size() + 8000, 0.0f);
        }
        kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 1);
        g_caller            = pthread_self();
        kestu_log_set(library_thread_ending_callback, nullptr);
        const int status = kestu_full_parallel(g_ctx, p, audio.data(), (int) audio.size(), 2);
        if (status != KESTU_FULL_ERR_INTERNAL) {
            fprintf(stderr, "status %d with a chunk's thread ended\n", status);
            return 1;
        }
        kestu_log_set(quiet, nullptr);
        const int again = kestu_full_parallel(g_ctx, p, audio.data(), (int) audio.size(), 2);
        return again == 0 ? works_afterwards() : 2;
    });
    EXPECT_EQ(ended, "exit 0");
}

} // namespace
