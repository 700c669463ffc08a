// The library's clock: monotonic time in nanoseconds, and condition
// variables whose timed waits run on it.
#ifndef VEXO_UTIL_MONOTONIC_H
#define VEXO_UTIL_MONOTONIC_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

inline int64_t util_monotonic_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Initialises cond (not in use, or statically initialised and never
// waited on) so that its timed waits take monotonic deadlines.
inline void util_cond_init_monotonic(pthread_cond_t *cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

#endif  // VEXO_UTIL_MONOTONIC_H
