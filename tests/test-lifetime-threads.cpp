// Threads that transcribe while the process ends, in lifetime-program (see
// test-lifetime.cpp): by exit from main, by returning from main, by exit
// from another thread. A file of its own, which also runs under the thread
// sanitizer: it sees, in every run, what the other builds see in some.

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

} // namespace
