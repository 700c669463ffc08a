// bench_capture: what a capture costs. Transactions on an echoing virtual
// bus with a station that answers at once, in rounds that take turns: no
// capture, a capture into a file, and a capture into a pipe nobody reads
// (a disk that takes nothing). For each: the CPU time of the library's
// threads a transaction (the sender, the port's reader, the capture's
// writer; from their schedstat clocks, so the simulated bus and station are
// left out), the transaction's latency, and for the file its bytes a
// transaction, as MB an hour at 100 transactions a second; for the pipe,
// the growth of the process's resident memory while the buffer fills, in
// one longer run that makes twice the buffer's worth of records, and the
// records the capture dropped meanwhile (its end's log line). Beside the
// rounds, whose CPU figures swing by several per cent on a shared machine,
// the capture's own cost measured directly: a record through the port's
// observer into the buffer (the recording thread's CPU) and out to a file
// (the writer's), times the records a transaction makes.
#include <android/log.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "bus/bus_internal.h"
#include "figures.h"
#include "sim/station.h"
#include "sim/virtual_bus.h"

namespace {

using vbench::now_ns;

std::set<int> thread_ids() {
    std::set<int> out;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) {
        return out;
    }
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') {
            out.insert(atoi(e->d_name));
        }
    }
    closedir(d);
    return out;
}

// Nanoseconds the thread has run (its schedstat's first field).
int64_t run_ns(int tid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
    FILE *f = fopen(path, "r");
    long long ns = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lld", &ns) != 1) {
            ns = 0;
        }
        fclose(f);
    }
    return ns;
}

int64_t run_ns(const std::set<int> &tids) {
    int64_t sum = 0;
    for (int t : tids) {
        sum += run_ns(t);
    }
    return sum;
}

long rss_kib() {
    FILE *f = fopen("/proc/self/status", "r");
    long kib = -1;
    char line[256];
    while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld", &kib) == 1) {
            break;
        }
    }
    if (f != nullptr) {
        fclose(f);
    }
    return kib;
}

enum Mode { NONE, FILE_CAPTURE, STALLED, MODES };
const char *const MODE_NAMES[MODES] = {"no capture", "capture to a file",
                                       "capture to a pipe nobody reads"};

struct Figures {
    std::vector<double> cpu_us;      // per transaction, one a round
    std::vector<double> latency_us;  // every transaction
    std::vector<double> bytes_per_tx;
    std::vector<double> records_per_tx;
    std::vector<double> rss_growth_kib;
};

// The records of a capture file (their headers walked).
long records_in(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr || fseek(f, 24, SEEK_SET) != 0) {
        if (f != nullptr) {
            fclose(f);
        }
        return -1;
    }
    long n = 0;
    uint32_t h[4];
    while (fread(h, sizeof h, 1, f) == 1 && fseek(f, static_cast<long>(h[2]), SEEK_CUR) == 0) {
        n++;
    }
    fclose(f);
    return n;
}

// The capture's own cost of one 14-byte frame record: the recording
// thread's CPU (observer, lock, copy into the buffer) and the writer's (out
// to path), in ns. Batches small enough for the buffer, with pauses that
// let the writer empty it, so nothing is dropped.
bool record_cost(const std::string &path, double *put_ns, double *write_ns) {
    bus_port *p = new bus_port();
    cmd_entry row = {0x55, 0xEF, 14, nullptr};
    p->core.cmd_table = {&row, 1};
    p->core.reader.store(READER_READY);
    std::set<int> before = thread_ids();
    bus_registry_lock();
    int32_t started = capture_start_locked(p, path.c_str(), "bench_capture");
    bus_registry_unlock();
    if (started != 0) {
        return false;
    }
    std::set<int> writer;
    for (int t : thread_ids()) {
        if (before.count(t) == 0) {
            writer.insert(t);
        }
    }
    const uint8_t frame[14] = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEF};
    const int batches = 40;
    const int per_batch = 5000;  // 190 KB of records: well inside the buffer
    int64_t put = 0;
    int64_t written0 = run_ns(writer);
    for (int b = 0; b < batches; b++) {
        int64_t t0 = vbench::clock_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < per_batch; i++) {
            port_observe(&p->core, SIGHT_FRAME, 0, frame, 14);
        }
        put += vbench::clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0;
        usleep(60 * 1000);
    }
    // The last batch is written out by now (the pause): read the writer's
    // clock while it still runs.
    int64_t written = run_ns(writer) - written0;
    capture_finish(capture_take(p));
    p->core.reader.store(READER_STOPPED);
    delete p;
    const double n = static_cast<double>(batches) * per_batch;
    *put_ns = static_cast<double>(put) / n;
    *write_ns = static_cast<double>(written) / n;
    return true;
}

