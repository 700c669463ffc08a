// Link-time wrappers (-Wl,--wrap) around system calls of the library, so a
// test can make the next calls fail. Each counter says how many of the
// following calls fail; 0 passes every call through.
#ifndef VEXO_TEST_SYSCALL_FAULTS_H
#define VEXO_TEST_SYSCALL_FAULTS_H

#include <stddef.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace vtest {

extern std::atomic<int> fail_tcsetattr;
// The next n calls of tcsetattr() apply everything but the speed and
// report success, as a driver does that cannot reach the rate asked for.
extern std::atomic<int> tcsetattr_keeps_speed;
extern std::atomic<int> fail_pthread_create;

// write() on descriptor fd fails with EIO once `passes` more calls on it
// have gone through; fd -1 disarms.
void fail_writes_on(int fd, int passes);
// The next n calls of poll() whose first descriptor is fd fail with ENOMEM.
void fail_polls_on(int fd, int n);

// What one wrapped call does instead of passing through: err 0 passes the
// call through with its count cut to at_most bytes (a short write); any
// other err fails it with that errno, touching nothing.
struct CallStep {
    int err;
    size_t at_most;
};
// The next write() calls on fd take these steps, one a call, in order;
// then writes pass through. Replaces the steps left over.
void script_writes_on(int fd, const std::vector<CallStep> &steps);
// The next tcdrain() calls on fd fail with these errnos, one a call; then
// drains pass through. before, when given, runs in each of those calls
// before it fails (on the draining thread): what happens while the bytes
// are on their way out.
void script_drains_on(int fd, const std::vector<int> &errs,
                      const std::function<void()> &before = {});
// The next n calls of poll() whose first descriptor is fd return 0 at
// once, as if their whole timeout had passed.
void time_out_polls_on(int fd, int n);

// Records the write(), tcdrain() and poll() calls on the port's descriptor
// and the writes on the pin's, in order, each as a word: "pin 1" (the
// level written), "write 14" (the bytes it wrote), "write EINTR",
// "poll" (with POLLOUT asked), "poll 0" (timed out), "drain",
// "drain EINTR". -1 for a descriptor not traced.
void trace_calls(int port_fd, int pin_fd);
std::vector<std::string> traced_calls();
// The timeout (ms) of the last traced poll, -2 for none.
int last_traced_poll_timeout();
// The next calloc() made on the calling thread returns NULL.
void fail_next_calloc_on_this_thread();
// Disarms every fault above (the calloc fault of the calling thread) and
// ends the trace.
void clear_faults();

}  // namespace vtest

#endif  // VEXO_TEST_SYSCALL_FAULTS_H
