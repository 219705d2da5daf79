#include "kestu-impl.h"

// The pages of process-local state (kestu-impl.h).

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<bool> kestu_process_pages_copied{ false };

namespace {

// far beyond what the library's few locks take
constexpr size_t PAGES_SIZE = 4096;

std::atomic<unsigned char *> pages{ nullptr };
std::atomic<size_t>          pages_used{ 0 };
// where the pages are copied: the process they are of, or minus the one
// whose thread zeroes them (a child forked meanwhile finds a mark not its
// own, which it takes over: only the threads it has may zero them there)
std::atomic<pid_t>           pages_owner{ 0 };

unsigned char * pages_get() {
    unsigned char * p = pages.load(std::memory_order_acquire);
    if (p != nullptr) {
        return p;
    }
    void * made = mmap(nullptr, PAGES_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (made == MAP_FAILED) {
        fputs("kestu_process_local: no memory for the process-local pages\n", stderr);
        abort();
    }
    const bool wiped = madvise(made, PAGES_SIZE, MADV_WIPEONFORK) == 0;
    // published once zeroed-on-fork, or marked as this process's, so no
    // child ever finds them otherwise
    if (!wiped) {
        pid_t none = 0;
        pages_owner.compare_exchange_strong(none, getpid());
        kestu_process_pages_copied.store(true);
    }
    if (!pages.compare_exchange_strong(p, (unsigned char *) made, std::memory_order_acq_rel)) {
        munmap(made, PAGES_SIZE);
        return p;
    }
    if (!wiped) {
        pthread_atfork(nullptr, nullptr, kestu_process_local_renew);
    }
    return (unsigned char *) made;
}

} // namespace

void kestu_process_local_renew() {
    const pid_t pid   = getpid();
    pid_t       owner = pages_owner.load(std::memory_order_acquire);
    while (owner != pid) {
        if (owner == -pid) {
            sched_yield(); // another thread of this process zeroes them
            owner = pages_owner.load(std::memory_order_acquire);
        } else if (pages_owner.compare_exchange_weak(owner, -pid, std::memory_order_acquire)) {
            memset(pages.load(std::memory_order_relaxed), 0, PAGES_SIZE);
            pages_owner.store(pid, std::memory_order_release);
            return;
        }
    }
}

void * kestu_process_local_alloc(size_t size, size_t align) {
    unsigned char * p    = pages_get();
    size_t          used = pages_used.load(std::memory_order_relaxed);
    for (;;) {
        const size_t at = (used + align - 1) / align * align;
        if (at + size > PAGES_SIZE) {
            fputs("kestu_process_local: the process-local pages are full\n", stderr);
            abort();
        }
        if (pages_used.compare_exchange_weak(used, at + size, std::memory_order_relaxed)) {
            return p + at;
        }
    }
}
