/*
 * Sets up a virtual line, exchanges commands over it raw, and counts what the process's threads
 * spend. Line compares the thread list from before and after it starts the bus and station and
 * keeps the new ids, which sum_of can total. The counts are running totals, so the cost of a
 * stretch of work is a later reading minus an earlier one. What the station hears goes into
 * atomics, which other threads can read without a lock.
 */
#include "rig.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "figures.h"

namespace vbench {

int open_raw_port(const std::string &device) {
    int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        close(fd);
        return -1;
    }
    // Raw mode turns off echo, line editing and newline translation, which would alter or hold
    // back binary bytes.
    cfmakeraw(&tio);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_all_drain(int fd, const vsim::Bytes &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A full buffer (EAGAIN, as the port is non-blocking) or a signal only repeats the write;
        // another error gives up, perhaps with part of the bytes sent.
        ssize_t w = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    tcdrain(fd);
    return true;
}

bool raw_transact(int fd, const vsim::Bytes &cmd, int timeout_ms) {
    if (!write_all_drain(fd, cmd)) {
        return false;
    }
    // Room for echo and reply, 14 bytes each. On a line without echo the count stays short of 28
    // and the deadline ends the wait.
    uint8_t in[28];
    size_t got = 0;
    int64_t deadline = now_ns() + static_cast<int64_t>(timeout_ms) * 1000000;
    while (got < sizeof in) {
        int left_ms = static_cast<int>((deadline - now_ns()) / 1000000);
        if (left_ms < 0) {
            return false;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, left_ms + 1) <= 0) {
            continue;
        }
        ssize_t r = read(fd, in + got, sizeof in - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        }
    }
    vsim::Bytes want = vsim::reply_to(cmd);
    return memcmp(in, cmd.data(), 14) == 0 && memcmp(in + 14, want.data(), 14) == 0;
}

Line::Line(const LineOptions &o) {
    // Taken before the bus exists, so that threads_since below finds the threads started in
    // between.
    std::vector<pid_t> before = thread_ids();
    vsim::BusOptions b;
    b.ports = o.ports;
    b.echo = o.echo;
    b.baud = o.baud;
    bus_ = std::make_unique<vsim::VirtualBus>(b);
    if (!bus_->ok()) {
        return;
    }
    if (o.station) {
        station_ = std::make_unique<vsim::Station>(*bus_);
        station_->set_behaviour([this](vsim::Station &st, const vsim::Bytes &cmd, int) {
            int64_t zero = 0;
            // Only the first command after a reset sets the time: the swap succeeds while
            // heard_ns_ is 0, and later commands leave it alone.
            heard_ns_.compare_exchange_strong(zero, now_ns());
            heard_.fetch_add(1);
            st.send_after(0, vsim::reply_to(cmd));
        });
    }
    threads_ = threads_since(before);
    ok_ = true;
}

Line::~Line() {
    // The station was built on the bus, so it has to go first.
    station_.reset();
    bus_.reset();
}

pid_t thread_id() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::vector<pid_t> thread_ids() {
    std::vector<pid_t> ids;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return ids;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
            ids.push_back(static_cast<pid_t>(atoi(e->d_name)));
        }
    }
    closedir(d);
    // readdir promises no order, and set_difference in threads_since needs both lists sorted.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<pid_t> threads_since(const std::vector<pid_t> &before) {
    std::vector<pid_t> now = thread_ids();
    std::vector<pid_t> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    return added;
}

namespace {

// A file of /proc/self/task/TID, whole (up to size - 1 bytes); false when
// the thread is gone.
bool read_task_file(pid_t tid, const char *name, char *buf, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid), name);
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return false;
    }
    size_t n = fread(buf, 1, size - 1, f);
    fclose(f);
    buf[n] = '\0';
    return true;
}

}  // namespace

char thread_state(pid_t tid) {
    char buf[512];
    // The thread's name stands in brackets and may hold spaces or brackets itself, so the last one
    // counts: in "42 (a) b) S" the state is S.
    const char *paren = read_task_file(tid, "stat", buf, sizeof buf) ? strrchr(buf, ')') : nullptr;
    return paren != nullptr && paren[1] == ' ' ? paren[2] : 0;
}

ThreadCounts &ThreadCounts::operator+=(const ThreadCounts &o) {
    voluntary += o.voluntary;
    involuntary += o.involuntary;
    cpu_ns += o.cpu_ns;
    return *this;
}

ThreadCounts ThreadCounts::operator-(const ThreadCounts &o) const {
    ThreadCounts d;
    d.voluntary = voluntary - o.voluntary;
    d.involuntary = involuntary - o.involuntary;
    d.cpu_ns = cpu_ns - o.cpu_ns;
    return d;
}

ThreadCounts thread_counts(pid_t tid) {
    ThreadCounts c;
    char buf[4096];
    if (!read_task_file(tid, "status", buf, sizeof buf)) {
        return c;
    }
    // Without the leading newline this search would also match inside nonvoluntary_ctxt_switches.
    const char *v = strstr(buf, "\nvoluntary_ctxt_switches:");
    const char *nv = strstr(buf, "\nnonvoluntary_ctxt_switches:");
    c.voluntary = v != nullptr ? atoll(strchr(v, ':') + 1) : 0;
    c.involuntary = nv != nullptr ? atoll(strchr(nv, ':') + 1) : 0;
    // The thread's CPU clock, as pthread_getcpuclockid makes it from the
    // thread id (a scheduler clock of one thread).
    clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    struct timespec ts;
    // If the thread has ended since its status was read, cpu_ns stays 0 beside the switches
    // already counted.
    if (clock_gettime(clock, &ts) == 0) {
        c.cpu_ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    return c;
}

ThreadCounts sum_of(const std::vector<pid_t> &tids) {
    ThreadCounts c;
    for (pid_t t : tids) {
        c += thread_counts(t);
    }
    return c;
}

ThreadCounts process_counts() {
    ThreadCounts c;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    c.voluntary = ru.ru_nvcsw;
    c.involuntary = ru.ru_nivcsw;
    c.cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    return c;
}

void drop_log(const struct __android_logger_data * /*data*/, const char * /*message*/) {}

}  // namespace vbench
