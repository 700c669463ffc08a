// The receive path: serial_scan_frames fed as the reader thread feeds it (a
// 2048-byte buffer, each append at most the free space, the rest kept for
// the next pass), with random bytes and with streams of valid frames, for
// the default table and for tables of 4 to 256 rows; do_crc32 and
// charArrayToHexString. Every scan benchmark also counts the calls to
// malloc, calloc, realloc and free made while it scans.
//
//   bench_receive [Google Benchmark flags] [--summary-json=PATH]
#include <android/log.h>
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "serial_core/serial_internal.h"
#include "vexo_serial.h"

// ---------------------------------------------------------------------------
// Allocation counter. The binary defines the C allocator's entry points, so
// every call in the process reaches them (the library's objects, liblog,
// libstdc++'s operator new); they count while counting is on and pass on
// to glibc's allocator.
// ---------------------------------------------------------------------------

extern "C" {
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_alloc_calls{0};

inline void count_call() {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_alloc_calls.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" void *malloc(size_t n) noexcept {
    count_call();
    return __libc_malloc(n);
}

extern "C" void *calloc(size_t n, size_t size) noexcept {
    count_call();
    return __libc_calloc(n, size);
}

extern "C" void *realloc(void *p, size_t n) noexcept {
    count_call();
    return __libc_realloc(p, n);
}

extern "C" void free(void *p) noexcept {
    count_call();
    __libc_free(p);
}

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes fed per benchmark iteration.
const size_t STREAM_BYTES = 64 * 1024;

Bytes random_stream(uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(STREAM_BYTES);
    for (uint8_t &x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

// Whole frames of the given rows (chosen at random), random bodies.
Bytes frame_stream(const std::vector<cmd_entry> &rows, uint32_t seed, size_t *frames) {
    std::mt19937 rng(seed);
    Bytes b;
    *frames = 0;
    for (;;) {
        const cmd_entry &row = rows[rng() % rows.size()];
        if (b.size() + row.length > STREAM_BYTES) {
            return b;
        }
        b.push_back(row.head);
        for (int i = 1; i + 1 < row.length; i++) {
            b.push_back(static_cast<uint8_t>(rng()));
        }
        b.push_back(row.tail);
        (*frames)++;
    }
}

// The reader's state: its buffer, the bytes kept from the last scan, and
// the sizes of successive appends (what one read of the port returns; 0:
// all the free space, the most a read may return).
struct Reader {
    uint8_t buf[RX_BUF_SIZE];
    int32_t pending = 0;
    std::vector<int32_t> appends;
    size_t next_append = 0;

    explicit Reader(int32_t max_append) : appends(max_append == 0 ? 1 : 4096, 0) {
        std::mt19937 rng(5);
        for (int32_t &n : appends) {
            n = max_append == 0 ? 0 : 1 + static_cast<int32_t>(rng() % max_append);
        }
    }

    // Feeds the whole stream through the buffer as the reader thread does:
    // append at most the free space, scan, keep what the scan kept. counts:
    // the port's counters, as the reader thread passes them (null: the
    // scanner alone).
    void feed(const cmd_table_t &table, const Bytes &stream, port_counters *counts) {
        size_t at = 0;
        while (at < stream.size()) {
            int32_t space = RX_BUF_SIZE - pending;
            int32_t n = appends[next_append++ % appends.size()];
            n = n == 0 ? space : std::min(n, space);
            n = static_cast<int32_t>(std::min(static_cast<size_t>(n), stream.size() - at));
            memcpy(buf + pending, stream.data() + at, static_cast<size_t>(n));
            pending += n;
            at += static_cast<size_t>(n);
            pending = serial_scan_frames(&table, buf, pending, counts);
        }
    }
};

uint64_t g_frames_seen = 0;

int32_t count_frame(uint8_t * /*frame*/, int32_t /*len*/) {
    g_frames_seen++;
    return 0;
}

// The default table's rows, or a copy with a counting handler.
std::vector<cmd_entry> default_rows(bool counting_handler) {
    int32_t count = 0;
    cmd_entry *rows = get_default_cmd_table(&count);
    std::vector<cmd_entry> v(rows, rows + count);
    for (cmd_entry &r : v) {
        r.handler = counting_handler ? count_frame : r.handler;
    }
    return v;
}

// n rows of 14-byte frames with distinct heads (167 is odd, so i * 167
// walks all 256 values) and one tail, counting handler.
std::vector<cmd_entry> synthetic_rows(int n) {
    std::vector<cmd_entry> v;
    for (int i = 0; i < n; i++) {
        v.push_back({static_cast<uint8_t>(0x55 + i * 167), 0xEF, 14, count_frame});
    }
    return v;
}

struct ScanCase {
    std::vector<cmd_entry> rows;
    bool frames;         // a stream of valid frames, or random bytes
    int32_t max_append;  // 0: the free space
    bool log_off = false;
    // Scan with a port's counters, as the reader does (frames by row,
    // discarded bytes).
    bool port_counts = false;
};

void run_scan(benchmark::State &state, const ScanCase &c) {
    std::vector<cmd_entry> rows = c.rows;
    cmd_table_t table = {rows.data(), static_cast<int32_t>(rows.size())};
    const bool counting = rows[0].handler == count_frame;
    size_t frames_per_pass = 0;
    Bytes stream = c.frames ? frame_stream(rows, 11, &frames_per_pass) : random_stream(7);
    Reader rd(c.max_append);
    port_counters counters;
    port_counters *counts = c.port_counts ? &counters : nullptr;
    if (c.log_off) {
        __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    }
    // One untimed pass: warms the caches and, with the counting handler,
    // checks that the scanner finds every frame the stream holds.
    g_frames_seen = 0;
    rd.feed(table, stream, counts);
    if (counting && c.frames && g_frames_seen != frames_per_pass) {
        state.SkipWithError("scanner found a different number of frames than the stream holds");
    }
    g_alloc_calls.store(0);
    g_frames_seen = 0;
    for (auto _ : state) {
        g_counting.store(true, std::memory_order_relaxed);
        rd.feed(table, stream, counts);
        g_counting.store(false, std::memory_order_relaxed);
    }
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    double passes = static_cast<double>(state.iterations());
    uint64_t frames = counting ? g_frames_seen : frames_per_pass * state.iterations();
    double allocs = static_cast<double>(g_alloc_calls.load());
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["frames_per_pass"] = static_cast<double>(frames) / std::max(passes, 1.0);
    state.counters["alloc_calls"] = allocs;
    state.counters["alloc_calls_per_frame"] = frames > 0 ? allocs / static_cast<double>(frames) : 0;
}

// do_crc32 (hex false) or charArrayToHexString over state.range(0) bytes.
void bm_bytes(benchmark::State &state, bool hex) {
    Bytes data = random_stream(3);
    data.resize(static_cast<size_t>(state.range(0)));
    std::vector<char> out(2 * data.size());
    if (hex) {
        for (auto _ : state) {
            charArrayToHexString(out.data(), data.data(), static_cast<int32_t>(data.size()));
            benchmark::ClobberMemory();
        }
    } else {
        for (auto _ : state) {
            uint32_t crc = do_crc32(data.data(), static_cast<uint32_t>(data.size()));
            benchmark::DoNotOptimize(crc);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}

void register_benchmarks() {
    auto scan = [](const std::string &name, ScanCase c) {
        benchmark::RegisterBenchmark(("scan/" + name).c_str(),
                                     [c](benchmark::State &st) { run_scan(st, c); });
    };
    const std::string def = "default_table/";
    scan(def + "random/default_handlers/appends_1-256", {default_rows(false), false, 256});
    scan(def + "random/default_handlers/appends_free_space", {default_rows(false), false, 0});
    scan(def + "random/counting_handler/appends_1-256", {default_rows(true), false, 256});
    scan(def + "frames/default_handlers/appends_1-256", {default_rows(false), true, 256});
    scan(def + "frames/default_handlers_log_off/appends_1-256",
         {default_rows(false), true, 256, true});
    scan(def + "frames/counting_handler/appends_1-256", {default_rows(true), true, 256});
    scan(def + "frames/counting_handler/appends_free_space", {default_rows(true), true, 0});
    // Beside the two rows above them: what the port's counters add.
    scan(def + "random/counting_handler/appends_1-256/port_counters",
         {default_rows(true), false, 256, false, true});
    scan(def + "frames/counting_handler/appends_1-256/port_counters",
         {default_rows(true), true, 256, false, true});
    for (int n : {4, 16, 64, 256}) {
        std::string rows = "rows:" + std::to_string(n);
        scan(rows + "/random/appends_1-256", {synthetic_rows(n), false, 256});
        scan(rows + "/frames/appends_1-256", {synthetic_rows(n), true, 256});
    }
    benchmark::RegisterBenchmark("do_crc32", bm_bytes, false)->Arg(14)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("charArrayToHexString", bm_bytes, true)->Arg(14)->Arg(2048);
}

// ---------------------------------------------------------------------------
// Report: one table row per benchmark as it finishes, the allocation check
// at the end, and the same figures as JSON.
// ---------------------------------------------------------------------------

using Run = benchmark::BenchmarkReporter::Run;

double counter(const Run &run, const char *name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
}

bool is_scan(const Run &run) {
    return run.benchmark_name().rfind("scan/", 0) == 0;
}

double ns_per_iteration(const Run &run) {
    return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
}

class TableReporter : public benchmark::BenchmarkReporter {
public:
    std::vector<Run> runs;

    bool ReportContext(const Context & /*context*/) override {
        printf("%-64s %10s %10s %8s %11s %11s\n", "benchmark", "ns/iter", "MB/s", "ns/byte",
               "Mframes/s", "alloc calls");
        fflush(stdout);
        return true;
    }

    void ReportRuns(const std::vector<Run> &finished) override {
        for (const Run &run : finished) {
            runs.push_back(run);
            std::string name = run.benchmark_name();
            double bytes_per_second = counter(run, "bytes_per_second");
            double ns_per_byte = bytes_per_second > 0 ? 1e9 / bytes_per_second : 0;
            if (run.error_occurred) {
                printf("%-64s ERROR: %s\n", name.c_str(), run.error_message.c_str());
            } else if (is_scan(run)) {
                printf("%-64s %10.0f %10.1f %8.3f %11.3f %11.0f\n", name.c_str(),
                       ns_per_iteration(run), bytes_per_second / 1e6, ns_per_byte,
                       counter(run, "frames_per_second") / 1e6, counter(run, "alloc_calls"));
            } else {
                printf("%-64s %10.1f %10.1f %8.3f %11s %11s\n", name.c_str(), ns_per_iteration(run),
                       bytes_per_second / 1e6, ns_per_byte, "-", "-");
            }
            fflush(stdout);
        }
    }

    void Finalize() override {}
};

// The allocation check: none by the scanner itself (the counting handler),
// and how many with the default handlers.
void print_allocation_check(const std::vector<Run> &runs, bool *scanner_ok, bool *handlers_ok) {
    double scanner_calls = 0;
    double handler_calls = 0;
    double handler_per_frame = 0;
    for (const Run &r : runs) {
        if (is_scan(r) && r.benchmark_name().find("default_handlers") == std::string::npos) {
            scanner_calls += counter(r, "alloc_calls");
        } else if (is_scan(r)) {
            handler_calls += counter(r, "alloc_calls");
            handler_per_frame = std::max(handler_per_frame, counter(r, "alloc_calls_per_frame"));
        }
    }
    *scanner_ok = scanner_calls == 0;
    *handlers_ok = handler_calls == 0;
    printf(
        "\nAllocations on the receive path (malloc/calloc/realloc/free calls while scanning):\n");
    printf(
        "  serial_scan_frames, counting handler (all tables, both streams)  %11.0f  "
        "must be 0: %s\n",
        scanner_calls, *scanner_ok ? "PASS" : "FAIL");
    printf(
        "  with the default handlers (vexo_cmd_callback)                   %11.0f  "
        "%.1f per frame: %s\n",
        handler_calls, handler_per_frame, *handlers_ok ? "PASS" : "FAIL");
    if (!*handlers_ok) {
        printf("  The default handlers log each frame as hex (logOutHexString), which allocates\n");
        printf("  the text buffer on the heap, whether or not the line is loggable.\n");
    }
}

bool write_summary_json(const std::string &path, const std::vector<Run> &runs, bool scanner_ok,
                        bool handlers_ok) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_receive: cannot write %s\n", path.c_str());
        return false;
    }
    fprintf(f, "{\n  \"buffer_bytes\": %d, \"stream_bytes_per_iteration\": %zu,\n", RX_BUF_SIZE,
            STREAM_BYTES);
    fprintf(f, "  \"benchmarks\": [\n");
    for (size_t i = 0; i < runs.size(); i++) {
        const Run &r = runs[i];
        fprintf(f,
                "    {\"name\": \"%s\", \"error\": %s, \"ns_per_iteration\": %.2f, "
                "\"bytes_per_second\": %.0f, \"frames_per_second\": %.0f, \"rows\": %.0f, "
                "\"alloc_calls\": %.0f, \"alloc_calls_per_frame\": %.3f}%s\n",
                r.benchmark_name().c_str(), r.error_occurred ? "true" : "false",
                ns_per_iteration(r), counter(r, "bytes_per_second"),
                counter(r, "frames_per_second"), counter(r, "rows"), counter(r, "alloc_calls"),
                counter(r, "alloc_calls_per_frame"), i + 1 == runs.size() ? "" : ",");
    }
    fprintf(f, "  ],\n");
    fprintf(f, "  \"allocations\": {\"scanner_zero\": %s, \"default_handlers_zero\": %s}\n}\n",
            scanner_ok ? "true" : "false", handlers_ok ? "true" : "false");
    fclose(f);
    return true;
}

void discard_log(const struct __android_logger_data * /*data*/, const char * /*message*/) {}

}  // namespace

int main(int argc, char **argv) {
    // The default handlers log every frame at info priority: formatted,
    // then dropped here.
    __android_log_set_logger(discard_log);
    benchmark::Initialize(&argc, argv);
    // What Google Benchmark left of the command line.
    std::string summary_json;
    CLI::App app{
        "The receive path with Google Benchmark (its flags first), and the allocations "
        "made while scanning.",
        "bench_receive"};
    app.add_option("--summary-json", summary_json, "where the summary goes as JSON");
    int code = vbench::parse_command_line(app, argc, argv);
    if (code >= 0) {
        return code;
    }
    register_benchmarks();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool scanner_ok = false;
    bool handlers_ok = false;
    print_allocation_check(reporter.runs, &scanner_ok, &handlers_ok);
    bool any_error = false;
    for (const Run &r : reporter.runs) {
        any_error = any_error || r.error_occurred;
    }
    if (!summary_json.empty() &&
        !write_summary_json(summary_json, reporter.runs, scanner_ok, handlers_ok)) {
        return 1;
    }
    benchmark::Shutdown();
    return any_error ? 1 : 0;
}
