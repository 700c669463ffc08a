#include "support/syscall_faults.h"

#include <errno.h>
#include <pthread.h>
#include <termios.h>

namespace vtest {
std::atomic<int> fail_tcsetattr{0};
std::atomic<int> fail_pthread_create{0};
}  // namespace vtest

namespace {
bool take_fault(std::atomic<int> &counter) {
    int n = counter.load();
    while (n > 0) {
        if (counter.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}
}  // namespace

extern "C" {
int __real_tcsetattr(int fd, int action, const struct termios *tio);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);

int __wrap_tcsetattr(int fd, int action, const struct termios *tio) {
    if (take_fault(vtest::fail_tcsetattr)) {
        errno = EIO;
        return -1;
    }
    return __real_tcsetattr(fd, action, tio);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
    if (take_fault(vtest::fail_pthread_create)) {
        return EAGAIN;
    }
    return __real_pthread_create(thread, attr, start, arg);
}
}
