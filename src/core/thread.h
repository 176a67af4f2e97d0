// The daemon's worker threads: made once at start-up, never joined, and started with
// the stop signals blocked so that SIGTERM and SIGINT always reach the main thread.
#pragma once
#include <pthread.h>
#include <csignal>

// The stop signals SIGTERM and SIGINT.
sigset_t thread_stop_signals();

// pthread_create with the stop signals blocked in the new thread (a worker asleep on its
// condition variable may never run the handler). Returns pthread_create's error.
int thread_start_worker(pthread_t* thread, void* (*fn)(void*));
