// Link-time wrappers (-Wl,--wrap) around system calls of the library, so a
// test can make the next calls fail. Each counter says how many of the
// following calls fail; 0 passes every call through.
#ifndef VEXO_TEST_SYSCALL_FAULTS_H
#define VEXO_TEST_SYSCALL_FAULTS_H

#include <atomic>

namespace vtest {

extern std::atomic<int> fail_tcsetattr;
extern std::atomic<int> fail_pthread_create;

}  // namespace vtest

#endif  // VEXO_TEST_SYSCALL_FAULTS_H
