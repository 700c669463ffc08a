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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures.h"
#include "raw_port.h"
#include "roundtrip_costs.h"
#include "sim/station.h"
#include "sim/virtual_bus.h"
#include "vexo_serial.h"

// ---------------------------------------------------------------------------
// Sleep accounting. libmodbus sleeps with usleep (around an RTS-driven
// transmission) and nanosleep (after some errors); these wrappers count the
// calls made from libmodbus itself while counting is on.
// ---------------------------------------------------------------------------

namespace {

std::atomic<bool> g_count_sleeps{false};
std::atomic<uint64_t> g_modbus_sleeps{0};
std::atomic<uint64_t> g_modbus_sleep_us{0};

bool called_from_modbus(const void *return_address) {
    Dl_info info;
    if (dladdr(return_address, &info) == 0 || info.dli_fname == nullptr) {
        return false;
    }
    return strstr(info.dli_fname, "libmodbus") != nullptr;
}

void note_sleep(const void *return_address, uint64_t us) {
    if (g_count_sleeps.load(std::memory_order_relaxed) && called_from_modbus(return_address)) {
        g_modbus_sleeps.fetch_add(1);
        g_modbus_sleep_us.fetch_add(us);
    }
}

using nanosleep_fn = int (*)(const struct timespec *, struct timespec *);
using usleep_fn = int (*)(useconds_t);

}  // namespace

