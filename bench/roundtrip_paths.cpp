/*
 * Offers several ways to run the same kind of round trip, a request and a checked reply, over a
 * simulated serial line that each path owns: the library's API, a bare port, a bare port with a
 * reader thread, and libmodbus. make_path() picks one by key; the caller checks ok() and then, for
 * each transaction, calls reset_stamps() and transact() before it reads the time stamps. The
 * stamps are set from other threads and keep their first mark, so a missing reset would leave the
 * previous transaction's times. The code also stands in for nanosleep and usleep in the whole
 * process, to count the sleeps that libmodbus asks for.
 */
#include "roundtrip_paths.h"

#include <dlfcn.h>
#include <modbus.h>
#include <poll.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "figures.h"
#include "rig.h"
#include "vexo_serial.h"

// ---------------------------------------------------------------------------
// Sleep accounting. libmodbus sleeps with usleep (around an RTS-driven
// transmission) and nanosleep (after some errors); these wrappers count the
// calls made from libmodbus itself while counting is on.
// ---------------------------------------------------------------------------

namespace {

// Atomic because the sleep wrappers may run on any thread of the process. Switching the counting
// off or on does not clear the two totals.
std::atomic<bool> g_count_sleeps{false};
std::atomic<uint64_t> g_modbus_sleeps{0};
std::atomic<uint64_t> g_modbus_sleep_us{0};

// Finds the shared object that holds the return address and counts the sleep if its file name
// contains "libmodbus"; this works with libmodbus as a shared library. The flag is tested first,
// so with counting off a sleep costs one atomic load and no dladdr lookup.
void note_sleep(const void *return_address, uint64_t us) {
    Dl_info info;
    if (g_count_sleeps.load(std::memory_order_relaxed) && dladdr(return_address, &info) != 0 &&
        info.dli_fname != nullptr && strstr(info.dli_fname, "libmodbus") != nullptr) {
        g_modbus_sleeps.fetch_add(1);
        g_modbus_sleep_us.fetch_add(us);
    }
}

using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using usleep_fn = int (*)(useconds_t);

}  // namespace

// Being defined in the program, this is found before libc's function when libmodbus's call is
// resolved. RTLD_NEXT then gives the next definition in the search order, the real one; a plain
// call to nanosleep here would recurse.
extern "C" int nanosleep(const struct timespec *req, struct timespec *rem) {
    static nanosleep_fn real = reinterpret_cast<nanosleep_fn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (req != nullptr) {
        // The return address has to be taken here: inside note_sleep it would point into this
        // wrapper. The time is turned into microseconds, so 1 s and 500000 ns count as 1000500.
        note_sleep(__builtin_return_address(0), static_cast<uint64_t>(req->tv_sec) * 1000000 +
                                                    static_cast<uint64_t>(req->tv_nsec) / 1000);
    }
    return real(req, rem);
}

extern "C" int usleep(useconds_t us) {
    static usleep_fn real = reinterpret_cast<usleep_fn>(dlsym(RTLD_NEXT, "usleep"));
    note_sleep(__builtin_return_address(0), us);
    return real(us);
}

namespace vbench {

void count_modbus_sleeps(bool on) {
    g_count_sleeps.store(on);
}

namespace {

// A time stamp set once (the first mark after a reset wins).
class Stamp {
public:
    // Zero means "not marked yet", so get() returns 0 when the event did not happen since the
    // reset.
    void reset() { ns_.store(0); }
    void mark() {
        int64_t zero = 0;
        // Stores the time only if the stamp is still zero, in one atomic step, so of several
        // marks, even from different threads, the first one stays.
        ns_.compare_exchange_strong(zero, now_ns());
    }
    int64_t get() const { return ns_.load(); }

private:
    std::atomic<int64_t> ns_{0};
};

// When the library's reader thread logged the reply ("BUS_RECV: ...").
Stamp g_reply_logged;

}  // namespace

// Receives the library's log messages and takes the one with this ten-character prefix as the
// moment of delivery. A null message is ignored.
void probe_log(const struct __android_logger_data * /*data*/, const char *message) {
    if (message != nullptr && strncmp(message, "BUS_RECV: ", 10) == 0) {
        g_reply_logged.mark();
    }
}

namespace {

// A path on a line of its own (one port, echo on) whose station stamps
// the request it heard.
class LinePath : public Path {
protected:
    LinePath(int timeout_ms, int baud) : timeout_ms_(timeout_ms), line_({1, true, baud, true}) {
        sim_threads_ = line_.threads();
    }
    void reset_stamps() override { line_.reset_heard(); }
    int64_t heard_ns() const override { return line_.heard_ns(); }
    vsim::Bytes next_command() {
        // The last argument runs from 0x10 to 0x2F and starts again after 32 commands, so
        // neighbouring requests differ: n_ = 0 gives 0x10, 31 gives 0x2F, 32 gives 0x10 again.
        return vsim::make_frame(0x55, 0xEF, static_cast<uint8_t>(0x10 + (n_++ & 0x1F)));
    }

