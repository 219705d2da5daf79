// The pages of process-local state (process-local.h) and the process serial.

#include "platform/process-local.h"

#include "platform/platform.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// far beyond what the library's few locks and counts take
static const size_t TEVO_PROCESS_LOCAL_SIZE = 16384;

static std::atomic<unsigned char *> tevo_process_pages{ nullptr };
static std::atomic<size_t>          tevo_process_pages_used{ 0 };
std::atomic<bool>                   tevo_process_pages_copied{ false };

// Where the pages are copied, whose they are, in one word that a child
// reads whole: the id of the process they are of (low 32 bits); whether a
// thread of it zeroes them (a child forked meanwhile finds a mark not its
// own, which it takes over: only the threads it has may zero them there);
// and above, the forks under way that make a child in another pid
// namespace, where it may have its parent's id.
static std::atomic<uint64_t> tevo_process_pages_owner{ 0 };
static const uint64_t        TEVO_PAGES_ZEROING     = 1ull << 32;
static const uint64_t        TEVO_PAGES_FORK_AWAY   = 1ull << 33;
// the pid namespace of the process whose forks those are
static std::atomic<uint64_t> tevo_process_fork_namespace{ 0 };
static thread_local bool     tevo_process_forking_away = false;

// the identity of a namespace of this process, 0 when it cannot be read
static uint64_t tevo_process_namespace(const char * path) {
    const int   saved = errno;
    struct stat st;
    const bool  found = stat(path, &st) == 0;
    errno             = saved;
    return found ? (uint64_t) st.st_ino : 0;
}

void tevo_process_local_renew(void) {
    const uint64_t pid  = (uint32_t) getpid();
    uint64_t       word = tevo_process_pages_owner.load(std::memory_order_acquire);
    if (word == pid) {
        return;
    }
    uint64_t own_namespace = 0; // read when first needed
    for (;;) {
        bool mine = (word & 0xffffffffu) == pid;
        if (mine && word >= TEVO_PAGES_FORK_AWAY) {
            // the same id in another pid namespace is the child of such a fork
            if (own_namespace == 0) {
                own_namespace = tevo_process_namespace("/proc/self/ns/pid");
            }
            mine = own_namespace == 0 || own_namespace == tevo_process_fork_namespace.load();
        }
        if (mine && (word & TEVO_PAGES_ZEROING) == 0) {
            return;
        }
        if (mine) {
            sched_yield(); // another thread of this process zeroes them
            word = tevo_process_pages_owner.load(std::memory_order_acquire);
        } else if (tevo_process_pages_owner.compare_exchange_weak(word, pid | TEVO_PAGES_ZEROING,
                                                                  std::memory_order_acquire)) {
            memset(tevo_process_pages.load(std::memory_order_relaxed), 0, TEVO_PROCESS_LOCAL_SIZE);
            tevo_process_pages_owner.fetch_and(~TEVO_PAGES_ZEROING, std::memory_order_release);
            return;
        }
    }
}

// A fork whose child lands in another pid namespace marks the pages, so
// that a child there with this process's id tells itself apart by the
// namespace (a child handler of the program's may run before ours). The
// pages are made this process's first, so that no zeroing of them is had
// while the mark is up.
static void tevo_process_local_prepare(void) {
    const uint64_t own      = tevo_process_namespace("/proc/self/ns/pid");
    const uint64_t children = tevo_process_namespace("/proc/self/ns/pid_for_children");
    if (own == 0 || children == own) {
        return;
    }
    tevo_process_local_renew();
    tevo_process_fork_namespace.store(own);
    tevo_process_pages_owner.fetch_add(TEVO_PAGES_FORK_AWAY, std::memory_order_release);
    tevo_process_forking_away = true;
}

static void tevo_process_local_parent(void) {
    if (tevo_process_forking_away) {
        tevo_process_forking_away = false;
        tevo_process_pages_owner.fetch_sub(TEVO_PAGES_FORK_AWAY, std::memory_order_release);
    }
}

static void tevo_process_local_child(void) {
    tevo_process_forking_away = false;
    tevo_process_local_renew();
}

static unsigned char * tevo_process_pages_get(void) {
    unsigned char * pages = tevo_process_pages.load(std::memory_order_acquire);
    if (pages != nullptr) {
        return pages;
    }
    bool            wiped = false;
    unsigned char * made  = (unsigned char *) tevo_platform_fork_zeroed_pages(TEVO_PROCESS_LOCAL_SIZE, &wiped);
    if (made == NULL) {
        fputs("tevo_process_local: no memory for the process-local pages\n", stderr);
        abort();
    }
    // published once zeroed-on-fork, or marked as this process's, so no
    // child ever finds them otherwise
    if (!wiped) {
        uint64_t none = 0;
        tevo_process_pages_owner.compare_exchange_strong(none, (uint32_t) getpid());
        tevo_process_pages_copied.store(true);
    }
    if (!tevo_process_pages.compare_exchange_strong(pages, made, std::memory_order_acq_rel)) {
        tevo_platform_page_free(made, TEVO_PROCESS_LOCAL_SIZE);
        return pages;
    }
    if (!wiped) {
        pthread_atfork(tevo_process_local_prepare, tevo_process_local_parent, tevo_process_local_child);
    }
    return made;
}

void * tevo_process_local_alloc(size_t size, size_t align) {
    unsigned char * pages = tevo_process_pages_get();
    size_t          used  = tevo_process_pages_used.load(std::memory_order_relaxed);
    for (;;) {
        const size_t at = (used + align - 1) / align * align;
        if (at + size > TEVO_PROCESS_LOCAL_SIZE) {
            fputs("tevo_process_local: the process-local pages are full\n", stderr);
            abort();
        }
        if (tevo_process_pages_used.compare_exchange_weak(used, at + size, std::memory_order_relaxed)) {
            return pages + at;
        }
    }
}

uint64_t tevo_process_serial(void) {
    // the highest serial taken in this process or before it in its line:
    // inherited, unlike the serial itself, so a child's exceeds them all
    static std::atomic<uint64_t>                       taken{ 0 };
    static tevo_process_local<std::atomic<uint64_t>>   serial;
    std::atomic<uint64_t> &                            mine = serial.get();
    uint64_t                                           s    = mine.load(std::memory_order_acquire);
    if (s == 0) {
        const uint64_t next = taken.fetch_add(1, std::memory_order_relaxed) + 1;
        s                   = mine.compare_exchange_strong(s, next, std::memory_order_acq_rel) ? next : s;
    }
    return s;
}
