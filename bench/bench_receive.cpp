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

// ---------------------------------------------------------------------------
// Streams and the feeder
// ---------------------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// Bytes fed per benchmark iteration.
const size_t STREAM_BYTES = 64 * 1024;
const uint8_t TAIL = 0xEF;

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
    while (true) {
        const cmd_entry &row = rows[rng() % rows.size()];
        if (b.size() + row.length > STREAM_BYTES) {
            break;
        }
        b.push_back(row.head);
        for (int i = 1; i + 1 < row.length; i++) {
            b.push_back(static_cast<uint8_t>(rng()));
        }
        b.push_back(row.tail);
        (*frames)++;
    }
    return b;
}

// Sizes of successive appends: what one read of the port returns. 0 means
// "all the free space" (the most a read may return).
std::vector<int32_t> append_sizes(int32_t max_append, uint32_t seed) {
    if (max_append == 0) {
        return {0};
    }
    std::mt19937 rng(seed);
    std::vector<int32_t> v(4096);
    for (int32_t &n : v) {
        n = 1 + static_cast<int32_t>(rng() % static_cast<uint32_t>(max_append));
    }
    return v;
}

// The reader's state: its buffer and the bytes kept from the last scan.
struct Reader {
    uint8_t buf[RX_BUF_SIZE];
    int32_t pending = 0;
    size_t next_append = 0;
};

// Feeds the whole stream through the buffer as the reader thread does:
// append at most the free space, scan, keep what the scan kept.
// counts: the port's counters, as the reader thread passes them (null:
// the scanner alone).
void feed(Reader &rd, const cmd_table_t &table, const Bytes &stream,
          const std::vector<int32_t> &appends, port_counters *counts = nullptr) {
    size_t at = 0;
    while (at < stream.size()) {
        int32_t space = RX_BUF_SIZE - rd.pending;
        int32_t n = appends[rd.next_append++ % appends.size()];
        n = n == 0 ? space : std::min(n, space);
        n = static_cast<int32_t>(std::min(static_cast<size_t>(n), stream.size() - at));
        memcpy(rd.buf + rd.pending, stream.data() + at, static_cast<size_t>(n));
        rd.pending += n;
        at += static_cast<size_t>(n);
        rd.pending = serial_scan_frames(&table, rd.buf, rd.pending, counts);
    }
}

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
    if (counting_handler) {
        for (cmd_entry &r : v) {
            r.handler = count_frame;
        }
    }
    return v;
}

// n rows of 14-byte frames with distinct heads (167 is odd, so i * 167
// walks all 256 values) and one tail, counting handler.
std::vector<cmd_entry> synthetic_rows(int n) {
    std::vector<cmd_entry> v;
    for (int i = 0; i < n; i++) {
        uint8_t head = static_cast<uint8_t>(0x55 + i * 167);
        v.push_back({head, TAIL, 14, count_frame});
    }
    return v;
}

enum class Content { random, frames };
enum class Logging { discard, off };

struct ScanCase {
    std::vector<cmd_entry> rows;
    Content content;
    int32_t max_append;  // 0: the free space
    bool counting_handler;
    Logging logging;
    // Scan with a port's counters, as the reader does (frames by row,
    // discarded bytes).
    bool port_counts = false;
};

void discard_log(const struct __android_logger_data * /*data*/, const char * /*message*/) {}