    int timeout_ms_;
    Line line_;

private:
    uint32_t n_ = 0;
};

// The library through its exported API.
class LibraryPath : public LinePath {
public:
    // Installs the default command table before the port is opened, then goes on step by step: a
    // line that failed, or a failed create, keeps the later calls from being made. The port is
    // opened at 115200 whatever baud the line was given.
    LibraryPath(int timeout_ms, int baud) : LinePath(timeout_ms, baud) {
        int32_t count = 0;
        cmd_entry *rows = get_default_cmd_table(&count);
        serial_set_cmd_table(rows, count);
        ok_ = line_.ok() && uart_trx_create() == 0 &&
              serial_open(line_.device().c_str(), nullptr, 0, 115200) == 1;
    }
    ~LibraryPath() override {
        // A derived destructor runs before the base's members go, so the library closes its port
        // while line_ still exists.
        serial_close();
        uart_trx_destroy();
    }
    bool ok() const override { return ok_; }
    bool has_reader_thread() const override { return true; }
    void reset_stamps() override {
        LinePath::reset_stamps();
        // This stamp is global, since the log hook knows no path object; two library paths timed
        // at once would share it.
        g_reply_logged.reset();
    }
    int64_t delivered_ns() const override { return g_reply_logged.get(); }

    bool transact() override {
        vsim::Bytes cmd = next_command();
        uint8_t dst[14];
        int32_t r = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, timeout_ms_);
        vsim::Bytes want = vsim::reply_to(cmd);
        // dst is looked at only after a result of 1, as it is not initialised before the call.
        return r == 1 && memcmp(dst, want.data(), 14) == 0;
    }

private:
    bool ok_ = false;
};

// The raw limit: one thread writes, drains, polls and reads.
class RawPath : public LinePath {
public:
    RawPath(int timeout_ms, int baud) : LinePath(timeout_ms, baud) {
        // A line that failed leaves fd_ at -1, which is what ok() and the destructor test.
        fd_ = line_.ok() ? open_raw_port(line_.device()) : -1;
    }
    ~RawPath() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    bool ok() const override { return fd_ >= 0; }
    bool transact() override { return raw_transact(fd_, next_command(), timeout_ms_); }

protected:
    int fd_ = -1;
};

// Reference: the raw exchange with a reader thread. The caller writes and
// drains; the reader polls and reads until echo and reply are in, then
// hands them over by a condition variable or by a flag the caller spins on.
class HandoffPath : public RawPath {
public:
    HandoffPath(int timeout_ms, bool spin, int baud) : RawPath(timeout_ms, baud), spin_(spin) {
        if (fd_ >= 0) {
            // Started in the constructor's body, when the mutex, the condition variable and the
            // buffer exist; in the initialiser list the thread could run before them, as they are
            // declared after reader_. Without an open port there is no thread, hence the
            // joinable() test in the destructor.
            reader_ = std::thread(&HandoffPath::read_loop, this);
        }
    }
    ~HandoffPath() override {
        // The reader must be gone before the base class closes fd_. It looks at stop_ after at
        // most 100 ms of polling, which bounds the join to about that time.
        stop_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    bool has_reader_thread() const override { return true; }
    void reset_stamps() override {
        LinePath::reset_stamps();
        delivered_.reset();
    }
    int64_t delivered_ns() const override { return delivered_.get(); }

    // Clears the shared buffer, sends the request, waits for the reader to hand over 28 bytes, and
    // checks both echo and reply. Returns false on a write error, a timeout or wrong bytes.
    bool transact() override {
        vsim::Bytes cmd = next_command();
        {
            // The reset has to come before the write: done later, it could throw away echo bytes
            // the reader has already stored.
            std::lock_guard<std::mutex> lock(mutex_);
            got_ = 0;
            done_.store(false);
        }
        if (!write_all_drain(fd_, cmd)) {
            return false;
        }
        // The clock starts after the drain, so the time to transmit the request does not use up
        // the timeout.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        if (!spin_) {
            std::unique_lock<std::mutex> lock(mutex_);
            // The predicate covers a wake-up without cause as well as a reply that was complete
            // before the wait began.
            if (!cv_.wait_until(lock, deadline, [this] { return done_.load(); })) {
                return false;
            }
        } else {
            uint32_t spins = 0;
            while (!done_.load(std::memory_order_acquire)) {
                __builtin_ia32_pause();
                // Reads the clock once in 4096 turns, to keep the spin loop tight; a timeout is
                // noticed that many turns late at most.
                if ((++spins & 0xFFF) == 0 && std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
            }
        }
        // The lock of the waiting branch ended with its block, so taking the mutex again cannot
        // deadlock. It keeps the reader from changing in_ during the comparison.
        std::lock_guard<std::mutex> lock(mutex_);
        vsim::Bytes want = vsim::reply_to(cmd);
        return memcmp(in_, cmd.data(), 14) == 0 && memcmp(in_ + 14, want.data(), 14) == 0;
    }

private:
    // Collects bytes under the mutex until echo and reply are complete, then marks the time and
    // wakes the caller. The poll limit of 100 ms lets it see stop_ on a silent line.
    void read_loop() {
        while (!stop_.load()) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) {
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            ssize_t r = read(fd_, in_ + got_, sizeof in_ - got_);
            if (r <= 0) {
                continue;
            }
            got_ += static_cast<size_t>(r);
            // Data may arrive in any split, say 14, 8 and 6 bytes; got_ carries the position from
            // one read to the next until all 28 are in.
            if (got_ < sizeof in_) {
                continue;
            }
            // The stamp is set before done_, so a caller that sees the flag also finds the
            // delivery time.
            delivered_.mark();
            done_.store(true, std::memory_order_release);
            // Unlocking first spares the woken caller a second wait for the mutex. No wake-up is
            // lost, because done_ was set while the mutex was held.
            lock.unlock();
            if (!spin_) {
                cv_.notify_one();
            }
        }
    }