bool run_round(vsim::VirtualBus &bus, Mode mode, int n, const std::string &dir, Figures *out) {
    std::set<int> before = thread_ids();
    vexo_port *port = vexo_port_open(bus.device().c_str(), nullptr, 0, 115200);
    if (port == nullptr) {
        return false;
    }
    std::string path = dir + (mode == STALLED ? "/stalled.fifo" : "/bench.pcap");
    int fifo_reader = -1;
    long rss_before = rss_kib();
    if (mode == STALLED) {
        unlink(path.c_str());
        mkfifo(path.c_str(), 0600);
        fifo_reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        (void)fcntl(fifo_reader, F_SETPIPE_SZ, 4096);
    }
    if (mode != NONE && vexo_port_capture_start(port, path.c_str()) != 0) {
        vexo_port_close(port);
        return false;
    }
    // The library's threads: the reader, the writer, and this one.
    std::set<int> library;
    for (int t : thread_ids()) {
        if (before.count(t) == 0) {
            library.insert(t);
        }
    }
    library.insert(static_cast<int>(gettid()));
    const uint8_t cmd[14] = {0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xEF};
    uint8_t reply[14];
    int64_t cpu0 = run_ns(library);
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        int64_t t0 = now_ns();
        ok = vexo_port_transact(port, cmd, 14, reply, 14, 0, 1000) == UART_REPLY;
        out->latency_us.push_back(static_cast<double>(now_ns() - t0) / 1e3);
    }
    int64_t cpu1 = run_ns(library);
    out->cpu_us.push_back(static_cast<double>(cpu1 - cpu0) / 1e3 / n);
    if (mode == STALLED) {
        out->rss_growth_kib.push_back(static_cast<double>(rss_kib() - rss_before));
    }
    vexo_port_close(port);  // ends the capture
    if (mode == FILE_CAPTURE) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0) {
            out->bytes_per_tx.push_back(static_cast<double>(st.st_size - 24) / n);
            out->records_per_tx.push_back(static_cast<double>(records_in(path)) / n);
        }
    }
    if (fifo_reader >= 0) {
        close(fifo_reader);
    }
    return ok;
}

// Drops every line but a capture's last, which says what it dropped.
std::string last_capture_line;
void keep_capture_lines(const struct __android_logger_data *, const char *message) {
    if (strncmp(message, "capture of ", 11) == 0 && strstr(message, " ended: ") != nullptr) {
        last_capture_line = message;
    }
}

