// A virtual serial line on a pseudo-terminal. The library opens the slave
// side (device()); the bus holds the master, records every byte the
// library transmits, can echo it back as a half-duplex RS-485 line does,
// and injects bytes from "other stations" in chosen pieces and at chosen
// moments.
#ifndef VEXO_TEST_VIRTUAL_BUS_H
#define VEXO_TEST_VIRTUAL_BUS_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtest {

using Bytes = std::vector<uint8_t>;

class VirtualBus {
public:
    // Called on the bus thread with each chunk the library transmitted,
    // after it has been echoed (when echo is on).
    using Listener = std::function<void(const Bytes &chunk)>;

    explicit VirtualBus(bool echo = false);
    ~VirtualBus();
    VirtualBus(const VirtualBus &) = delete;
    VirtualBus &operator=(const VirtualBus &) = delete;

    bool ok() const { return master_fd_ >= 0; }
    const std::string &device() const { return device_; }
    // The bus's own descriptor on the slave side (kept open so the line
    // survives the library's close; also useful to read line settings).
    int slave_fd() const { return slave_fd_; }

    void set_echo(bool on) { echo_.store(on); }
    // Replaces the listener; must not be called from inside a listener.
    void set_listener(Listener listener);

    // Bytes the library transmitted so far, in order.
    Bytes heard() const;
    void clear_heard();
    bool wait_heard(size_t n, int timeout_ms = 3000) const;

    // Puts bytes on the line now, as another station would.
    void inject(const Bytes &bytes);
    // Puts each piece on the line with a pause between pieces (blocking).
    void inject_pieces(const std::vector<Bytes> &pieces, int gap_ms);
    // Puts bytes on the line after delay_ms, without blocking the caller.
    void inject_after(int delay_ms, Bytes bytes);

    // The device goes away: the master side is closed.
    void hang_up();

private:
    void pump();

    int master_fd_ = -1;
    int slave_fd_ = -1;
    std::string device_;
    std::atomic<bool> echo_;
    std::atomic<bool> stop_{false};
    std::thread pump_thread_;
    std::vector<std::thread> delayed_;
    std::mutex delayed_mutex_;

    mutable std::mutex mutex_;
    mutable std::condition_variable heard_cv_;
    Bytes heard_;
    Listener listener_;
    // Held while the listener runs; set_listener takes it too.
    std::mutex listener_call_mutex_;
    std::mutex write_mutex_;
};

// A 14-byte frame: head, 12 body bytes (fill, fill+1, ...), tail.
Bytes make_frame(uint8_t head, uint8_t tail, uint8_t fill = 0x10);
std::string to_hex(const Bytes &bytes);

}  // namespace vtest

#endif  // VEXO_TEST_VIRTUAL_BUS_H
