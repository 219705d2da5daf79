// The process's threads as the kernel lists them, for tests of code that
// keeps worker threads across calls: which exist, and which came since.

#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <set>
#include <thread>

namespace process_threads_test {

// the ids of the process's threads
inline std::set<long> process_threads() {
    std::set<long> ids;
    DIR *          dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return ids;
    }
    while (const dirent * e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ids.insert(strtol(e->d_name, nullptr, 10));
        }
    }
    closedir(dir);
    return ids;
}

// the calling thread's id as that list gives it
inline long current_thread_id() {
    return (long) syscall(SYS_gettid);
}

// the threads in `now` (by default those that exist now) that were not in
// `before`
inline std::set<long> threads_beyond(const std::set<long> & before, const std::set<long> & now = process_threads()) {
    std::set<long> extra;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(extra, extra.begin()));
    return extra;
}

// A thread joined a moment ago can stay listed until the kernel has
// released it: the process's threads once `settled` holds of them, or
// after 10 s (a test then fails on what was read last).
template <typename Settled> std::set<long> process_threads_when(Settled settled) {
    std::set<long> ids = process_threads();
    for (int i = 0; i < 10000 && !settled(ids); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ids = process_threads();
    }
    return ids;
}

// the threads beyond `before` once there are `count` of them
inline std::set<long> threads_beyond_when(const std::set<long> & before, size_t count) {
    return threads_beyond(before, process_threads_when([&](const std::set<long> & now) {
                              return threads_beyond(before, now).size() == count;
                          }));
}

} // namespace process_threads_test
