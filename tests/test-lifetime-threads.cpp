// Threads in new processes of lifetime-program (see test-lifetime.cpp):
// threads that transcribe while the process ends (by exit from main, by
// returning from main, by exit from another thread), and threads that load
// while a log callback sets the log at start-up. A file of its own, which
// also runs under the thread sanitizer: it sees, in every run, what the
// other builds see in some.

#include "lifetime-test-helpers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace lifetime_test;

class ThreadsAtExit : public testing::TestWithParam<const char *> {};

// Three threads transcribe in a loop, each on a state of its own, when the
// process ends: by exit from main, by returning from main, by exit from
// another thread, each at three moments after their first transcriptions
// began. Where the end finds them differs from run to run, so a library
// that fails here fails some of the runs.
TEST_P(ThreadsAtExit, TheProcessEndsAsAskedWhileThreadsTranscribe) {
    const std::string model = models->path(GetParam());
    for (const char * how : { "exit", "return", "exit-from-thread" }) {
        for (int delay_ms : { 0, 20, 60 }) {
            SCOPED_TRACE(std::string(how) + " " + std::to_string(delay_ms) + " ms after the first transcriptions");
            expect_clean_run(run_program({ "threads-at-exit", how, KESTU_MODELS_DIR, model, std::to_string(delay_ms) }),
                             "");
        }
    }
}

// the repacked weights and the plain ones
INSTANTIATE_TEST_SUITE_P(Models, ThreadsAtExit, testing::Values("q4_0", "f16"), model_name);

// A program's log for its start: main sets a callback that, at the first
// line each thread gives it, sets the log to another from inside the
// callback, while two threads each load a model and transcribe; their
// first lines meet in the callback, so both set it there at about the same
// moment. In new processes (where the two threads meet differs from run to
// run), each with its time limit: every run ends, with both texts right.
TEST(LogAtStart, ACallbackSetsTheLogAtEachThreadsFirstLineWhileTwoThreadsLoad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int runs = 3; // a run takes seconds there; the release build tries the many meetings
#else
    const int runs = 20;
#endif
    const std::string want = "first lines met in the callback: yes\n"
                             "thread 0: " + text(0) + "\n"
                             "thread 1: " + text(1) + "\n";
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        expect_clean_run(run_program({ "log-at-start", "first-line", KESTU_MODELS_DIR, models->path("f16") }), want);
        if (HasFailure()) {
            break; // one run's ending says it; a hang would hold up the rest
        }
    }
}

} // namespace
