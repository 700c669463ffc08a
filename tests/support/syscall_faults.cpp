/*
 * Puts __wrap_ versions in front of write, poll, tcdrain, tcsetattr, pthread_create and calloc
 * that can fail a call, alter it or record it. A test arms a fault or a script, often for one
 * descriptor; the wrapper asks a take_ function whether this call uses it up, and otherwise lets
 * the call through. Simple counters are atomics because the calls can come from other threads, the
 * scripts and the trace share g_script_lock, and the calloc fault belongs to one thread.
 * clear_faults disarms them between tests.
 */
#include "support/syscall_faults.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <deque>
#include <mutex>

namespace vtest {
// These three count how many coming calls are affected; take_fault spends one per call, and 0
// leaves the calls alone.
std::atomic<int> fail_tcsetattr{0};
std::atomic<int> tcsetattr_keeps_speed{0};
std::atomic<int> fail_pthread_create{0};

namespace {
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_write_passes{0};
// Thread-local, so that an allocation on another thread can't use up the fault meant for this one.
thread_local bool g_fail_calloc = false;
std::atomic<int> g_poll_fd{-1};
std::atomic<int> g_poll_failures{0};

// The scripts and the trace, under g_script_lock.
std::mutex g_script_lock;
int g_script_write_fd = -1;
std::deque<CallStep> g_write_steps;
int g_script_drain_fd = -1;
std::deque<int> g_drain_errs;
std::function<void()> g_drain_before;
int g_timeout_poll_fd = -1;
int g_timeout_polls = 0;
int g_trace_port_fd = -1;
int g_trace_pin_fd = -1;
std::vector<std::string> g_trace;
// -2 stands for no traced poll yet, since -1 is a real poll timeout: wait without limit.
int g_last_poll_timeout = -2;

}  // namespace

std::string errno_word_of(int err);
std::string errno_word_of(int err) {
    switch (err) {
        case EINTR:
            return "EINTR";
        case EAGAIN:
            return "EAGAIN";
        case EIO:
            return "EIO";
        default:
            return std::to_string(err);
    }
}

void script_writes_on(int fd, const std::vector<CallStep> &steps) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    g_script_write_fd = fd;
    g_write_steps.assign(steps.begin(), steps.end());
}

void script_drains_on(int fd, const std::vector<int> &errs, const std::function<void()> &before) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    g_script_drain_fd = fd;
    g_drain_errs.assign(errs.begin(), errs.end());
    g_drain_before = before;
}

void time_out_polls_on(int fd, int n) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    g_timeout_poll_fd = fd;
    g_timeout_polls = n;
}

void trace_calls(int port_fd, int pin_fd) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    g_trace_port_fd = port_fd;
    g_trace_pin_fd = pin_fd;
    g_trace.clear();
    g_last_poll_timeout = -2;
}

std::vector<std::string> traced_calls() {
    std::lock_guard<std::mutex> lock(g_script_lock);
    return g_trace;
}

int last_traced_poll_timeout() {
    std::lock_guard<std::mutex> lock(g_script_lock);
    return g_last_poll_timeout;
}

// The step the next write on fd takes; false: pass through.
bool take_write_step(int fd, CallStep *step);
bool take_write_step(int fd, CallStep *step) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    if (fd < 0 || fd != g_script_write_fd || g_write_steps.empty()) {
        return false;
    }
    *step = g_write_steps.front();
    g_write_steps.pop_front();
    return true;
}

// The errno the next drain on fd fails with (0: pass through), and in
// *before what runs first.
int take_drain_err(int fd, std::function<void()> *before);
int take_drain_err(int fd, std::function<void()> *before) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    // The before function is handed out only while an entry is queued. A queued 0 therefore runs
    // it and then lets the drain through.
    if (fd < 0 || fd != g_script_drain_fd || g_drain_errs.empty()) {
        return 0;
    }
    int err = g_drain_errs.front();
    g_drain_errs.pop_front();
    *before = g_drain_before;
    return err;
}

bool take_poll_timeout(int fd);
bool take_poll_timeout(int fd) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    if (fd < 0 || fd != g_timeout_poll_fd || g_timeout_polls <= 0) {
        return false;
    }
    g_timeout_polls--;
    return true;
}

void trace_write(int fd, const void *buf, ssize_t rc, int err);
void trace_write(int fd, const void *buf, ssize_t rc, int err) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    if (fd < 0) {
        return;
    }
    // A pin write is traced by the first character written, so writing "1" gives "pin 1". A port
    // write is traced by its result, such as "write 5" or "write EAGAIN".
    if (fd == g_trace_pin_fd) {
        g_trace.push_back(rc > 0 ? std::string("pin ") + *static_cast<const char *>(buf)
                                 : "pin " + errno_word_of(err));
    } else if (fd == g_trace_port_fd) {
        g_trace.push_back(rc >= 0 ? "write " + std::to_string(rc) : "write " + errno_word_of(err));
    }
}

void trace_port_call(int fd, const std::string &word, int poll_timeout);
void trace_port_call(int fd, const std::string &word, int poll_timeout) {
    std::lock_guard<std::mutex> lock(g_script_lock);
    if (fd < 0 || fd != g_trace_port_fd) {
        return;
    }
    g_trace.push_back(word);
    if (poll_timeout != -2) {
        g_last_poll_timeout = poll_timeout;
    }
}

