#include "kestu-impl.h"

// The pages of process-local state (kestu-impl.h).

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<bool> kestu_process_pages_copied{ false };

namespace {

// far beyond what the library's few locks take
constexpr size_t PAGES_SIZE = 4096;

std::atomic<unsigned char *> pages{ nullptr };
std::atomic<size_t>          pages_used{ 0 };

// Where the pages are copied, whose they are, in one word that a child
// reads whole: the id of the process they are of (low 32 bits); whether a
// thread of it zeroes them (a child forked meanwhile finds a mark not its
// own, which it takes over: only the threads it has may zero them there);
// and above, the forks under way that make a child in another pid
// namespace, where it may have its parent's id.
std::atomic<uint64_t> pages_owner{ 0 };
constexpr uint64_t    PAGES_ZEROING   = 1ull << 32;
constexpr uint64_t    PAGES_FORK_AWAY = 1ull << 33;
// the pid namespace of the process whose forks those are
std::atomic<uint64_t> fork_namespace{ 0 };
thread_local bool     forking_away = false;

// the identity of a namespace of this process, 0 when it cannot be read
uint64_t namespace_of(const char * path) {
    const int   saved = errno;
    struct stat st;
    const bool  found = stat(path, &st) == 0;
    errno             = saved;
    return found ? (uint64_t) st.st_ino : 0;
}

// A fork whose child lands in another pid namespace marks the pages, so
// that a child there with this process's id tells itself apart by the
// namespace (a child handler of the program's may run before ours). The
// pages are made this process's first, so that no zeroing of them is had
// while the mark is up.
void prepare_fork() {
    const uint64_t own      = namespace_of("/proc/self/ns/pid");
    const uint64_t children = namespace_of("/proc/self/ns/pid_for_children");
    if (own == 0 || children == own) {
        return;
    }
    kestu_process_local_renew();
    fork_namespace.store(own);
    pages_owner.fetch_add(PAGES_FORK_AWAY, std::memory_order_release);
    forking_away = true;
}

void after_fork_in_parent() {
    if (forking_away) {
        forking_away = false;
        pages_owner.fetch_sub(PAGES_FORK_AWAY, std::memory_order_release);
    }
}

void after_fork_in_child() {
    forking_away = false;
    kestu_process_local_renew();
}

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
        uint64_t none = 0;
        pages_owner.compare_exchange_strong(none, (uint32_t) getpid());
        kestu_process_pages_copied.store(true);
    }
    if (!pages.compare_exchange_strong(p, (unsigned char *) made, std::memory_order_acq_rel)) {
        munmap(made, PAGES_SIZE);
        return p;
    }
    if (!wiped) {
        pthread_atfork(prepare_fork, after_fork_in_parent, after_fork_in_child);
    }
    return (unsigned char *) made;
}

} // namespace

void kestu_process_local_renew() {
    const uint64_t pid  = (uint32_t) getpid();
    uint64_t       word = pages_owner.load(std::memory_order_acquire);
    if (word == pid) {
        return;
    }
    uint64_t own_namespace = 0; // read when first needed
    for (;;) {
        bool mine = (word & 0xffffffffu) == pid;
        if (mine && word >= PAGES_FORK_AWAY) {
            // the same id in another pid namespace is the child of such a fork
            if (own_namespace == 0) {
                own_namespace = namespace_of("/proc/self/ns/pid");
            }
            mine = own_namespace == 0 || own_namespace == fork_namespace.load();
        }
        if (mine && (word & PAGES_ZEROING) == 0) {
            return;
        }
        if (mine) {
            sched_yield(); // another thread of this process zeroes them
            word = pages_owner.load(std::memory_order_acquire);
        } else if (pages_owner.compare_exchange_weak(word, pid | PAGES_ZEROING, std::memory_order_acquire)) {
            memset(pages.load(std::memory_order_relaxed), 0, PAGES_SIZE);
            pages_owner.fetch_and(~PAGES_ZEROING, std::memory_order_release);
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
