#include "roundtrip_costs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "figures.h"

extern char **environ;

namespace vbench {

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
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return c;
    }
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        long long v = 0;
        if (sscanf(line, "voluntary_ctxt_switches: %lld", &v) == 1) {
            c.voluntary = v;
        } else if (sscanf(line, "nonvoluntary_ctxt_switches: %lld", &v) == 1) {
            c.involuntary = v;
        }
    }
    fclose(f);
    // The thread's CPU clock, as pthread_getcpuclockid makes it from the
    // thread id (a scheduler clock of one thread).
    clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    struct timespec ts;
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

// ---------------------------------------------------------------------------
// FutexCounter
// ---------------------------------------------------------------------------

FutexCounter::~FutexCounter() {
    stop();
}

bool FutexCounter::start(std::string *error) {
    char tmpl[] = "/tmp/vexo_bench_perf.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    dir_ = tmpl;
    const std::string ctl = dir_ + "/ctl";
    const std::string ack = dir_ + "/ack";
    if (mkfifo(ctl.c_str(), 0600) != 0 || mkfifo(ack.c_str(), 0600) != 0) {
        *error = std::string("mkfifo: ") + strerror(errno);
        return false;
    }
    // Read-write ends open at once whether or not perf has opened its own.
    ctl_ = open(ctl.c_str(), O_RDWR | O_CLOEXEC);
    ack_ = open(ack.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (ctl_ < 0 || ack_ < 0) {
        *error = std::string("open the control FIFOs: ") + strerror(errno);
        return false;
    }
    const std::string pid = std::to_string(getpid());
    const std::string control = "fifo:" + ctl + "," + ack;
    const std::string out = dir_ + "/counts.csv";
    const std::string log = dir_ + "/perf.log";
    std::vector<std::string> args = {perf_, "stat", "-x,",       "--per-thread",
                                     "-D",  "-1",   "--control", control,
                                     "-o",  out,    "-e",        "syscalls:sys_enter_futex",
                                     "-p",  pid};
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, perf_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        *error = perf_ + ": " + strerror(rc);
        return false;
    }
    // Counting stays off until the first enable; a disable answered is a
    // perf that is attached and listening.
    if (!disable()) {
        char buf[512] = "";
        FILE *f = fopen(log.c_str(), "r");
        if (f != nullptr) {
            size_t n = fread(buf, 1, sizeof buf - 1, f);
            buf[n] = '\0';
            fclose(f);
        }
        for (char *p = buf; *p != '\0'; p++) {
            *p = *p == '\n' ? ' ' : *p;
        }
        *error = "perf stat did not start: " + std::string(buf);
        stop();
        return false;
    }
    return true;
}

bool FutexCounter::enable() {
    return command("enable\n");
}

bool FutexCounter::disable() {
    return command("disable\n");
}

bool FutexCounter::command(const char *what) {
    if (pid_ < 0) {
        return false;
    }
    size_t n = strlen(what);
    if (write(ctl_, what, n) != static_cast<ssize_t>(n)) {
        return false;
    }
    // perf answers "ack\n" once it has done it; 10 s for a perf that is
    // still attaching to the threads.
    std::string got;
    int64_t until = now_ns() + 10000000000LL;
    while (got.find("ack\n") == std::string::npos) {
        int left_ms = static_cast<int>((until - now_ns()) / 1000000);
        if (left_ms <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return false;
        }
        struct pollfd p = {ack_, POLLIN, 0};
        if (poll(&p, 1, std::min(left_ms, 100)) <= 0) {
            continue;
        }
        char buf[32];
        ssize_t r = read(ack_, buf, sizeof buf);
        if (r > 0) {
            got.append(buf, static_cast<size_t>(r));
        }
    }
    return true;
}

bool FutexCounter::finish(std::map<pid_t, uint64_t> *calls, std::string *error) {
    calls->clear();
    if (pid_ < 0) {
        *error = "perf is not running";
        return false;
    }
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // -x, --per-thread: "COMM-TID,COUNT,UNIT,EVENT,..." a thread.
    const std::string out = dir_ + "/counts.csv";
    FILE *f = fopen(out.c_str(), "r");
    if (f == nullptr) {
        *error = "perf wrote no counts";
        stop();
        return false;
    }
    char line[512];
    bool any = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strstr(line, "sys_enter_futex") == nullptr) {
            continue;
        }
        char *comma = strchr(line, ',');
        if (comma == nullptr) {
            continue;
        }
        *comma = '\0';
        const char *dash = strrchr(line, '-');
        char *end = nullptr;
        unsigned long long count = strtoull(comma + 1, &end, 10);
        if (dash == nullptr || end == comma + 1) {
            continue;  // "<not counted>": the thread ended
        }
        (*calls)[static_cast<pid_t>(atoi(dash + 1))] += count;
        any = true;
    }
    fclose(f);
    stop();
    if (!any) {
        *error = "perf counted no thread";
        return false;
    }
    return true;
}

void FutexCounter::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (ctl_ >= 0) {
        close(ctl_);
        ctl_ = -1;
    }
    if (ack_ >= 0) {
        close(ack_);
        ack_ = -1;
    }
    if (!dir_.empty()) {
        for (const char *name : {"/ctl", "/ack", "/counts.csv", "/perf.log"}) {
            unlink((dir_ + name).c_str());
        }
        rmdir(dir_.c_str());
        dir_.clear();
    }
}

}  // namespace vbench