void fail_polls_on(int fd, int n) {
    // The count is stored before the descriptor, so a poll on another thread that already matches
    // the new fd also finds its count.
    g_poll_failures.store(n);
    g_poll_fd.store(fd);
}

bool take_poll_fault(const struct pollfd *fds, nfds_t n);

bool take_poll_fault(const struct pollfd *fds, nfds_t n) {
    if (n < 1 || fds[0].fd < 0 || fds[0].fd != g_poll_fd.load()) {
        return false;
    }
    // fetch_sub returns the value before the subtraction: with n = 2 the first two polls see 2 and
    // 1 and fail, and the third sees 0 and passes.
    return g_poll_failures.fetch_sub(1) > 0;
}

void fail_writes_on(int fd, int passes) {
    g_write_passes.store(passes);
    g_write_fd.store(fd);
}

void fail_next_calloc_on_this_thread() {
    g_fail_calloc = true;
}

// The calloc flag is cleared for the calling thread only, so call this on the thread that armed
// it.
void clear_faults() {
    fail_tcsetattr.store(0);
    tcsetattr_keeps_speed.store(0);
    fail_pthread_create.store(0);
    fail_writes_on(-1, 0);
    fail_polls_on(-1, 0);
    script_writes_on(-1, {});
    script_drains_on(-1, {});
    time_out_polls_on(-1, 0);
    trace_calls(-1, -1);
    g_fail_calloc = false;
}

bool take_write_fault(int fd);
bool take_calloc_fault();

bool take_write_fault(int fd) {
    if (fd < 0 || fd != g_write_fd.load()) {
        return false;
    }
    // Failing starts once the passes are spent: with passes = 2, two writes go through (2, then 1)
    // and the later ones fail until the fault is cleared.
    return g_write_passes.fetch_sub(1) <= 0;
}

bool take_calloc_fault() {
    // Reading the flag also clears it, so just one calloc fails.
    bool fail = g_fail_calloc;
    g_fail_calloc = false;
    return fail;
}
}  // namespace vtest

namespace {
bool take_fault(std::atomic<int> &counter) {
    int n = counter.load();
    while (n > 0) {
        // On failure the exchange reloads n, so the loop retries with the current count. Two
        // threads can't both spend the last one, and the counter never drops below zero here.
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
    // Applies the other settings but puts the current speeds back, like a driver that reports
    // success and quietly keeps its old baud rate.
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
        // pthread_create gives its error as the return value, not through errno.
        return EAGAIN;
    }
    return __real_pthread_create(thread, attr, start, arg);
}
}

extern "C" ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    ssize_t rc;
    vtest::CallStep step = {0, 0};
    // This fault is asked first, so a write it fails leaves the script's next step in the queue.
    if (vtest::take_write_fault(fd)) {
        errno = EIO;
        rc = -1;
    } else if (vtest::take_write_step(fd, &step) && step.err != 0) {
        errno = step.err;
        rc = -1;
    } else {
        // Also reached by a scripted step whose err is 0. Its at_most shortens the write: with n =
        // 10 and at_most = 4 the real call gets 4 bytes, while 0 sets no limit.
        rc = __real_write(fd, buf, step.at_most != 0 && step.at_most < n ? step.at_most : n);
    }
    // The trace takes a lock and builds strings, which may change errno, so the write's own value
    // is kept and put back for the caller.
    int err = errno;
    vtest::trace_write(fd, buf, rc, err);
    errno = err;
    return rc;
}

// tcdrain() without __real_tcdrain, so that programs linking this file
// without -Wl,--wrap=tcdrain still link: glibc's tcdrain is this ioctl.
extern "C" int __wrap_tcdrain(int fd) {
    std::function<void()> before;
    int err = vtest::take_drain_err(fd, &before);
    // Runs with g_script_lock already released, so it can itself call the script and trace
    // functions.
    if (before) {
        before();
    }
    int rc = -1;
    if (err == 0) {
        // With a nonzero argument TCSBRK waits for the output to drain and sends no break.
        rc = ioctl(fd, TCSBRK, 1);
        err = rc == 0 ? 0 : errno;
    }
    vtest::trace_port_call(fd, err == 0 ? "drain" : "drain " + vtest::errno_word_of(err), -2);
    errno = err;
    return rc;
}

extern "C" int __real_poll(struct pollfd *fds, nfds_t n, int timeout);
extern "C" int __wrap_poll(struct pollfd *fds, nfds_t n, int timeout) {
    int fd = n >= 1 ? fds[0].fd : -1;
    bool out = n >= 1 && (fds[0].events & POLLOUT) != 0;
    if (vtest::take_poll_fault(fds, n)) {
        errno = ENOMEM;
        return -1;
    }
    // Answers 0 at once instead of waiting out the timeout, so a test of the timeout path takes no
    // real time.
    if (vtest::take_poll_timeout(fd)) {
        fds[0].revents = 0;
        if (out) {
            vtest::trace_port_call(fd, "poll 0", timeout);
        }
        return 0;
    }
    int rc = __real_poll(fds, n, timeout);
    int err = errno;
    // Only polls that ask for POLLOUT on the first entry are traced, which keeps waits for input
    // out of the recorded write sequence.
    if (out) {
        vtest::trace_port_call(fd, "poll", timeout);
    }
    errno = err;
    return rc;
}

extern "C" void *__wrap_calloc(size_t n, size_t size) {
    if (vtest::take_calloc_fault()) {
        return nullptr;
    }
    return __real_calloc(n, size);
}
