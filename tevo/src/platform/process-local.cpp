// The pages of process-local state (process-local.h) and the process serial.

#include "platform/process-local.h"

#include "platform/platform.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

// far beyond what the library's few locks and counts take
static const size_t TEVO_PROCESS_LOCAL_SIZE = 16384;

static std::atomic<unsigned char *> tevo_process_pages{ nullptr };
static std::atomic<size_t>          tevo_process_pages_used{ 0 };
std::atomic<bool>                   tevo_process_pages_copied{ false };
// where the pages are copied: the process they are of, or minus the one
// whose thread zeroes them (a child forked meanwhile finds a mark not its
// own, which it takes over: only the threads it has may zero them there)
static std::atomic<pid_t>           tevo_process_pages_owner{ 0 };

void tevo_process_local_renew(void) {
    const pid_t pid   = getpid();
    pid_t       owner = tevo_process_pages_owner.load(std::memory_order_acquire);
    while (owner != pid) {
        if (owner == -pid) {
            sched_yield(); // another thread of this process zeroes them
            owner = tevo_process_pages_owner.load(std::memory_order_acquire);
        } else if (tevo_process_pages_owner.compare_exchange_weak(owner, -pid, std::memory_order_acquire)) {
            memset(tevo_process_pages.load(std::memory_order_relaxed), 0, TEVO_PROCESS_LOCAL_SIZE);
            tevo_process_pages_owner.store(pid, std::memory_order_release);
            return;
        }
    }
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
        pid_t none = 0;
        tevo_process_pages_owner.compare_exchange_strong(none, getpid());
        tevo_process_pages_copied.store(true);
    }
    if (!tevo_process_pages.compare_exchange_strong(pages, made, std::memory_order_acq_rel)) {
        tevo_platform_page_free(made, TEVO_PROCESS_LOCAL_SIZE);
        return pages;
    }
    if (!wiped) {
        pthread_atfork(NULL, NULL, tevo_process_local_renew);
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
