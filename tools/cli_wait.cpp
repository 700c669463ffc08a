/*
 * Waits for SIGINT or SIGTERM, optionally for a limited time, on the monotonic clock so that
 * setting the system time doesn't shift a deadline. The signals are kept blocked and collected
 * synchronously, either by wait_for_stop or through the descriptor run_until_stopped polls.
 */
#include "cli_wait.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

namespace vcli {

namespace {

sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Changes the calling thread's mask only; threads started afterwards inherit it, so call this
// before starting them.
void block_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocks first, since an unblocked signal would still take its default action instead of waiting
// in the descriptor. The caller closes the result, which is -1 on failure.
int stop_signal_fd() {
    block_stop_signals();
    sigset_t set = stop_signals();
    return signalfd(-1, &set, SFD_CLOEXEC);
}

// Returns the signal's number, or 0 when time runs out; a duration of 0 or less waits without
// limit.
int wait_for_stop(double duration_s) {
    sigset_t set = stop_signals();
    const double end = monotonic_seconds() + duration_s;
    for (;;) {
        int sig;
        if (duration_s <= 0) {
            sig = sigwaitinfo(&set, nullptr);
        } else {
            double left = end - monotonic_seconds();
            if (left <= 0) {
                return 0;
            }
            struct timespec wait;
            wait.tv_sec = static_cast<time_t>(left);
            // 2.5 seconds left gives tv_sec 2 and tv_nsec 500000000.
            wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
            sig = sigtimedwait(&set, nullptr, &wait);
        }
        if (sig > 0) {
            return sig;
        }
        // EAGAIN: the time is up (checked above on the next round);
        // EINTR: another signal's handler ran.
        if (errno != EAGAIN && errno != EINTR) {
            return 0;
        }
    }
}

void run_until_stopped(double duration_s, int sig_fd, int wake_fd,
                       const std::function<double()> &due) {
    const double end = duration_s > 0 ? monotonic_seconds() + duration_s : 0;
    for (;;) {
        // Runs before the end is tested, so due is called at least once.
        double next = due();
        double now = monotonic_seconds();
        if (end > 0 && now >= end) {
            return;
        }
        double until = end > 0 ? end : now + 1.0;
        if (next > 0 && next < until) {
            until = next;
        }
        struct pollfd pfd[2] = {{wake_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
        (void)poll(pfd, 2, static_cast<int>((until - now) * 1000.0) + 1);
        if (pfd[1].revents != 0) {
            return;
        }
        char drain[64];
        // Empties the descriptor so one round answers several wakeups; wake_fd must be
        // non-blocking, or the last read would hang.
        while (read(wake_fd, drain, sizeof drain) > 0) {
        }
    }
}

}  // namespace vcli