    bool spin_;
    Stamp delivered_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    // The first 14 bytes are the echo of the request, the next 14 the reply.
    uint8_t in_[28] = {0};
    size_t got_ = 0;
};

// libmodbus RTU.
const int MODBUS_REGS = 4;

// Both ends use slave number 1: for the server it is its own address, for the client the one it
// talks to. Returns a connected context that the caller must close and free, or null with nothing
// left to release.
modbus_t *open_rtu(const std::string &device) {
    modbus_t *ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (ctx != nullptr && (modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0)) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

class ModbusPath : public Path {
public:
    // Builds the line, the register map, both contexts and the server thread. Any failure returns
    // early with ok_ false, and the destructor copes with whatever exists by then.
    ModbusPath(int timeout_ms, int baud) : line_({2, false, baud, false}) {
        // The bus and the server: the station of the other paths.
        std::vector<pid_t> before = thread_ids();
        map_ = modbus_mapping_new(0, 0, 16, 0);
        if (!line_.ok() || map_ == nullptr) {
            return;
        }
        // The request is the first chunk a port transmits after the call.
        line_.bus().set_listener([this](const vsim::Bytes &) { heard_.mark(); });
        // The values 0x1000 to 0x100F are what transact() checks; it reads the first four of them.
        for (int i = 0; i < 16; i++) {
            map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
        }
        server_ = open_rtu(line_.device(0));
        client_ = open_rtu(line_.device(1));
        if (server_ == nullptr || client_ == nullptr) {
            return;
        }
        // The server wakes now and then to see whether it is to stop.
        modbus_set_indication_timeout(server_, 0, 200000);
        // libmodbus wants seconds and microseconds: 1500 ms becomes 1 and 500000.
        modbus_set_response_timeout(client_, static_cast<uint32_t>(timeout_ms / 1000),
                                    static_cast<uint32_t>(timeout_ms % 1000) * 1000);
        // Started last, since it uses server_ and map_ without checking them.
        server_thread_ = std::thread(&ModbusPath::serve, this);
        sim_threads_ = line_.threads();
        // The list of earlier threads was taken after line_ had been built, so this adds those
        // started since, the server's among them, without repeating the line's own.
        for (pid_t t : threads_since(before)) {
            sim_threads_.push_back(t);
        }
        ok_ = true;
    }
    ~ModbusPath() override {
        // The server thread is stopped and joined before the contexts and the map it works on are
        // freed. Its indication timeout of 200 ms brings it back to the stop_ test.
        stop_.store(true);
        if (server_thread_.joinable()) {
            server_thread_.join();
        }
        for (modbus_t *ctx : {client_, server_}) {
            if (ctx != nullptr) {
                modbus_close(ctx);
                modbus_free(ctx);
            }
        }
        if (map_ != nullptr) {
            modbus_mapping_free(map_);
        }
        if (line_.ok()) {
            // The listener holds this object's address, so it is taken off the bus before the
            // members are destroyed.
            line_.bus().set_listener(nullptr);
        }
    }
    bool ok() const override { return ok_; }
    void reset_stamps() override { heard_.reset(); }
    int64_t heard_ns() const override { return heard_.get(); }

    // Succeeds when all four registers arrive with the values set in the constructor, so a wrong
    // answer counts as a failure just like a timeout.
    bool transact() override {
        uint16_t regs[MODBUS_REGS] = {0};
        if (modbus_read_registers(client_, 0, MODBUS_REGS, regs) != MODBUS_REGS) {
            return false;
        }
        for (int i = 0; i < MODBUS_REGS; i++) {
            if (regs[i] != 0x1000 + i) {
                return false;
            }
        }
        return true;
    }

    // What libmodbus does about timing at this speed, and its sleeps.
    std::string timing_notes() const override {
        // Call this, like timing_json(), when ok() is true: client_ is handed to libmodbus as it
        // is. The sleep totals cover client and server alike, as both run in this process.
        int rts = modbus_rtu_get_rts(client_);
        return strf(
                   "- libmodbus runs with echo off: it cannot ignore its own transmission.\n"
                   "- libmodbus at 115200 8N1: RTS mode %d (%s), RTS delay %d us, serial mode "
                   "%s.\n",
                   rts, rts == MODBUS_RTU_RTS_NONE ? "none" : "driven",
                   modbus_rtu_get_rts_delay(client_),
                   modbus_rtu_get_serial_mode(client_) == MODBUS_RTU_RS485 ? "RS-485" : "RS-232") +
               "  It sleeps around a write only in RTS mode (RTS delay before; one byte time per\n"
               "  byte plus the RTS delay after) and inserts no inter-frame gap otherwise. "
               "Sleeps\n" +
               strf(
                   "  called from libmodbus during the run: %llu (%llu us). Response timeout "
                   "%.0f ms,\n  byte timeout %.0f ms: upper bounds of waits that end when bytes "
                   "arrive.\n",
                   sleeps(), sleep_us(), timeout_ms(modbus_get_response_timeout),
                   timeout_ms(modbus_get_byte_timeout));
    }

    std::string timing_json() const override {
        return strf(
            "{\"echo\": false, \"rts_mode\": %d, \"rts_delay_us\": %d, \"serial_mode\": "
            "%d, \"response_timeout_ms\": %.1f, \"byte_timeout_ms\": %.1f, \"sleeps\": "
            "%llu, \"sleep_us\": %llu}",
            modbus_rtu_get_rts(client_), modbus_rtu_get_rts_delay(client_),
            modbus_rtu_get_serial_mode(client_), timeout_ms(modbus_get_response_timeout),
            timeout_ms(modbus_get_byte_timeout), sleeps(), sleep_us());
    }

private:
    // Returned as unsigned long long to match the %llu in the formats; uint64_t may be a different
    // type of the same size.
    static unsigned long long sleeps() { return g_modbus_sleeps.load(); }
    static unsigned long long sleep_us() { return g_modbus_sleep_us.load(); }
    // Takes the libmodbus getter to ask, so response and byte timeout share one conversion: 0 s
    // and 500000 us give 500.0 ms.
    double timeout_ms(int (*get)(modbus_t *, uint32_t *, uint32_t *)) const {
        uint32_t sec = 0, usec = 0;
        get(client_, &sec, &usec);
        return sec * 1e3 + usec / 1e3;
    }

    void serve() {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            int rc = modbus_receive(server_, query);
            // Returns -1 on a timeout or an error and 0 for a request meant for another slave;
            // neither gets a reply, and the loop tests stop_ again.
            if (rc > 0) {
                modbus_reply(server_, query, rc, map_);
            }
        }
    }

    bool ok_ = false;
    std::atomic<bool> stop_{false};
    Stamp heard_;
    // Declared after heard_ and so destroyed before it: the stamp that the bus listener marks
    // outlives the bus.
    Line line_;
    modbus_mapping_t *map_ = nullptr;
    modbus_t *server_ = nullptr;
    modbus_t *client_ = nullptr;
    std::thread server_thread_;
};

}  // namespace

// Returns null for an unknown key. A path that could not open its line is still returned, so the
// caller has to ask ok() before the first transaction.
std::unique_ptr<Path> make_path(const std::string &key, int timeout_ms, int baud) {
    if (key == "library") {
        return std::make_unique<LibraryPath>(timeout_ms, baud);
    } else if (key == "raw") {
        return std::make_unique<RawPath>(timeout_ms, baud);
    } else if (key == "handoff_cv" || key == "handoff_spin") {
        return std::make_unique<HandoffPath>(timeout_ms, key == "handoff_spin", baud);
    } else if (key == "libmodbus") {
        return std::make_unique<ModbusPath>(timeout_ms, baud);
    }
    return nullptr;
}

}  // namespace vbench
