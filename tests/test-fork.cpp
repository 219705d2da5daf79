// A child forked while another thread of its parent is inside either
// library: whatever lock or first-use set-up that thread held, the child
// loads a model and transcribes as a fresh process would. Records being
// made on first use and the locks around the i-quant grids, caught held at
// the fork; a program whose threads keep calling the library (setting the
// log, creating and freeing states, loading models, transcribing, making
// the process's first calls) forking children that load the shipped model
// and transcribe; and no function-local static with a guard in either
// library, which a child would wait on forever; nor any start-up code or
// exit-time destructor.

#include "core/impl.h"
#include "core/once.h"
#include "forked-child.h"
#include "full-test-helpers.h"
#include "quant-test-helpers.h"
#include "quants/iquants.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace full_test;

void sleep_us(int us) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

TEST(ForkOnce, AChildMakesTheRecordAnotherThreadWasMakingAtTheFork) {
    tevo_once<int>        record;
    std::atomic<bool>     inside{ false };
    std::atomic<bool>     finish{ false };
    int                   makes = 0;
    std::thread           maker([&] {
        record.get([&] {
            ++makes;
            inside = true;
            while (!finish) {
                sleep_us(100);
            }
            return 1;
        });
    });
    while (!inside) {
        sleep_us(100);
    }

    const pid_t pid = fork();
    if (pid == 0) {
        // a record that needs another one while it is made, as the backend
        // registry needs the CPU device
        tevo_once<int> outer;
        const int      got = outer.get([&] { return record.get([] { return 2; }) + 10; });
        _exit(got == 12 && record.get([] { return 3; }) == 2 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(forked_child::status_within(pid, 60), 0); // HUNG when the child waits on the parent's maker

    finish = true;
    maker.join();
    EXPECT_EQ(record.get([] { return 4; }), 1);
    EXPECT_EQ(makes, 1);
}

// The critical section and a grid's lock held by a thread that quantizes
// when the fork comes: the child builds, frees and quantizes against the
// grids all the same.
TEST(ForkLocks, AChildQuantizesWhileTheParentsQuantizerHeldTheGridLocks) {
    std::mt19937             rng(5);
    const std::vector<float> x = qt::gaussian_row(256 * 2, rng);
    const tevo_type          t = TEVO_TYPE_IQ3_XXS;
    std::vector<uint8_t>     want(tevo_row_size(t, 256) * 2);
    ASSERT_EQ(tevo_quantize_chunk(t, x.data(), want.data(), 0, 2, 256, nullptr), want.size());

    std::atomic<bool> holding{ false };
    std::atomic<bool> finish{ false };
    std::thread       quantizer([&] {
        tevo_quantize_init(t);
        tevo_iq_grid_reader grid(t);
        tevo_critical_section_start();
        holding = true;
        while (!finish) {
            sleep_us(100);
        }
        tevo_critical_section_end();
    });
    while (!holding) {
        sleep_us(100);
    }

    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<uint8_t> q(want.size());
        tevo_quantize_free();
        const bool same = tevo_quantize_chunk(t, x.data(), q.data(), 0, 2, 256, nullptr) == q.size() && q == want;
        tevo_quantize_free();
        tevo_quantize_init(TEVO_TYPE_IQ3_S);
        _exit(same ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(forked_child::status_within(pid, 60), 0);

    finish = true;
    quantizer.join();
    std::vector<uint8_t> q(want.size());
    EXPECT_EQ(tevo_quantize_chunk(t, x.data(), q.data(), 0, 2, 256, nullptr), q.size());
    EXPECT_EQ(q, want);
}

void silent(enum tevo_log_level, const char *, void *) {}

// A log callback that holds the thread creating a state on the shipped
// model in the middle of it, after its first scheduler is sized, until told
// to go on.
struct held_logger {
    std::atomic<bool> hold{ true };
    std::atomic<bool> held{ false };
    std::atomic<bool> go_on{ false };
};

void hold_mid_state(enum tevo_log_level, const char * text, void * data) {
    auto * h = (held_logger *) data;
    if (h->hold && strstr(text, "compute buffer (conv)") != nullptr) {
        h->held = true;
        while (!h->go_on) {
            sleep_us(100);
        }
    }
}

TEST(ForkLocks, AChildCreatesAStateOnAContextAnotherThreadWasCreatingOneOn) {
    kestu_context * ctx = shared_model("digits-tiny-f16.bin");
    ASSERT_NE(ctx, nullptr);
    const clip & c = sample_clips().at(1);
    held_logger  h;
    kestu_log_set(hold_mid_state, &h);
    std::thread creator([&] { kestu_free_state(kestu_init_state(ctx)); });
    while (!h.held) {
        sleep_us(100);
    }

    const pid_t pid = fork();
    if (pid == 0) {
        h.hold              = false;
        kestu_state * state = kestu_init_state(ctx);
        if (state == nullptr) {
            _exit(1);
        }
        kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 2);
        p.audio_ctx         = fitted_audio_ctx(c.samples.size());
        const int status    = kestu_full_with_state(ctx, state, p, c.samples.data(), (int) c.samples.size());
        _exit(status == 0 && text_of(*state) == c.text ? 0 : 2);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(forked_child::status_within(pid, 60), 0);

    h.go_on = true;
    creator.join();
    kestu_log_set(silent, nullptr);
}

// What a forked child does: load the shipped model from its file and
// transcribe the clip on two threads; with the parent's context, also
// create a state on that and transcribe with it. Exit status 0 when each
// text is the clip's.
[[noreturn]] void child_loads_and_transcribes(kestu_context * parents, const clip & c) {
    kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 2);
    p.audio_ctx         = fitted_audio_ctx(c.samples.size());
    kestu_context * ctx = kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params());
    if (ctx == nullptr) {
        _exit(1);
    }
    if (kestu_full(ctx, p, c.samples.data(), (int) c.samples.size()) != 0 || text_of(*ctx->state) != c.text) {
        _exit(2);
    }
    kestu_free(ctx);
    if (parents != nullptr) {
        kestu_state * state = kestu_init_state(parents);
        if (state == nullptr) {
            _exit(3);
        }
        if (kestu_full_with_state(parents, state, p, c.samples.data(), (int) c.samples.size()) != 0 ||
            text_of(*state) != c.text) {
            _exit(4);
        }
    }
    _exit(0);
}

// The program's own lock, which its prepare handler takes before every fork
// and one of its threads holds around library calls of its own (creating
// and freeing states, which takes several of the library's locks).
std::mutex program_lock;
void       program_prepare() { program_lock.lock(); }
void       program_release() { program_lock.unlock(); }

struct call_kind {
    const char * name;
    // the call allocates memory
    bool allocates;
    // one library call of the thread; ctx is the program's context, or NULL
    // when the program makes its first calls
    std::function<void(kestu_context * ctx, const clip & c)> call;
};

// One program, forked from the test so that the library is new in it: it
// registers its own fork handlers; with a model loaded first, it starts a
// thread that calls the library under the program's lock; it starts a
// thread repeating the kind's call, then forks a child after each pause
// (from the start of the threads, then from the end of the child before),
// one after another. Exit status 0 when every child transcribed within the
// limit.
[[noreturn]] void program(const call_kind & kind, bool loaded_first, const clip & c,
                          const std::vector<int> & pauses_us) {
    pthread_atfork(program_prepare, program_release, program_release);
    kestu_log_set(silent, nullptr);
    kestu_context * ctx = nullptr;
    if (loaded_first) {
        ctx = kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params());
        if (ctx == nullptr) {
            _exit(90);
        }
    }
    std::atomic<bool> stop{ false };
    std::atomic<int>  running{ 0 };
    std::thread       locked_caller([&] {
        ++running;
        while (!stop && ctx != nullptr) {
            {
                std::lock_guard<std::mutex> lock(program_lock);
                kestu_free_state(kestu_init_state(ctx));
            }
            sleep_us(1000); // lets a fork have the lock
        }
    });
    std::thread caller([&] {
        ++running;
        while (!stop) {
            kind.call(ctx, c);
        }
    });
    // The pauses count from when both threads run their own code: a thread
    // that is starting allocates (under the address sanitizer, in its
    // runtime, whose lock a fork must not catch held).
    while (running < 2) {
        sleep_us(100);
    }

    int status = 0;
    for (size_t i = 0; i < pauses_us.size() && status == 0; ++i) {
        sleep_us(pauses_us[i]);
        const pid_t pid = fork();
        if (pid == 0) {
            child_loads_and_transcribes(ctx, c);
        }
        const int child = pid > 0 ? forked_child::status_within(pid, 60) : 99;
        if (child != 0) {
            fprintf(stderr, "%s: child %zu, forked %d us after the %s: %s %d\n", kind.name, i, pauses_us[i],
                    i == 0 ? "threads started" : "child before", child == forked_child::HUNG ? "hung" : "status",
                    child);
            status = 1;
        }
    }
    // the threads may be inside the library: leave without joining them
    _exit(status);
}

