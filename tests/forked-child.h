// Waiting for a forked child with a time limit, so that a child that hangs
// fails the test instead of holding it up.

#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace forked_child {

constexpr int HUNG     = -1; // not ended within the limit: killed
constexpr int SIGNALED = -2; // ended by a signal

// The child's wait status as waitpid gives it, or HUNG. A child made the
// leader of a process group of its own is killed with its group, so that
// what it forked in turn does not outlive it.
inline int wait_status_within(pid_t pid, int seconds) {
    const auto end    = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int        status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(getpgid(pid) == pid ? -pid : pid, SIGKILL);
            waitpid(pid, &status, 0);
            return HUNG;
        }
        usleep(500);
    }
    return status;
}

// the child's exit status, or HUNG or SIGNALED
inline int status_within(pid_t pid, int seconds) {
    const int status = wait_status_within(pid, seconds);
    if (status == HUNG) {
        return HUNG;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : SIGNALED;
}

// a wait status (or HUNG) in words: "exit 0", "signal 11 (Segmentation
// fault)", "hung"
inline std::string ending_text(int status) {
    if (status == HUNG) {
        return "hung";
    }
    if (WIFEXITED(status)) {
        return "exit " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    }
    return "status " + std::to_string(status);
}

} // namespace forked_child