void run_scan(benchmark::State &state, const ScanCase &c) {
    std::vector<cmd_entry> rows = c.rows;
    cmd_table_t table = {rows.data(), static_cast<int32_t>(rows.size())};
    size_t frames_per_pass = 0;
    Bytes stream =
        c.content == Content::random ? random_stream(7) : frame_stream(rows, 11, &frames_per_pass);
    std::vector<int32_t> appends = append_sizes(c.max_append, 5);
    Reader rd;
    port_counters counters;
    port_counters *counts = c.port_counts ? &counters : nullptr;
    if (c.logging == Logging::off) {
        __android_log_set_minimum_priority(ANDROID_LOG_WARN);
    }
    // One untimed pass: warms the caches and, with the counting handler,
    // checks that the scanner finds every frame the stream holds.
    g_frames_seen = 0;
    feed(rd, table, stream, appends, counts);
    uint64_t frames_found = g_frames_seen;
    if (c.counting_handler && c.content == Content::frames && frames_found != frames_per_pass) {
        state.SkipWithError("scanner found a different number of frames than the stream holds");
    }
    g_alloc_calls.store(0);
    g_frames_seen = 0;
    for (auto _ : state) {
        g_counting.store(true, std::memory_order_relaxed);
        feed(rd, table, stream, appends, counts);
        g_counting.store(false, std::memory_order_relaxed);
    }
    __android_log_set_minimum_priority(ANDROID_LOG_DEFAULT);
    double passes = static_cast<double>(state.iterations());
    uint64_t frames = c.counting_handler ? g_frames_seen : frames_per_pass * state.iterations();
    double allocs = static_cast<double>(g_alloc_calls.load());
    state.SetBytesProcessed(static_cast<int64_t>(stream.size()) * state.iterations());
    state.counters["frames_per_second"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["rows"] = static_cast<double>(rows.size());
    state.counters["frames_per_pass"] = static_cast<double>(frames) / std::max(passes, 1.0);
    state.counters["alloc_calls"] = allocs;
    state.counters["alloc_calls_per_frame"] = frames > 0 ? allocs / static_cast<double>(frames) : 0;
}

void bm_crc32(benchmark::State &state) {
    Bytes data = random_stream(3);
    data.resize(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        uint32_t crc = do_crc32(data.data(), static_cast<uint32_t>(data.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}

void bm_hex(benchmark::State &state) {
    Bytes data = random_stream(3);
    data.resize(static_cast<size_t>(state.range(0)));
    std::vector<char> out(2 * data.size());
    for (auto _ : state) {
        charArrayToHexString(out.data(), data.data(), static_cast<int32_t>(data.size()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(data.size()) * state.iterations());
}

void register_scans() {
    struct Named {
        std::string name;
        ScanCase c;
    };
    std::vector<Named> cases = {
        {"scan/default_table/random/default_handlers/appends_1-256",
         {default_rows(false), Content::random, 256, false, Logging::discard}},
        {"scan/default_table/random/default_handlers/appends_free_space",
         {default_rows(false), Content::random, 0, false, Logging::discard}},
        {"scan/default_table/random/counting_handler/appends_1-256",
         {default_rows(true), Content::random, 256, true, Logging::discard}},
        {"scan/default_table/frames/default_handlers/appends_1-256",
         {default_rows(false), Content::frames, 256, false, Logging::discard}},
        {"scan/default_table/frames/default_handlers_log_off/appends_1-256",
         {default_rows(false), Content::frames, 256, false, Logging::off}},
        {"scan/default_table/frames/counting_handler/appends_1-256",
         {default_rows(true), Content::frames, 256, true, Logging::discard}},
        {"scan/default_table/frames/counting_handler/appends_free_space",
         {default_rows(true), Content::frames, 0, true, Logging::discard}},
        // Beside the two rows above them: what the port's counters add.
        {"scan/default_table/random/counting_handler/appends_1-256/port_counters",
         {default_rows(true), Content::random, 256, true, Logging::discard, true}},
        {"scan/default_table/frames/counting_handler/appends_1-256/port_counters",
         {default_rows(true), Content::frames, 256, true, Logging::discard, true}},
    };
    for (int n : {4, 16, 64, 256}) {
        std::string rows = "scan/rows:" + std::to_string(n);
        cases.push_back({rows + "/random/appends_1-256",
                         {synthetic_rows(n), Content::random, 256, true, Logging::discard}});
        cases.push_back({rows + "/frames/appends_1-256",
                         {synthetic_rows(n), Content::frames, 256, true, Logging::discard}});
    }
    for (const Named &n : cases) {
        ScanCase c = n.c;
        benchmark::RegisterBenchmark(n.name.c_str(),
                                     [c](benchmark::State &st) { run_scan(st, c); });
    }
    benchmark::RegisterBenchmark("do_crc32", bm_crc32)->Arg(14)->Arg(256)->Arg(4096);
    benchmark::RegisterBenchmark("charArrayToHexString", bm_hex)->Arg(14)->Arg(2048);
}

// ---------------------------------------------------------------------------
// Report: one table row per benchmark as it finishes, the allocation check
// at the end, and the same figures as JSON.
// ---------------------------------------------------------------------------

struct Row {
    std::string name;
    bool scan = false;
    bool error = false;
    double ns_per_iter = 0;
    double bytes_per_second = 0;
    double frames_per_second = 0;
    double rows = 0;
    double alloc_calls = 0;
    double alloc_calls_per_frame = 0;
};

double counter(const benchmark::BenchmarkReporter::Run &run, const char *name) {
    auto it = run.counters.find(name);
    return it == run.counters.end() ? 0.0 : static_cast<double>(it->second);
}

class TableReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context & /*context*/) override {
        printf("%-64s %10s %10s %8s %11s %11s\n", "benchmark", "ns/iter", "MB/s", "ns/byte",
               "Mframes/s", "alloc calls");
        fflush(stdout);
        return true;
    }

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            Row r;
            r.name = run.benchmark_name();
            r.error = run.error_occurred;
            r.scan = r.name.rfind("scan/", 0) == 0;
            double multiplier = benchmark::GetTimeUnitMultiplier(run.time_unit);
            r.ns_per_iter = run.GetAdjustedRealTime() / multiplier * 1e9;
            r.bytes_per_second = counter(run, "bytes_per_second");
            r.frames_per_second = counter(run, "frames_per_second");
            r.rows = counter(run, "rows");
            r.alloc_calls = counter(run, "alloc_calls");
            r.alloc_calls_per_frame = counter(run, "alloc_calls_per_frame");
            rows_.push_back(r);
            if (r.error) {
                printf("%-64s ERROR: %s\n", r.name.c_str(), run.error_message.c_str());
                continue;
            }
            double ns_per_byte = r.bytes_per_second > 0 ? 1e9 / r.bytes_per_second : 0;
            if (r.scan) {
                printf("%-64s %10.0f %10.1f %8.3f %11.3f %11.0f\n", r.name.c_str(), r.ns_per_iter,
                       r.bytes_per_second / 1e6, ns_per_byte, r.frames_per_second / 1e6,
                       r.alloc_calls);
            } else {
                printf("%-64s %10.1f %10.1f %8.3f %11s %11s\n", r.name.c_str(), r.ns_per_iter,
                       r.bytes_per_second / 1e6, ns_per_byte, "-", "-");
            }
            fflush(stdout);
        }
    }

    void Finalize() override {}

    const std::vector<Row> &rows() const { return rows_; }

private:
    std::vector<Row> rows_;
};

bool scanner_only(const Row &r) {
    return r.scan && r.name.find("default_handlers") == std::string::npos;
}

void print_allocation_check(const std::vector<Row> &rows, bool *scanner_ok, bool *handlers_ok) {
    double scanner_calls = 0;
    double handler_calls = 0;
    double handler_per_frame = 0;
    for (const Row &r : rows) {
        if (scanner_only(r)) {
            scanner_calls += r.alloc_calls;
        } else if (r.scan) {
            handler_calls += r.alloc_calls;
            handler_per_frame = std::max(handler_per_frame, r.alloc_calls_per_frame);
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

bool write_summary_json(const std::string &path, const std::vector<Row> &rows, bool scanner_ok,
                        bool handlers_ok) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) {
        fprintf(stderr, "bench_receive: cannot write %s\n", path.c_str());
        return false;
    }
    fprintf(f, "{\n  \"buffer_bytes\": %d, \"stream_bytes_per_iteration\": %zu,\n", RX_BUF_SIZE,
            STREAM_BYTES);
    fprintf(f, "  \"benchmarks\": [\n");
    for (size_t i = 0; i < rows.size(); i++) {
        const Row &r = rows[i];
        fprintf(f,
                "    {\"name\": \"%s\", \"error\": %s, \"ns_per_iteration\": %.2f, "
                "\"bytes_per_second\": %.0f, \"frames_per_second\": %.0f, \"rows\": %.0f, "
                "\"alloc_calls\": %.0f, \"alloc_calls_per_frame\": %.3f}%s\n",
                r.name.c_str(), r.error ? "true" : "false", r.ns_per_iter, r.bytes_per_second,
                r.frames_per_second, r.rows, r.alloc_calls, r.alloc_calls_per_frame,
                i + 1 == rows.size() ? "" : ",");
    }
    fprintf(f, "  ],\n");
    fprintf(f, "  \"allocations\": {\"scanner_zero\": %s, \"default_handlers_zero\": %s}\n}\n",
            scanner_ok ? "true" : "false", handlers_ok ? "true" : "false");
    fclose(f);
    return true;
}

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
    register_scans();
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool scanner_ok = false;
    bool handlers_ok = false;
    print_allocation_check(reporter.rows(), &scanner_ok, &handlers_ok);
    bool any_error = false;
    for (const Row &r : reporter.rows()) {
        any_error = any_error || r.error;
    }
    if (!summary_json.empty() &&
        !write_summary_json(summary_json, reporter.rows(), scanner_ok, handlers_ok)) {
        return 1;
    }
    benchmark::Shutdown();
    return any_error ? 1 : 0;
}
