// The lock under which process-wide records are made (once.h).

#include "core/once.h"

#include <pthread.h>

static std::recursive_mutex tevo_once_lock;

std::recursive_mutex & tevo_once_mutex(void) {
    return tevo_once_lock;
}

// A thread that held the lock at a fork is not in the child; a record it
// was making is not marked made there, and the child makes it again. Nothing
// is taken before the fork, so a program's own handler that takes a lock its
// threads hold around library calls never waits on ours.
static void tevo_once_fork_child(void) {
    new (&tevo_once_lock) std::recursive_mutex;
}
static const int tevo_once_fork_handlers = pthread_atfork(NULL, NULL, tevo_once_fork_child);