extern "C" int nanosleep(const struct timespec *req, struct timespec *rem) {
    static nanosleep_fn real = reinterpret_cast<nanosleep_fn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (req != nullptr) {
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

uint64_t modbus_sleeps() {
    return g_modbus_sleeps.load();
}

uint64_t modbus_sleep_us() {
    return g_modbus_sleep_us.load();
}

void Stamp::mark() {
    int64_t zero = 0;
    ns_.compare_exchange_strong(zero, now_ns());
}

namespace {

// When the library's reader thread logged the reply ("BUS_RECV: ...").
Stamp g_reply_logged;

}  // namespace

void probe_log(const struct __android_logger_data * /*data*/, const char *message) {
    if (message != nullptr && strncmp(message, "BUS_RECV: ", 10) == 0) {
        g_reply_logged.mark();
    }
}

namespace {

// The station's default behaviour (reply at once), plus the time stamp.
class StationPath : public Path {
protected:
    explicit StationPath(int baud) : baud_(baud) {}

    bool open_bus(bool echo = true) {
        std::vector<pid_t> before = thread_ids();
        vsim::BusOptions o;
        o.ports = 1;
        o.echo = echo;
        o.baud = baud_;
        bus_ = std::make_unique<vsim::VirtualBus>(o);
        if (!bus_->ok()) {
            return false;
        }
        station_ = std::make_unique<vsim::Station>(*bus_);
        station_->set_behaviour([this](vsim::Station &st, const vsim::Bytes &cmd, int) {
            heard_.mark();
            st.send_after(0, vsim::reply_to(cmd));
        });
        sim_threads_ = threads_since(before);
        return true;
    }
    void close_bus() {
        station_.reset();
        bus_.reset();
    }
    vsim::Bytes next_command() {
        uint8_t fill = static_cast<uint8_t>(0x10 + (n_++ & 0x1F));
        return vsim::make_frame(0x55, 0xEF, fill);
    }

    std::unique_ptr<vsim::VirtualBus> bus_;
    std::unique_ptr<vsim::Station> station_;

private:
    int baud_;
    uint32_t n_ = 0;
};

// (a) The library through its exported API.
class LibraryPath : public StationPath {
public:
    LibraryPath(int timeout_ms, bool echo, int baud) : StationPath(baud), timeout_ms_(timeout_ms) {
        if (!open_bus(echo)) {
            return;
        }
        int32_t count = 0;
        cmd_entry *rows = get_default_cmd_table(&count);
        serial_set_cmd_table(rows, count);
        if (uart_trx_create() != 0) {
            return;
        }
        ok_ = serial_open(bus_->device(0).c_str(), nullptr, 0, 115200) == 1;
    }
    ~LibraryPath() override {
        serial_close();
        uart_trx_destroy();
        close_bus();
    }
    bool ok() const override { return ok_; }
    bool has_reader_thread() const override { return true; }
    void reset_stamps() override {
        Path::reset_stamps();
        g_reply_logged.reset();
    }
    int64_t delivered_ns() const override { return g_reply_logged.get(); }

    bool transact() override {
        vsim::Bytes cmd = next_command();
        uint8_t dst[14];
        int32_t r = uart_write_and_recv(cmd.data(), 14, dst, 14, 0, timeout_ms_);
        vsim::Bytes want = vsim::reply_to(cmd);
        return r == 1 && memcmp(dst, want.data(), 14) == 0;
    }

private:
    int timeout_ms_;
    bool ok_ = false;
};

// (b) The raw limit: one thread writes, drains, polls and reads.
class RawPath : public StationPath {
public:
    RawPath(int timeout_ms, int baud) : StationPath(baud), timeout_ms_(timeout_ms) {
        if (open_bus()) {
            fd_ = open_raw_port(bus_->device(0));
        }
    }
    ~RawPath() override {
        if (fd_ >= 0) {
            close(fd_);
        }
        close_bus();
    }
    bool ok() const override { return fd_ >= 0; }

    bool transact() override { return raw_transact(fd_, next_command(), timeout_ms_); }

private:
    int timeout_ms_;
    int fd_ = -1;
};

// Reference: the raw exchange with a reader thread. The caller writes and
// drains; the reader polls and reads until echo and reply are in, then
// hands them over by a condition variable or by a flag the caller spins on.
class HandoffPath : public StationPath {
public:
    HandoffPath(int timeout_ms, Handoff wait, int baud)
        : StationPath(baud), timeout_ms_(timeout_ms), wait_(wait) {
        if (!open_bus()) {
            return;
        }
        fd_ = open_raw_port(bus_->device(0));
        if (fd_ >= 0) {
            reader_ = std::thread(&HandoffPath::read_loop, this);
        }
    }
    ~HandoffPath() override {
        stop_.store(true);
        if (reader_.joinable()) {
            reader_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        close_bus();
    }
    bool ok() const override { return fd_ >= 0; }
    bool has_reader_thread() const override { return true; }

    bool transact() override {
        vsim::Bytes cmd = next_command();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            got_ = 0;
            done_.store(false);
        }
        if (!write_all_drain(fd_, cmd)) {
            return false;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
        if (wait_ == Handoff::condvar) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_until(lock, deadline, [this] { return done_.load(); })) {
                return false;
            }
        } else {
            uint32_t spins = 0;
            while (!done_.load(std::memory_order_acquire)) {
                __builtin_ia32_pause();
                if ((++spins & 0xFFF) == 0 && std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        vsim::Bytes want = vsim::reply_to(cmd);
        return memcmp(in_, cmd.data(), 14) == 0 && memcmp(in_ + 14, want.data(), 14) == 0;
    }

private:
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
            if (got_ < sizeof in_) {
                continue;
            }
            delivered_.mark();
            done_.store(true, std::memory_order_release);
            lock.unlock();
            if (wait_ == Handoff::condvar) {
                cv_.notify_one();
            }
        }
    }

    int timeout_ms_;
    Handoff wait_;
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<bool> done_{false};
    uint8_t in_[28] = {0};
    size_t got_ = 0;
};

// (c) libmodbus RTU.
const int MODBUS_SLAVE = 1;
const int MODBUS_REGS = 4;

modbus_t *open_rtu(const std::string &device) {
    modbus_t *ctx = modbus_new_rtu(device.c_str(), 115200, 'N', 8, 1);
    if (ctx == nullptr) {
        return nullptr;
    }
    if (modbus_set_slave(ctx, MODBUS_SLAVE) != 0 || modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

class ModbusPath : public Path {
public:
    ModbusPath(int timeout_ms, int baud) {
        std::vector<pid_t> before = thread_ids();
        vsim::BusOptions o;
        o.ports = 2;
        o.echo = false;
        o.baud = baud;
        bus_ = std::make_unique<vsim::VirtualBus>(o);
        if (!bus_->ok()) {
            return;
        }
        // The request is the first chunk a port transmits after the call.
        bus_->set_listener([this](const vsim::Bytes &) { heard_.mark(); });
        map_ = modbus_mapping_new(0, 0, 16, 0);
        if (map_ == nullptr) {
            return;
        }
        for (int i = 0; i < 16; i++) {
            map_->tab_registers[i] = static_cast<uint16_t>(0x1000 + i);
        }
        server_ = open_rtu(bus_->device(0));
        client_ = open_rtu(bus_->device(1));
        if (server_ == nullptr || client_ == nullptr) {
            return;
        }
        // The server wakes now and then to see whether it is to stop.
        modbus_set_indication_timeout(server_, 0, 200000);
        modbus_set_response_timeout(client_, static_cast<uint32_t>(timeout_ms / 1000),
                                    static_cast<uint32_t>(timeout_ms % 1000) * 1000);
        server_thread_ = std::thread(&ModbusPath::serve, this);
        // The bus and the server: the station of the other paths.
        sim_threads_ = threads_since(before);
        ok_ = true;
    }
    ~ModbusPath() override {
        stop_.store(true);
        if (server_thread_.joinable()) {
            server_thread_.join();
        }
        if (client_ != nullptr) {
            modbus_close(client_);
            modbus_free(client_);
        }
        if (server_ != nullptr) {
            modbus_close(server_);
            modbus_free(server_);
        }
        if (map_ != nullptr) {
            modbus_mapping_free(map_);
        }
        if (bus_) {
            bus_->set_listener(nullptr);
        }
        bus_.reset();
    }
    bool ok() const override { return ok_; }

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

    ModbusTiming timing() const {
        ModbusTiming t;
        t.rts_mode = modbus_rtu_get_rts(client_);
        t.rts_delay_us = modbus_rtu_get_rts_delay(client_);
        t.serial_mode = modbus_rtu_get_serial_mode(client_);
        uint32_t s = 0, us = 0;
        modbus_get_response_timeout(client_, &s, &us);
        t.response_timeout_ms = s * 1e3 + us / 1e3;
        modbus_get_byte_timeout(client_, &s, &us);
        t.byte_timeout_ms = s * 1e3 + us / 1e3;
        return t;
    }

private:
    void serve() {
        uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!stop_.load()) {
            int rc = modbus_receive(server_, query);
            if (rc > 0) {
                modbus_reply(server_, query, rc, map_);
            }
        }
    }

    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::unique_ptr<vsim::VirtualBus> bus_;
    modbus_mapping_t *map_ = nullptr;
    modbus_t *server_ = nullptr;
    modbus_t *client_ = nullptr;
    std::thread server_thread_;
};

}  // namespace

std::unique_ptr<Path> make_library_path(int timeout_ms, bool echo, int baud) {
    return std::make_unique<LibraryPath>(timeout_ms, echo, baud);
}

std::unique_ptr<Path> make_raw_path(int timeout_ms, int baud) {
    return std::make_unique<RawPath>(timeout_ms, baud);
}

std::unique_ptr<Path> make_handoff_path(int timeout_ms, Handoff wait, int baud) {
    return std::make_unique<HandoffPath>(timeout_ms, wait, baud);
}

std::unique_ptr<Path> make_modbus_path(int timeout_ms, int baud) {
    return std::make_unique<ModbusPath>(timeout_ms, baud);
}

ModbusTiming modbus_timing(const Path &path) {
    return dynamic_cast<const ModbusPath &>(path).timing();
}

}  // namespace vbench
