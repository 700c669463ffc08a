#include "support/syscall_faults.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace vtest {
std::atomic<int> fail_tcsetattr{0};
std::atomic<int> tcsetattr_keeps_speed{0};
std::atomic<int> fail_pthread_create{0};

namespace {
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_write_passes{0};
thread_local bool g_fail_calloc = false;
std::atomic<int> g_poll_fd{-1};
std::atomic<int> g_poll_failures{0};
}  // namespace

void fail_polls_on(int fd, int n) {
    g_poll_failures.store(n);
    g_poll_fd.store(fd);
}

bool take_poll_fault(const struct pollfd *fds, nfds_t n);

bool take_poll_fault(const struct pollfd *fds, nfds_t n) {
    if (n < 1 || fds[0].fd < 0 || fds[0].fd != g_poll_fd.load()) {
        return false;
    }
    return g_poll_failures.fetch_sub(1) > 0;
}

void fail_writes_on(int fd, int passes) {
    g_write_passes.store(passes);
    g_write_fd.store(fd);
}

void fail_next_calloc_on_this_thread() {
    g_fail_calloc = true;
}

void clear_faults() {
    fail_tcsetattr.store(0);
    tcsetattr_keeps_speed.store(0);
    fail_pthread_create.store(0);
    fail_writes_on(-1, 0);
    fail_polls_on(-1, 0);
    g_fail_calloc = false;
}

bool take_write_fault(int fd);
bool take_calloc_fault();

bool take_write_fault(int fd) {
    if (fd < 0 || fd != g_write_fd.load()) {
        return false;
    }
    return g_write_passes.fetch_sub(1) <= 0;
}

bool take_calloc_fault() {
    bool fail = g_fail_calloc;
    g_fail_calloc = false;
    return fail;
}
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
ssize_t __real_write(int fd, const void *buf, size_t n);
void *__real_calloc(size_t n, size_t size);
int __real_tcsetattr(int fd, int action, const struct termios *tio);
int __real_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg);

int __wrap_tcsetattr(int fd, int action, const struct termios *tio) {
    if (take_fault(vtest::fail_tcsetattr)) {
        errno = EIO;
        return -1;
    }
    struct termios now;
    if (tio != nullptr && take_fault(vtest::tcsetattr_keeps_speed) && tcgetattr(fd, &now) == 0) {
        struct termios kept = *tio;
        cfsetispeed(&kept, cfgetispeed(&now));
        cfsetospeed(&kept, cfgetospeed(&now));
        return __real_tcsetattr(fd, action, &kept);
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

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (vtest::take_write_fault(fd)) {
        errno = EIO;
        return -1;
    }
    return __real_write(fd, buf, n);
}

extern "C" int __real_poll(struct pollfd *fds, nfds_t n, int timeout);
extern "C" int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout) {
    if (vtest::take_poll_fault(fds, n)) {
        errno = ENOMEM;
        return -1;
    }
    return __real_poll(fds, n, timeout);
}

extern "C" void *__wrap_calloc(size_t n, size_t size) {
    if (vtest::take_calloc_fault()) {
        return nullptr;
    }
    return __real_calloc(n, size);
}
