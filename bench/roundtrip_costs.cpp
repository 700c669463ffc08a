/*
 * Charges stretches of transactions with context switches, CPU time and futex calls, split by the
 * threads that bear them, and reports them per transaction. Switches and CPU time come from thread
 * counters read at begin() and end(), whose differences add up over the measured segments. Futex
 * calls come from a perf child process that is switched on and off over a pipe and gives its
 * counts when it is ended. So the order is start_futex(), pairs of begin() and end(),
 * finish_futex(), and then per_tx(), json() or print_costs(); before finish_futex() the futex
 * figures are marked as not had.
 */
#include "roundtrip_costs.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "figures.h"

extern char **environ;

namespace vbench {

// Wires perf up with three pipes (commands, answers, output), spawns it on this process's pid, and
// returns true once it has answered a first command. On a failed spawn or a missing answer, stop()
// closes this side's ends again and *error holds the reason.
bool FutexCounter::start(std::string *error) {
    // Each pipe's other end is perf's: inherited, open in it at the number
    // it has here.
    int ctl[2], ack[2], out[2];
    // Close-on-exec on all six ends keeps this side's ends out of perf; the ends it needs are let
    // through one by one below.
    if (pipe2(ctl, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + strerror(errno);
        return false;
    }
    // These two ends must survive the exec, because perf is told their numbers: with ctl[0] 5 and
    // ack[1] 8 the argument reads "fd:5,8". out[1] needs no such step, since the dup2 actions
    // below make copies without the flag.
    fcntl(ctl[0], F_SETFD, 0);
    fcntl(ack[1], F_SETFD, 0);
    std::vector<std::string> args = {
        "perf",      "stat",
        "-x,",       "--per-thread",
        "-D",        "-1",
        "--control", "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]),
        "-e",        "syscalls:sys_enter_futex",
        "-p",        std::to_string(getpid())};
    // The pointers lead into the strings of args, so args must stay alive and unchanged until the
    // spawn returns.
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(&a[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Both output streams go into one pipe: perf stat writes its counts to stderr by default, and
    // its error messages are wanted too when it fails to start.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    int rc = posix_spawnp(&pid_, "perf", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // This side must give up its copies of perf's ends. With out[1] still open here, the read loop
    // in stop() would never see end of file.
    for (int fd : {ctl[0], ack[1], out[1]}) {
        close(fd);
    }
    ctl_ = ctl[1];
    ack_ = ack[0];
    out_ = out[0];
    fcntl(ack_, F_SETFL, O_NONBLOCK);
    // posix_spawnp returns the error number itself and does not leave a usable pid on failure.
    // Setting pid_ to -1 makes stop() skip the kill and the wait and just close the pipes.
    if (rc != 0) {
        pid_ = -1;
        stop();
        *error = std::string("perf: ") + strerror(rc);
        return false;
    }
    // Counting stays off until the first enable; a disable answered is a
    // perf that is attached and listening.
    if (!command("disable\n")) {
        std::string said = stop();
        // Line breaks become blanks so that perf's message fits in a one-line reason, cut to 511
        // characters.
        std::replace(said.begin(), said.end(), '\n', ' ');
        *error = "perf stat did not start: " + said.substr(0, 511);
        return false;
    }
    return true;
}

// Sends one command and waits for its acknowledgement, so that when it returns true the counters
// have really been switched. It fails at once when perf is not running or the command could not be
// written whole.
bool FutexCounter::command(const char *what) {
    size_t n = strlen(what);
    if (pid_ < 0 || write(ctl_, what, n) != static_cast<ssize_t>(n)) {
        return false;
    }
    // perf answers "ack\n" once it has done it; 10 s for a perf that is
    // still attaching to the threads.
    std::string got;
    int64_t until = now_ns() + 10000000000LL;
    // The answer may come in pieces, so the bytes are gathered until the whole "ack\n" is there.
    while (got.find("ack\n") == std::string::npos) {
        int left_ms = static_cast<int>((until - now_ns()) / 1000000);
        if (left_ms <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
            return false;
        }
        struct pollfd p = {ack_, POLLIN, 0};
        // Waits in slices of at most 100 ms, so a perf that has exited is noticed by the waitpid
        // above long before the 10 s are over. A slice without data goes back to both checks.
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

// Ends perf with SIGINT, on which perf stat prints its totals before it exits, and parses them.
// *error starts out as a failure text and is cleared by the first row with a count, so the result
// is true when at least one thread was counted.
bool FutexCounter::finish(std::map<pid_t, uint64_t> *calls, std::string *error) {
    calls->clear();
    *error = pid_ < 0 ? "perf is not running" : "perf counted no thread";
    // -x, --per-thread: "COMM-TID,COUNT,UNIT,EVENT,..." a thread.
    std::string said = pid_ < 0 ? "" : stop(SIGINT);
    for (size_t at = 0, end; at < said.size(); at = end + 1) {
        // A last line without a newline ends at the end of the text; at then passes the size and
        // the loop stops.
        end = std::min(said.find('\n', at), said.size());
        std::string line = said.substr(at, end - at);
        size_t comma = line.find(',');
        // Searches backwards from the first comma, since a thread name may hold dashes itself. In
        // "my-app-4711,120,,syscalls:sys_enter_futex" the dash before 4711 is found, giving thread
        // 4711 and 120 calls.
        size_t dash = comma == std::string::npos ? comma : line.rfind('-', comma);
        // perf's other messages share the pipe; lines without the event's name or a thread id are
        // passed over.
        if (line.find("sys_enter_futex") == std::string::npos || dash == std::string::npos) {
            continue;
        }
        char *end_of_count = nullptr;
        unsigned long long count = strtoull(line.c_str() + comma + 1, &end_of_count, 10);
        if (end_of_count == line.c_str() + comma + 1) {
            continue;  // "<not counted>": the thread ended
        }
        (*calls)[static_cast<pid_t>(atoi(line.c_str() + dash + 1))] += count;
        error->clear();
    }
    return error->empty();
}

// Signals perf, drains its output, reaps it and closes the pipes. Each step is skipped when its
// pid or descriptor is already -1, so a second call, such as the destructor's after finish(), does
// nothing and returns an empty string.
std::string FutexCounter::stop(int sig) {
    if (pid_ > 0) {
        kill(pid_, sig);
    }
    std::string said;
    if (out_ >= 0) {
        char buf[4096];
        ssize_t r;
        // Reads to end of file before waiting for the exit: a perf blocked on a full pipe could
        // not exit, and the waitpid below would hang. An interrupted read adds zero bytes and is
        // tried again.
        while ((r = read(out_, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR)) {
            said.append(buf, static_cast<size_t>(std::max<ssize_t>(r, 0)));
        }
    }
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    for (int *fd : {&ctl_, &ack_, &out_}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    return said;
}

namespace {

// The bench's main thread: the one that calls.
pid_t caller_thread() {
    // Set once, by the first call, and the same for all later ones; the first call must therefore
    // come from the thread that runs the transactions.
    static const pid_t caller = thread_id();
    return caller;
}

bool in(const std::vector<pid_t> &v, pid_t t) {
    return std::find(v.begin(), v.end(), t) != v.end();
}

}  // namespace

// The slots 0 to 3 are caller, own, sim and process. spent_, at_begin_, finish_futex() and the
// index table in per_tx() all rely on this order.
void MethodCosts::snapshot(ThreadCounts (&out)[4]) const {
    out[0] = thread_counts(caller_thread());
    out[1] = sum_of(own_threads);
    out[2] = sum_of(sim_threads);
    out[3] = process_counts();
}

void MethodCosts::begin(bool measure) {
    // Enabling comes before the snapshot, and end() disables after its own, so the switches and
    // CPU time spent talking to perf stay out of the differences.
    if (measure && futex_) {
        futex_->command("enable\n");
    }
    snapshot(at_begin_);
}

void MethodCosts::end(bool measure) {
    ThreadCounts now[4];
    snapshot(now);
    if (measure && futex_) {
        futex_->command("disable\n");
    }
    for (int i = 0; measure && i < 4; i++) {
        // Segments add up: 100 switches at begin and 160 at end add 60, and a next segment from
        // 200 to 230 makes it 90. What happened between the segments is left out.
        spent_[i].counts += now[i] - at_begin_[i];
    }
}

// Call it when the method's threads are already running, as perf counts those that exist at its
// start. After a failure futex_ is empty again, and begin() and end() go on without it.
bool MethodCosts::start_futex(std::string *error) {
    futex_ = std::make_unique<FutexCounter>();
    if (!futex_->start(error)) {
        futex_.reset();
        return false;
    }
    return true;
}

// Also returns "" when no counter was started; have_futex_ then stays false, which is how per_tx()
// tells "not counted" from zero calls.
std::string MethodCosts::finish_futex() {
    if (!futex_) {
        return "";
    }
    std::map<pid_t, uint64_t> calls;
    std::string error;
    bool ok = futex_->finish(&calls, &error);
    futex_.reset();
    if (!ok) {
        return error;
    }
    for (const auto &tc : calls) {
        // Each counted thread goes into the process total, and the known ones also into their
        // role. A thread in none of the roles shows up in the process total alone.
        spent_[3].futex += tc.second;
        int role = tc.first == caller_thread() ? 0
                   : in(own_threads, tc.first) ? 1
                   : in(sim_threads, tc.first) ? 2
                                               : -1;
        if (role >= 0) {
            spent_[role].futex += tc.second;
        }
    }
    have_futex_ = true;
    return "";
}

double MethodCosts::per_tx(Role role, Figure figure, double n, bool *have) const {
    const int index[] = {0, 1, 0, 2, 3};  // by Role; client adds own to caller
    // Works on a copy, so adding the own threads for client leaves the stored caller costs as they
    // were. With 300 switches for the caller, 200 for own and n = 100, client comes to 5 per
    // transaction.
    Spent s = spent_[index[static_cast<int>(role)]];
    if (role == Role::client) {
        s.counts += spent_[1].counts;
        s.futex += spent_[1].futex;
    }
    const ThreadCounts &c = s.counts;
    *have = figure != Figure::futex || have_futex_;
    double v = figure == Figure::switches      ? static_cast<double>(c.voluntary + c.involuntary)
               : figure == Figure::voluntary   ? static_cast<double>(c.voluntary)
               : figure == Figure::involuntary ? static_cast<double>(c.involuntary)
               : figure == Figure::futex       ? static_cast<double>(s.futex)
                                               : static_cast<double>(c.cpu_ns) / 1e3;
    // With n = 0 the divisor is 1, so the plain total comes back instead of a division by zero.
    return v / std::max(1.0, n);
}

std::string MethodCosts::json(double n) const {
    std::string out = strf("{\"per_transaction\": true, \"own_threads\": %zu, \"sim_threads\": %zu",
                           own_threads.size(), sim_threads.size());
    const std::pair<const char *, Role> roles[] = {{"caller", Role::caller},
                                                   {"own", Role::own},
                                                   {"client", Role::client},
                                                   {"sim", Role::sim},
                                                   {"process", Role::process}};
    for (const auto &r : roles) {
        bool have = true;
        auto f = [&](Figure figure) { return per_tx(r.second, figure, n, &have); };
        double switches = f(Figure::switches), voluntary = f(Figure::voluntary);
        double involuntary = f(Figure::involuntary), cpu = f(Figure::cpu_us);
        // Must be the last call of f: each call overwrites have, and the output below needs the
        // value that belongs to the futex figure.
        double futex = f(Figure::futex);
        out += strf(
            ", \"%s\": {\"context_switches\": %.3f, \"voluntary\": %.3f, "
            "\"involuntary\": %.3f, \"futex_calls\": %s, \"cpu_us\": %.2f}",
            r.first, switches, voluntary, involuntary, json_number(have, futex).c_str(), cpu);
    }
    return out + "}";
}

// Prints one row per figure and one column per method. The costs pointers are borrowed and must
// stay valid during the call.
void print_costs(const std::vector<CostColumn> &columns, const std::string &futex_error) {
    printf("\nCosts per transaction, over the measured rounds. client: the calling thread and\n");
    printf("the threads the method started for itself (the library's reader thread; raw has\n");
    printf("none); sim: the virtual bus and the station; process: every thread.\n");
    if (!futex_error.empty()) {
        printf("Futex calls not counted: %s\n", futex_error.c_str());
    }
    printf("\n%-40s", "per transaction");
    // The header pass also finds out whether both library and raw are present, which decides if
    // the table gets a ratio column at all.
    bool lib = false, raw = false;
    for (const CostColumn &c : columns) {
        printf(" %12s", c.key.c_str());
        lib = lib || c.key == "library";
        raw = raw || c.key == "raw";
    }
    printf("%s\n", lib && raw ? "  library/raw" : "");
    const struct {
        const char *name;
        Role role;
        Figure figure;
    } rows[] = {
        {"context switches, client", Role::client, Figure::switches},
        {"  voluntary (blocked)", Role::client, Figure::voluntary},
        {"  involuntary (preempted)", Role::client, Figure::involuntary},
        {"  of which the calling thread", Role::caller, Figure::switches},
        {"futex calls, client", Role::client, Figure::futex},
        {"  of which the calling thread", Role::caller, Figure::futex},
        {"CPU us, client", Role::client, Figure::cpu_us},
        {"context switches, sim", Role::sim, Figure::switches},
        {"futex calls, sim", Role::sim, Figure::futex},
        {"CPU us, sim", Role::sim, Figure::cpu_us},
        {"context switches, process", Role::process, Figure::switches},
        {"futex calls, process", Role::process, Figure::futex},
        {"CPU us, process", Role::process, Figure::cpu_us},
    };
    for (const auto &r : rows) {
        printf("%-40s", r.name);
        double lib_v = 0, raw_v = 0;
        bool have_lib = false, have_raw = false;
        for (const CostColumn &c : columns) {
            bool have = true;
            double v = c.costs->per_tx(r.role, r.figure, c.transactions, &have);
            const char *format = r.figure == Figure::cpu_us ? "%.2f" : "%.3f";
            printf(" %12s", have ? strf(format, v).c_str() : "-");
            if (c.key == "library") {
                lib_v = v;
                have_lib = have;
            } else if (c.key == "raw") {
                raw_v = v;
                have_raw = have;
            }
        }
        // Prints the ratio when both values were counted and raw is above zero: 6.0 against 4.0
        // gives 1.50. Otherwise a dash keeps the column in line, provided the column exists.
        if (have_lib && have_raw && raw_v > 0) {
            printf(" %12.2f", lib_v / raw_v);
        } else if (lib && raw) {
            printf(" %12s", "-");
        }
        printf("\n");
    }
    printf("\n- Context switches: the threads' voluntary and involuntary switches (/proc);\n");
    printf("  CPU: their CPU clocks; futex calls: perf stat -e syscalls:sys_enter_futex\n");
    printf("  --per-thread, counting only while the method's rounds run. The process rows\n");
    printf("  add the other methods' idle threads and the bench's own.\n");
}

}  // namespace vbench
