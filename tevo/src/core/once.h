#pragma once

// Process-wide records made on first use, in place of function-local
// statics. A static's guard that a thread of the parent was inside at a fork
// stays "being made" in the child, and the child's first caller waits on it
// forever. A record here is made under one process-wide lock that a forked
// child makes anew (once.cpp), and counts as made only once it is whole: a
// child forked while its parent was making one makes its own.
//
// The storage is zero-initialised and never destroyed, so a record needs
// no guard of its own and is still there for code that runs during exit.

#include <atomic>
#include <mutex>
#include <new>

// held while a record is made, one for all records (each is made once, so
// they seldom wait on one another); re-entrant, since making one record may
// need another
std::recursive_mutex & tevo_once_mutex(void);

template <typename T> struct tevo_once {
    std::atomic<bool> made{ false };
    alignas(T) unsigned char storage[sizeof(T)] = {};

    // the record, made by make() (which returns a T) on the first call
    template <typename Make> T & get(Make make) {
        if (!made.load(std::memory_order_acquire)) {
            std::lock_guard<std::recursive_mutex> lock(tevo_once_mutex());
            if (!made.load(std::memory_order_relaxed)) {
                new (storage) T(make());
                made.store(true, std::memory_order_release);
            }
        }
        return *std::launder(reinterpret_cast<T *>(storage));
    }
};
