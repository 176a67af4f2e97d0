// The daemon's worker threads, started with the stop signals blocked.
#include "core/thread.h"

#include <csignal>

sigset_t thread_stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

int thread_start_worker(pthread_t* thread, void* (*fn)(void*))
{
    sigset_t set = thread_stop_signals(), old;
    pthread_sigmask(SIG_BLOCK, &set, &old);
    int err = pthread_create(thread, nullptr, fn, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}
