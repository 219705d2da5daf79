// Programs that use the two libraries for their whole life, each run as a
// process of its own: lifetime-program, linked as any program links them
// (its own objects first, then the static libraries), so that its start-up
// code runs before the libraries' and its exit code after. Before main, from
// a global object's constructor; while the process ends, from a destructor
// and exit handlers (threads that transcribe then: test-lifetime-threads);
// and in child fork handlers of the program's own, registered before
// anything of the libraries has run, which a child runs before any other
// code, both where the kernel zeroes the libraries' process-local pages in
// a forked child and where it refuses (a filter of the program's has it
// refuse). Every model type the library stores
// differently: F16, F32, Q8_0, and Q4_0, whose weights are repacked at
// load. Each run has a time limit; the test checks how it ended, every line
// it printed and that it printed nothing on standard error.

#include "lifetime-test-helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <tuple>

namespace {

using namespace full_test;
using namespace lifetime_test;

TEST(LifetimeModels, TheQ4_0ModelsWeightsAreRepackedAtLoad) {
    log_capture log;
    ctx_ptr     ctx(kestu_init_from_file_with_params(models->path("q4_0").c_str(), cpu_params()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_GT(log.count("CPU_REPACK"), 0);
}

class BeforeMain : public testing::TestWithParam<const char *> {};

// A global object's constructor sets the log, lists the devices, loads the
// model, transcribes, transcribes on a second state by beam search and forks
// a child that transcribes, all before the libraries' own start-up code has
// run; main then transcribes with that context and state again. Each model
// type with its own beam width.
TEST_P(BeforeMain, AGlobalObjectsConstructorLoadsTranscribesAndForks) {
    const std::string model = GetParam();
    const auto        type  = std::find(std::begin(model_types), std::end(model_types), model);
    const std::string beam  = std::to_string(2 + (type - std::begin(model_types)));
    const program_run run   = run_program({ "before-main", beam, KESTU_MODELS_DIR, models->path(model) });
    expect_clean_run(run, "CPU device listed: yes\n"
                          "before main, context: " + text(0) + "\n"
                          "before main, state (beam " + beam + "): " + text(2) + "\n"
                          "before main, child: exit 0\n"
                          "main, context: " + text(1) + "\n"
                          "main, state: " + text(3) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Models, BeforeMain, testing::ValuesIn(model_types), model_name);

class AtExit : public testing::TestWithParam<const char *> {};

// While the process ends, code of the program's transcribes with the
// context main loaded, with a new state on it and with a new context: a
// global object's destructor, and exit handlers registered before the
// libraries' start-up code, in main before their first use and after it.
TEST_P(AtExit, ExitCodeTranscribesWithTheContextAStateAndANewContext) {
    const std::string model = models->path(GetParam());
    for (const char * how : { "destructor", "atexit-at-start", "atexit-before-use", "atexit-after-use" }) {
        SCOPED_TRACE(how);
        expect_clean_run(run_program({ "at-exit", how, KESTU_MODELS_DIR, model }),
                         "main: " + text(0) + "\n"
                         "at exit, context: " + text(1) + "\n"
                         "at exit, new state: " + text(2) + "\n"
                         "at exit, new context: " + text(3) + "\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Models, AtExit, testing::ValuesIn(model_types), model_name);

struct fork_handler_case {
    const char * kind;
    const char * registrar;
};

void PrintTo(const fork_handler_case & c, std::ostream * os) {
    *os << c.kind << ", handler registered by " << c.registrar;
}

// A run where the kernel takes the advice needs a kernel that does: else
// both runs would be of the refusal.
void skip_unless_the_kernel_can(wipe_on_fork kernel) {
    if (kernel == wipe_on_fork::taken && !kernel_takes_wipe_on_fork()) {
        GTEST_SKIP() << "this kernel refuses MADV_WIPEONFORK itself: only the runs where it refuses are had";
    }
}

class ForkHandler : public testing::TestWithParam<std::tuple<fork_handler_case, wipe_on_fork>> {};

// A child fork handler of the program's, registered before anything of
// the libraries has run (by a priority constructor, or by a global
// object's constructor), runs first in each child: it sets the log while
// the parent's threads set it and make states (under the address sanitizer
// they only set it: see the program), or transcribes on the context the
// parent ran on two threads, or makes a state on it and transcribes; or
// all of it (sets the log, makes a state and transcribes on it and on the
// context) while the parent's threads set the log, make and free states,
// load models and transcribe (under the address sanitizer, only set the
// log). The child then transcribes again (everything: loads a model of its
// own), and with the new state counts its threads: itself and the state's
// one worker, as a process that forked nothing has. Each where the kernel
// zeroes the libraries' process-local pages in the child and where it
// refuses, so that the libraries zero them themselves. Every child ends,
// and right.
TEST_P(ForkHandler, AProgramsChildHandlerUsesTheLibraryFirstInTheChild) {
    const auto & [c, kernel] = GetParam();
    skip_unless_the_kernel_can(kernel);
    const std::string kind = c.kind;
    const program_run run  = run_program({ "fork-handler", kind, KESTU_MODELS_DIR, models->path("f16"), c.registrar },
                                         environment_for(kernel));
    std::string       want = "before the forks: " + text(0) + "\n";
    if (kind == "new-state") {
        want += "workers of a state run on two threads: 1\n";
    }
    for (int i = 0; i < (kind == "set-log" ? 5 : 3); ++i) {
        want += "child " + std::to_string(i) + ": exit 0\n";
    }
    expect_clean_run(run, want);
}

// "new-state" -> "NewState"
std::string camel(const char * words) {
    std::string name;
    bool        up = true;
    for (const char * p = words; *p != '\0'; ++p) {
        if (*p == '-') {
            up = true;
        } else {
            name += up ? (char) toupper((unsigned char) *p) : *p;
            up = false;
        }
    }
    return name;
}

// the cases where the kernel zeroes the pages keep the names they had
// before there were others
std::string kernel_suffix(wipe_on_fork kernel) {
    return kernel == wipe_on_fork::taken ? "" : "WipeOnForkRefused";
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForkHandler,
                         testing::Combine(testing::Values(fork_handler_case{ "set-log", "constructor" },
                                                          fork_handler_case{ "set-log", "object" },
                                                          fork_handler_case{ "transcribe", "constructor" },
                                                          fork_handler_case{ "transcribe", "object" },
                                                          fork_handler_case{ "new-state", "constructor" },
                                                          fork_handler_case{ "new-state", "object" },
                                                          fork_handler_case{ "everything", "constructor" },
                                                          fork_handler_case{ "everything", "object" }),
                                          testing::Values(wipe_on_fork::taken, wipe_on_fork::refused)),
                         [](const testing::TestParamInfo<std::tuple<fork_handler_case, wipe_on_fork>> & info) {
                             const fork_handler_case & c = std::get<0>(info.param);
                             return camel(c.kind) + "By" + camel(c.registrar) + kernel_suffix(std::get<1>(info.param));
                         });

// Where the kernel refuses to zero the libraries' pages at a fork, a child
// that ran no fork handler zeroes them at its first use, on one thread,
// while another thread forks a grandchild: every grandchild logs, whatever
// moment of the zeroing its fork found (a child waits for no thread it
// does not have).
TEST(WipeOnForkRefused, AForkWhileAChildZeroesThePagesLeavesAGrandchildThatLogs) {
    const program_run run = run_program({ "fork-while-renewing", "300" }, environment_for(wipe_on_fork::refused));
    expect_clean_run(run, "300 grandchildren logged\n");
}

class PidNamespace : public testing::TestWithParam<const char *> {};

// Where the kernel refuses to zero the libraries' pages at a fork, the
// first process of a pid namespace forks a child into another, where it has
// its parent's id, while a thread of the parent waits in a set of the log
// for a slow call: the child, in a fork handler of the program's that runs
// before the libraries' or after the fork, sets the log and transcribes on
// the context its parent used, as a new process does.
TEST_P(PidNamespace, AChildWithItsParentsIdFindsTheLibrariesNew) {
    const std::string where = GetParam();
    const program_run run   = run_program({ "pid-namespace", where, KESTU_MODELS_DIR, models->path("f16") },
                                          environment_for(wipe_on_fork::refused));
    if (run.out.rfind("no pid namespaces here", 0) == 0) {
        GTEST_SKIP() << run.out;
    }
    std::string want = "the parent: " + text(0) + "\n"
                       "the child's id is its parent's: yes\n";
    if (where == "handler") {
        want += "the child, in the fork handler: " + text(0) + "\n";
    }
    want += "the child, after the fork: " + text(1) + "\n"
            "the child: exit 0\n";
    expect_clean_run(run, want);
}

INSTANTIATE_TEST_SUITE_P(WipeOnForkRefused, PidNamespace, testing::Values("handler", "main"),
                         [](const testing::TestParamInfo<const char *> & info) { return camel(info.param); });

} // namespace
