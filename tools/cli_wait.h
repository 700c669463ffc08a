// Running until stopped: SIGINT, SIGTERM or a time limit.
#ifndef VEXO_TOOLS_CLI_WAIT_H
#define VEXO_TOOLS_CLI_WAIT_H

#include <functional>

namespace vcli {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before any
// other thread starts (the library's reader, the bus's pump): threads
// inherit the mask, so the signals stay pending for wait_for_stop instead
// of ending the process in the middle of a clean-up.
void block_stop_signals();

// Waits until SIGINT or SIGTERM arrives or duration_s seconds have passed
// (duration_s <= 0: no time limit). Returns the signal, or 0 at the time
// limit.
int wait_for_stop(double duration_s);

// Blocks SIGINT and SIGTERM (block_stop_signals) and returns a signalfd
// that is readable once one of them is pending, for a loop that polls
// other descriptors too; -1 with errno when it cannot be made.
int stop_signal_fd();

// A loop that does what is due until stopped: calls due() (which returns
// the time, on monotonic_seconds' clock, of its next work, or 0 for none)
// and sleeps until that time, until wake_fd is readable (drained here) or
// a stop signal is pending on sig_fd; ends on the signal, or once
// duration_s seconds have passed (duration_s <= 0: no time limit).
void run_until_stopped(double duration_s, int sig_fd, int wake_fd,
                       const std::function<double()> &due);

// The clock wait_for_stop measures its time limit on (CLOCK_MONOTONIC), in
// seconds.
double monotonic_seconds();

}  // namespace vcli

#endif  // VEXO_TOOLS_CLI_WAIT_H