// The address sanitizer's own allocator is not safe in a child forked while
// another thread of the parent allocates (a lock of its, held at the fork,
// is never released there): under it, only the kinds of call that allocate
// nothing run.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool allocating_threads_fork_safely = false;
#else
constexpr bool allocating_threads_fork_safely = true;
#endif

void load_and_free(kestu_context *, const clip &) {
    kestu_free(kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params()));
}

const call_kind call_kinds[] = {
    { "setting the log", false, [](kestu_context *, const clip &) { kestu_log_set(silent, nullptr); } },
    { "creating and freeing states", true,
      [](kestu_context * ctx, const clip &) { kestu_free_state(kestu_init_state(ctx)); } },
    { "loading and freeing models", true, load_and_free },
    { "transcribing", true,
      [](kestu_context * ctx, const clip & clip) {
          kestu_full_params p = worker_params(KESTU_SAMPLING_BEAM_SEARCH, 2);
          p.beam_width        = 2;
          p.audio_ctx         = fitted_audio_ctx(clip.samples.size());
          kestu_full(ctx, p, clip.samples.data(), (int) clip.samples.size());
      } },
};

class ForkDuringCalls : public testing::TestWithParam<int> {};

TEST_P(ForkDuringCalls, AChildLoadsAndTranscribesWhateverAnotherThreadWasDoingInTheLibrary) {
    const call_kind & kind = call_kinds[GetParam()];
    if (kind.allocates && !allocating_threads_fork_safely) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be forked while another thread allocates";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        program(kind, true, sample_clips().at(1), { 2000, 9000, 500, 15000 }); // the shortest clip
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(forked_child::status_within(pid, 250), 0) << kind.name;
}