long long dropped_in(const std::string &line) {
    const char *at = strstr(line.c_str(), " records, ");
    return at != nullptr ? atoll(at + 10) : -1;
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app("What a capture costs a transaction: CPU, latency, file size, buffer.");
    int rounds = 30;
    int per_round = 200;
    std::string json;
    app.add_option("--rounds", rounds, "rounds of each mode, taking turns")
        ->check(vbench::at_least(1));
    app.add_option("--per-round", per_round, "transactions a round")->check(vbench::at_least(10));
    app.add_option("--json", json, "write the figures here");
    int code = vbench::parse_command_line(app, argc, argv);
    if (code >= 0) {
        return code;
    }
    __android_log_set_logger(keep_capture_lines);
    vsim::VirtualBus bus(true);
    vsim::Station station(bus);
    station.answer_after(0);
    char dir_template[] = "/tmp/vexo_bench_capture_XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (!bus.ok() || dir == nullptr) {
        fprintf(stderr, "bench_capture: no virtual bus or no scratch folder\n");
        return 1;
    }
    Figures figures[MODES];
    for (int r = 0; r < rounds; r++) {
        for (int m = 0; m < MODES; m++) {
            Mode mode = static_cast<Mode>((m + r) % MODES);
            if (!run_round(bus, mode, per_round, dir, &figures[mode])) {
                fprintf(stderr, "bench_capture: a transaction failed (%s)\n", MODE_NAMES[mode]);
                return 1;
            }
        }
    }
    // The file's size on a line without echo (the sender's own command not
    // heard back), and the pipe that takes nothing for twice the buffer.
    Figures no_echo;
    bus.set_echo(false);
    bool ok = run_round(bus, FILE_CAPTURE, per_round, dir, &no_echo);
    bus.set_echo(true);
    Figures filled;
    double per_tx = vbench::median_of(figures[FILE_CAPTURE].bytes_per_tx);
    int fill_n = per_tx > 0 ? static_cast<int>(2.0 * capture_buffer_bytes / per_tx) : per_round;
    ok = ok && run_round(bus, STALLED, fill_n, dir, &filled);
    long long dropped = dropped_in(last_capture_line);
    double put_ns = 0;
    double write_ns = 0;
    ok = ok && record_cost(std::string(dir) + "/cost.pcap", &put_ns, &write_ns);
    if (!ok) {
        fprintf(stderr, "bench_capture: a transaction failed\n");
        return 1;
    }
    std::string d(dir);
    unlink((d + "/bench.pcap").c_str());
    unlink((d + "/stalled.fifo").c_str());
    unlink((d + "/cost.pcap").c_str());
    rmdir(dir);

    double base_cpu = vbench::median_of(figures[NONE].cpu_us);
    double bytes = vbench::median_of(figures[FILE_CAPTURE].bytes_per_tx);
    double mb_hour = bytes * 100 * 3600 / 1e6;
    double bytes_no_echo = vbench::median_of(no_echo.bytes_per_tx);
    double mb_hour_no_echo = bytes_no_echo * 100 * 3600 / 1e6;
    double rss = vbench::max_of(filled.rss_growth_kib);
    std::vector<double> filled_lat = filled.latency_us;
    std::sort(filled_lat.begin(), filled_lat.end());
    printf("%d rounds of %d transactions each mode, echoing line, station answering at once\n",
           rounds, per_round);
    printf("%-32s %14s %10s %12s %10s\n", "", "CPU us/tx", "vs none", "median us", "p99 us");
    for (int m = 0; m < MODES; m++) {
        std::vector<double> lat = figures[m].latency_us;
        std::sort(lat.begin(), lat.end());
        double cpu = vbench::median_of(figures[m].cpu_us);
        printf("%-32s %14.2f %+9.1f%% %12.1f %10.1f\n", MODE_NAMES[m], cpu,
               base_cpu > 0 ? (cpu / base_cpu - 1) * 100 : 0.0, vbench::percentile(lat, 50),
               vbench::percentile(lat, 99));
    }
    double records = vbench::median_of(figures[FILE_CAPTURE].records_per_tx);
    double own_us = records * (put_ns + write_ns) / 1e3;
    printf(
        "the capture's own cost: %.0f ns a record to put, %.0f ns to write out; %.1f records "
        "a transaction: %.2f us, %.1f%% of a transaction's %.2f us without a capture\n",
        put_ns, write_ns, records, own_us, base_cpu > 0 ? own_us / base_cpu * 100 : 0.0, base_cpu);
    printf(
        "file: %.1f bytes a transaction: %.1f MB an hour at 100 transactions a second "
        "(without echo: %.1f bytes, %.1f MB)\n",
        bytes, mb_hour, bytes_no_echo, mb_hour_no_echo);
    printf(
        "buffer: %zu bytes at most; %d transactions into a pipe that took nothing: resident "
        "memory grew by %.0f KiB, %lld records dropped, latency median %.1f us, p99 %.1f us\n",
        capture_buffer_bytes, fill_n, rss, dropped, vbench::percentile(filled_lat, 50),
        vbench::percentile(filled_lat, 99));
    if (!json.empty()) {
        FILE *f = fopen(json.c_str(), "w");
        if (f == nullptr) {
            fprintf(stderr, "bench_capture: cannot write %s\n", json.c_str());
            return 1;
        }
        fprintf(f, "{\"rounds\": %d, \"per_round\": %d", rounds, per_round);
        const char *keys[MODES] = {"none", "file", "stalled"};
        for (int m = 0; m < MODES; m++) {
            std::vector<double> lat = figures[m].latency_us;
            std::sort(lat.begin(), lat.end());
            fprintf(f,
                    ", \"%s\": {\"cpu_us_per_tx\": %s, \"latency_median_us\": %s, "
                    "\"latency_p99_us\": %s}",
                    keys[m],
                    vbench::json_number(true, vbench::median_of(figures[m].cpu_us)).c_str(),
                    vbench::json_number(true, vbench::percentile(lat, 50)).c_str(),
                    vbench::json_number(true, vbench::percentile(lat, 99)).c_str());
        }
        fprintf(
            f,
            ", \"bytes_per_tx\": %s, \"mb_per_hour_at_100_tx_s\": %s, "
            "\"bytes_per_tx_no_echo\": %s, \"mb_per_hour_no_echo\": %s, \"buffer_bytes\": %zu, "
            "\"filled_transactions\": %d, \"filled_rss_growth_kib\": %s, "
            "\"filled_dropped_records\": %lld, \"filled_latency_median_us\": %s, "
            "\"record_put_ns\": %s, \"record_write_ns\": %s, \"records_per_tx\": %s, "
            "\"own_cost_percent\": %s}\n",
            vbench::json_number(true, bytes).c_str(), vbench::json_number(true, mb_hour).c_str(),
            vbench::json_number(true, bytes_no_echo).c_str(),
            vbench::json_number(true, mb_hour_no_echo).c_str(), capture_buffer_bytes, fill_n,
            vbench::json_number(true, rss).c_str(), dropped,
            vbench::json_number(true, vbench::percentile(filled_lat, 50)).c_str(),
            vbench::json_number(true, put_ns).c_str(), vbench::json_number(true, write_ns).c_str(),
            vbench::json_number(true, records).c_str(),
            vbench::json_number(base_cpu > 0, own_us / base_cpu * 100).c_str());
        fclose(f);
    }
    return 0;
}
