#pragma once

// State each process must have its own of, new in a forked child: the
// process-wide locks (another thread of the parent may hold one at the
// fork, and it is not in the child to release it) and counts of calls under
// way. It lives in pages the kernel zeroes in a forked child at the fork
// itself, so the child finds it as a process that has just started would,
// before any fork handler or other code runs there.
//
// Where the kernel cannot (Linux before 4.14, or a sandbox that refuses
// the advice), the pages keep the id of the process they are of, and each
// use compares it with the caller's: a child zeroes them at its first use,
// whatever code ran in it before (a program's own fork handlers run before
// any the library could register). A child handler does it for a child that
// uses nothing before it, so that no descendant can take them for its own
// by a process id its ancestor had. A child in another pid namespace may
// have its parent's id: fork() marks the pages when it makes one, and a
// child that finds the mark tells itself apart by its namespace (one made
// there without the fork handlers, by _Fork or a raw clone, cannot).
//
// T must be a type whose all-zero bytes are a new one: std::mutex,
// std::shared_mutex, atomics, plain counts (glibc's initialisers of
// mutexes, read-write locks, conditions and once controls are all zero).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

// size bytes aligned to align in the pages a forked child finds zeroed,
// for the life of the process
void * tevo_process_local_alloc(size_t size, size_t align);

// true where the kernel copies the pages into a child like any others
extern std::atomic<bool> tevo_process_pages_copied;
// zeroes them unless they are of the calling process already
void tevo_process_local_renew(void);

// A static one has no guard, no start-up code and nothing to destroy.
template <typename T> class tevo_process_local {
  public:
    T & get() {
        T * p = at_.load(std::memory_order_acquire);
        if (p == nullptr) {
            // of threads that race here, each makes one and the first to
            // publish wins: the others' bytes stay unused
            T * made = new (tevo_process_local_alloc(sizeof(T), alignof(T))) T();
            if (at_.compare_exchange_strong(p, made, std::memory_order_acq_rel)) {
                p = made;
            }
        }
        if (tevo_process_pages_copied.load(std::memory_order_relaxed)) {
            tevo_process_local_renew();
        }
        return *p;
    }

  private:
    std::atomic<T *> at_{ nullptr };
};

// This process's serial, never 0: higher than that of every process whose
// memory it inherited, so a record that keeps the serial of the process it
// was set up in tells whether that is this one. (A process id would not: a
// grandchild may get the id of a grandparent that has ended.)
uint64_t tevo_process_serial(void);
