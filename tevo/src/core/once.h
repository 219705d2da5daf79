#pragma once

// Process-wide records made on first use, in place of function-local
// statics and of objects made before main. A static's guard that a thread
// of the parent was inside at a fork stays "being made" in the child, whose
// first caller waits on it forever; an object made before main is not there
// for a program's own global constructors, which may run first; and either
// is destroyed at exit, under exit handlers and threads still using it.
//
// A record here is made by std::call_once, which is pthread_once: glibc
// marks a once under way with the fork generation and starts it again in a
// child forked while another thread was inside it, before any fork handler
// runs there. The storage is zero-initialised and never destroyed, so a
// static record has no guard, no start-up code and no exit-time destructor.

#include <mutex>
#include <new>

template <typename T> struct tevo_once {
    std::once_flag flag;
    alignas(T) unsigned char storage[sizeof(T)] = {};

    // the record, made by make() (which returns a T) on the first call; a
    // record may need another one while it is made, not itself
    template <typename Make> T & get(Make make) {
        std::call_once(flag, [&] { new (storage) T(make()); });
        return *std::launder(reinterpret_cast<T *>(storage));
    }
};
