#include "kestu-impl.h"

// The pages of process-local state and the process serial (kestu-impl.h).

#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// far beyond what the library's few locks and counts take
constexpr size_t PAGES_SIZE = 4096;

std::atomic<unsigned char *> pages{ nullptr };
std::atomic<size_t>          pages_used{ 0 };

// Only where the kernel cannot zero the pages at the fork (Linux before
// 4.14): a child handler does it then, which a program's own handlers
// registered earlier run before.
void pages_zero() {
    memset(pages.load(std::memory_order_relaxed), 0, PAGES_SIZE);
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
    // published once zeroed-on-fork, so no child ever finds them otherwise
    if (!pages.compare_exchange_strong(p, (unsigned char *) made, std::memory_order_acq_rel)) {
        munmap(made, PAGES_SIZE);
        return p;
    }
    if (!wiped) {
        pthread_atfork(nullptr, nullptr, pages_zero);
    }
    return (unsigned char *) made;
}

} // namespace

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

uint64_t kestu_process_serial() {
    // the highest serial taken in this process or before it in its line:
    // inherited, unlike the serial itself, so a child's exceeds them all
    static std::atomic<uint64_t>                      taken{ 0 };
    static kestu_process_local<std::atomic<uint64_t>> serial;
    std::atomic<uint64_t> &                           mine = serial.get();
    uint64_t                                          s    = mine.load(std::memory_order_acquire);
    if (s == 0) {
        const uint64_t next = taken.fetch_add(1, std::memory_order_relaxed) + 1;
        s                   = mine.compare_exchange_strong(s, next, std::memory_order_acq_rel) ? next : s;
    }
    return s;
}
