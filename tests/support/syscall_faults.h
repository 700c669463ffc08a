// Link-time wrappers (-Wl,--wrap) around system calls of the library, so a
// test can make the next calls fail. Each counter says how many of the
// following calls fail; 0 passes every call through.
#ifndef VEXO_TEST_SYSCALL_FAULTS_H
#define VEXO_TEST_SYSCALL_FAULTS_H

#include <atomic>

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
// The next calloc() made on the calling thread returns NULL.
void fail_next_calloc_on_this_thread();
// Disarms every fault above (the calloc fault of the calling thread).
void clear_faults();

}  // namespace vtest

#endif  // VEXO_TEST_SYSCALL_FAULTS_H