// "setting the log" -> SettingTheLog
std::string kind_name(const testing::TestParamInfo<int> & info) {
    std::string name;
    bool        up = true;
    for (const char * p = call_kinds[info.param].name; *p != '\0'; ++p) {
        if (*p == ' ') {
            up = true;
        } else {
            name += up ? (char) toupper((unsigned char) *p) : *p;
            up = false;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForkDuringCalls, testing::Range(0, (int) std::size(call_kinds)), kind_name);

// The process's first calls, where every record made on first use is made
// (the backend registry, the CPU device, the engine's tables): a new program
// for each moment of the fork.
TEST(ForkDuringFirstCalls, AChildLoadsAndTranscribesWhateverAnotherThreadWasMaking) {
    if (!allocating_threads_fork_safely) {
        GTEST_SKIP() << "the sanitizer's allocator cannot be forked while another thread allocates";
    }
    const call_kind first = { "making the first calls", true, load_and_free };
    for (int at_us : { 0, 200, 500, 1000, 2000, 4000, 8000 }) {
        const pid_t pid = fork();
        if (pid == 0) {
            program(first, false, sample_clips().at(1), { at_us });
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(forked_child::status_within(pid, 120), 0) << "forked " << at_us << " us after the first call";
    }
}

// Every function-local static of the two libraries with a guard (one that
// is not constant-initialised, or has a destructor): a child forked while a
// thread of its parent was making one waits on the guard forever. The
// library's records go through tevo_once or are made before main instead.
// The standard library's regular-expression matchers of the POSIX grammars
// hold such statics, but only the ECMAScript grammar is ever compiled.
TEST(ForkStatics, NeitherLibraryHasAGuardedStatic) {
    for (const char * library : { TEVO_LIBRARY_FILE, KESTU_LIBRARY_FILE }) {
        SCOPED_TRACE(library);
        FILE * nm = popen((std::string("nm -C --defined-only ") + library + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(nm, nullptr);
        std::string guarded;
        int         lines = 0;
        char        line[4096];
        while (fgets(line, sizeof(line), nm) != nullptr) {
            ++lines;
            const std::string l(line);
            if (l.find("guard variable for ") != std::string::npos &&
                l.find("guard variable for std::__detail::_AnyMatcher<std::__cxx11::regex_traits<char>, false, ") ==
                    std::string::npos) {
                guarded += l;
            }
        }
        EXPECT_EQ(pclose(nm), 0);
        EXPECT_GT(lines, 100); // nm read the library
        EXPECT_EQ(guarded, "");
    }
}

// Start-up code and exit-time destructors in the two libraries' objects: a
// table made by start-up code is not there yet for a program's own global
// constructors, which may run first, and one destroyed at exit is gone
// under exit handlers and threads still using it. Start-up code shows as
// an .init_array (or .ctors) section, an exit-time destructor as a call of
// __cxa_atexit (of __cxa_thread_atexit for a thread_local one).
TEST(LibraryStatics, NeitherLibraryHasStartUpCodeOrExitTimeDestructors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers give every object start-up code of their own";
#endif
    for (const char * library : { TEVO_LIBRARY_FILE, KESTU_LIBRARY_FILE }) {
        SCOPED_TRACE(library);
        std::string found;
        int         members = 0;
        FILE *      objdump = popen((std::string("objdump -h ") + library + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(objdump, nullptr);
        std::string member;
        char        line[4096];
        while (fgets(line, sizeof(line), objdump) != nullptr) {
            const std::string l(line);
            const size_t      format = l.find(":     file format ");
            if (format != std::string::npos) {
                member = l.substr(0, format);
                ++members;
                continue;
            }
            for (const char * section : { " .init_array", " .ctors", " .preinit_array", " .fini_array", " .dtors" }) {
                if (l.find(section) != std::string::npos) {
                    found += member + ":" + section + "\n";
                }
            }
        }
        EXPECT_EQ(pclose(objdump), 0);
        EXPECT_GT(members, 10); // objdump read the library

        FILE * nm = popen((std::string("nm -A ") + library + " 2>/dev/null").c_str(), "r");
        ASSERT_NE(nm, nullptr);
        while (fgets(line, sizeof(line), nm) != nullptr) {
            const std::string l(line);
            for (const char * call : { " U __cxa_atexit\n", " U atexit\n", " U __cxa_thread_atexit\n",
                                       " U __cxa_thread_atexit_impl\n" }) {
                if (l.size() >= strlen(call) && l.compare(l.size() - strlen(call), strlen(call), call) == 0) {
                    found += l;
                }
            }
        }
        EXPECT_EQ(pclose(nm), 0);
        EXPECT_EQ(found, "");
    }
}

} // namespace
