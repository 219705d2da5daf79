// A child forked while another thread of its parent is inside either
// library: whatever lock or first-use set-up that thread held, the child
// loads a model and transcribes as a fresh process would. Records being
// made on first use and the locks around the i-quant grids, caught held at
// the fork; a program whose threads keep calling the library (setting the
// log, creating and freeing states, loading models, transcribing, making
// the process's first calls) forking children that load the shipped model
// and transcribe; and no function-local static with a guard in either
// library, which a child would wait on forever.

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
#include <cstdio>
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
    static tevo_once<int> record;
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
        static tevo_once<int> outer;
        const int             got = outer.get([] { return record.get([] { return 2; }) + 10; });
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

// What a forked child does: load the shipped model from its file and
// transcribe the clip on two threads. Exit status 0 when the text is the
// clip's.
[[noreturn]] void child_loads_and_transcribes(const clip & c) {
    kestu_context * ctx = kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params());
    if (ctx == nullptr) {
        _exit(1);
    }
    kestu_full_params p = worker_params(KESTU_SAMPLING_GREEDY, 2);
    p.audio_ctx         = fitted_audio_ctx(c.samples.size());
    if (kestu_full(ctx, p, c.samples.data(), (int) c.samples.size()) != 0) {
        _exit(2);
    }
    const bool right = text_of(*ctx->state) == c.text;
    kestu_free(ctx);
    _exit(right ? 0 : 3);
}

// The program's own lock, which its prepare handler takes before every fork
// and one of its threads holds around library calls of its own (creating
// and freeing states, which takes several of the library's locks).
std::mutex program_lock;
void       program_prepare() { program_lock.lock(); }
void       program_release() { program_lock.unlock(); }

struct call_kind {
    const char * name;
    // the parent loads the model before its threads start
    bool loaded_first;
    // the call allocates memory
    bool allocates;
    // one library call of the thread; ctx is the parent's context
    std::function<void(kestu_context * ctx, const clip & c)> call;
};

// One program, forked from the test so that the library is new in it: it
// registers its own fork handlers, starts a thread repeating the kind's call
// and, with a model loaded, one that calls the library under the program's
// lock, then forks children at the given times after the threads start, one
// after another. Exit status 0 when every child transcribed within the limit.
[[noreturn]] void program(const call_kind & kind, const clip & c, const std::vector<int> & fork_at_us) {
    pthread_atfork(program_prepare, program_release, program_release);
    kestu_log_set(silent, nullptr);
    kestu_context * ctx = nullptr;
    if (kind.loaded_first) {
        ctx = kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params());
        if (ctx == nullptr) {
            _exit(90);
        }
    }
    std::atomic<bool> stop{ false };
    std::thread       caller([&] {
        while (!stop) {
            kind.call(ctx, c);
        }
    });
    std::thread locked_caller([&] {
        while (!stop && ctx != nullptr) {
            {
                std::lock_guard<std::mutex> lock(program_lock);
                kestu_free_state(kestu_init_state(ctx));
            }
            sleep_us(1000); // lets a fork have the lock
        }
    });

    const auto start  = std::chrono::steady_clock::now();
    int        status = 0;
    for (size_t i = 0; i < fork_at_us.size() && status == 0; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(fork_at_us[i]));
        const pid_t pid = fork();
        if (pid == 0) {
            child_loads_and_transcribes(c);
        }
        const int child = pid > 0 ? forked_child::status_within(pid, 60) : 99;
        if (child != 0) {
            fprintf(stderr, "%s: child %zu forked %d us after the threads started: %s %d\n", kind.name, i,
                    fork_at_us[i], child == forked_child::HUNG ? "hung" : "status", child);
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

TEST(ForkDuringCalls, AChildLoadsAndTranscribesWhateverAnotherThreadWasDoingInTheLibrary) {
    const clip & c = sample_clips().at(1); // the shortest
    auto load = [](kestu_context *, const clip &) {
        kestu_free(kestu_init_from_file_with_params(model_path("digits-tiny-f16.bin").c_str(), cpu_params()));
    };
    const std::vector<call_kind> kinds = {
        { "setting the log", true, false, [](kestu_context *, const clip &) { kestu_log_set(silent, nullptr); } },
        { "creating and freeing states", true, true,
          [](kestu_context * ctx, const clip &) { kestu_free_state(kestu_init_state(ctx)); } },
        { "loading and freeing models", true, true, load },
        { "transcribing", true, true,
          [](kestu_context * ctx, const clip & clip) {
              kestu_full_params p = worker_params(KESTU_SAMPLING_BEAM_SEARCH, 2);
              p.beam_width        = 2;
              p.audio_ctx         = fitted_audio_ctx(clip.samples.size());
              kestu_full(ctx, p, clip.samples.data(), (int) clip.samples.size());
          } },
    };
    // children a few milliseconds apart while the calls repeat
    std::vector<int> spaced;
    for (int i = 0; i < 6; ++i) {
        spaced.push_back(2000 + 15000 * i);
    }
    for (const call_kind & kind : kinds) {
        if (kind.allocates && !allocating_threads_fork_safely) {
            continue;
        }
        SCOPED_TRACE(kind.name);
        const pid_t pid = fork();
        if (pid == 0) {
            program(kind, c, spaced);
        }
        ASSERT_GT(pid, 0);
        EXPECT_EQ(forked_child::status_within(pid, 600), 0);
    }

    // The process's first calls, where every record made on first use is
    // made (the backend registry, the CPU device, the engine's tables): a
    // new program for each moment of the fork.
    if (!allocating_threads_fork_safely) {
        return;
    }
    const call_kind first = { "making the first calls", false, true, load };
    SCOPED_TRACE(first.name);
    for (int at_us : { 0, 200, 500, 1000, 2000, 4000, 8000 }) {
        const pid_t pid = fork();
        if (pid == 0) {
            program(first, c, { at_us });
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

} // namespace
