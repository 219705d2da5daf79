// Waiting for a forked child with a time limit, so that a child that hangs
// fails the test instead of holding it up.

#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace forked_child {

constexpr int HUNG     = -1; // not ended within the limit: killed
constexpr int SIGNALED = -2; // ended by a signal

// the child's exit status, or HUNG or SIGNALED
inline int status_within(pid_t pid, int seconds) {
    const auto end    = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int        status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return HUNG;
        }
        usleep(500);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : SIGNALED;
}

} // namespace forked_child
