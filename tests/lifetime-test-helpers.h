// Runs of lifetime-program (lifetime-program.cpp) for the lifetime tests:
// the quantized models they load, written once per test process; a run with
// a time limit, its output and how it ended; and what a clean run is.
// KESTU_LIFETIME_PROGRAM and KESTU_MODELS_DIR come from the build.

#pragma once

#include "forked-child.h"
#include "full-test-helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

extern char ** environ;

namespace lifetime_test {

using namespace full_test;

// A run that takes longer has hung: one takes well under a second here and
// a few seconds under the sanitizers, its children a part of that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int RUN_LIMIT_S = 150;
#else
constexpr int RUN_LIMIT_S = 60;
#endif

// The quantized models, written from the shipped F32 model into a directory
// of this process's own on first use and removed when the tests end.
class quantized_models : public testing::Environment {
public:
    std::string path(const std::string & type) {
        if (type == "f16" || type == "f32") {
            return model_path("digits-tiny-" + type + ".bin");
        }
        const std::string file = dir() + "/digits-tiny-" + type + ".bin";
        if (access(file.c_str(), R_OK) != 0) {
            std::ifstream              in(model_path("digits-tiny-f32.bin"), std::ios::binary);
            const std::vector<uint8_t> f32((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // file types as the model writer's --requantize names them
            const std::vector<uint8_t> bytes = kestu_requantize_model(f32, type == "q8_0" ? 7 : 2);
            std::ofstream              out(file, std::ios::binary);
            out.write((const char *) bytes.data(), (std::streamsize) bytes.size());
            EXPECT_TRUE(out.good()) << file;
        }
        return file;
    }

    // a file for a run's output, in the same directory
    std::string scratch(const std::string & name) { return dir() + "/" + name; }

    void TearDown() override {
        if (!dir_.empty()) {
            for (const char * f : { "digits-tiny-q8_0.bin", "digits-tiny-q4_0.bin", "out", "err" }) {
                unlink((dir_ + "/" + f).c_str());
            }
            rmdir(dir_.c_str());
        }
    }

private:
    const std::string & dir() {
        if (dir_.empty()) {
            char made[] = "/tmp/test-lifetime-XXXXXX";
            EXPECT_NE(mkdtemp(made), nullptr);
            dir_ = made;
        }
        return dir_;
    }

    std::string dir_;
};

inline quantized_models * const models =
    static_cast<quantized_models *>(testing::AddGlobalTestEnvironment(new quantized_models));

inline std::string file_text(const std::string & path) {
    std::ifstream     f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct program_run {
    int         status = forked_child::HUNG; // as waitpid gives it
    std::string out;
    std::string err;
};

// The program with its arguments, in a process group of its own, so that a
// run that hangs is killed with the children it forked. `env` holds
// NAME=VALUE entries that it gets besides (or in place of) this process's.
inline program_run run_program(const std::vector<std::string> & args, const std::vector<std::string> & env = {}) {
    const std::string out = models->scratch("out");
    const std::string err = models->scratch("err");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);

    std::vector<std::string> text = { KESTU_LIFETIME_PROGRAM };
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string & a : text) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);

#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer stops checking in a child forked from a threaded
    // parent, and by default kills one that then starts a thread, as the
    // pools of the program's children do.
    const char * tsan = getenv("TSAN_OPTIONS");
    setenv("TSAN_OPTIONS", (std::string(tsan != nullptr ? tsan : "") + " die_after_fork=0").c_str(), 1);
#endif

    std::vector<std::string> entries = env;
    for (char ** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto        named = [&](const std::string & mine) {
            return mine.compare(0, mine.find('=') + 1, entry, 0, entry.find('=') + 1) == 0;
        };
        if (std::none_of(env.begin(), env.end(), named)) {
            entries.push_back(entry);
        }
    }
    std::vector<char *> envp;
    for (std::string & e : entries) {
        envp.push_back(&e[0]);
    }
    envp.push_back(nullptr);

    program_run run;
    pid_t       pid = -1;
    const int   rc  = posix_spawn(&pid, KESTU_LIFETIME_PROGRAM, &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << KESTU_LIFETIME_PROGRAM << ": " << strerror(rc);
        return run;
    }
    run.status = forked_child::wait_status_within(pid, RUN_LIMIT_S);
    run.out    = file_text(out);
    run.err    = file_text(err);
    return run;
}

// What the kernel does with the advice that has it zero the libraries'
// process-local pages in a forked child (MADV_WIPEONFORK): takes it, or
// refuses it as Linux before 4.14 and some sandboxes do, under which the
// libraries fall back to zeroing the pages in the child themselves. The
// program is made to see a refusal by a filter it installs (see
// lifetime-program.cpp).
enum class wipe_on_fork { taken, refused };

inline void PrintTo(wipe_on_fork kernel, std::ostream * os) {
    *os << (kernel == wipe_on_fork::taken ? "the kernel zeroes the pages" : "the kernel refuses to zero the pages");
}

inline std::vector<std::string> environment_for(wipe_on_fork kernel) {
    return { std::string("LIFETIME_REFUSE_WIPEONFORK=") + (kernel == wipe_on_fork::refused ? "1" : "0") };
}

// whether this machine's kernel takes the advice, without which a run
// where it is taken cannot be had
inline bool kernel_takes_wipe_on_fork() {
    const size_t size = (size_t) sysconf(_SC_PAGESIZE);
    void *       page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return false;
    }
    const bool taken = madvise(page, size, MADV_WIPEONFORK) == 0;
    munmap(page, size);
    return taken;
}

// The start of a run's standard error: a sanitizer's reports run long.
inline std::string head_of(const std::string & err) {
    const size_t n = 4000;
    return err.size() <= n ? err : err.substr(0, n) + "\n[... " + std::to_string(err.size() - n) + " bytes more]";
}

// ended with status 0, printed `want` and nothing on standard error
inline void expect_clean_run(const program_run & run, const std::string & want) {
    EXPECT_EQ(forked_child::ending_text(run.status), "exit 0")
        << (run.status == forked_child::HUNG ? "killed after " + std::to_string(RUN_LIMIT_S) + " s\n" : "");
    EXPECT_EQ(run.out, want);
    EXPECT_TRUE(run.err.empty()) << "stderr:\n" << head_of(run.err);
}

inline const std::string & text(size_t clip) {
    return sample_clips().at(clip).text;
}

// Each case loads one model type, so that a test process (one per case)
// writes at most one quantized model.
inline const char * const model_types[] = { "f16", "f32", "q8_0", "q4_0" };

// "q4_0" -> "Q4_0"
inline std::string model_name(const testing::TestParamInfo<const char *> & info) {
    std::string name = info.param;
    name[0]          = (char) toupper((unsigned char) name[0]);
    return name;
}

} // namespace lifetime_test
