// A virtual half-duplex serial bus on pseudo-terminals.
//
// Each port is a pty: a program opens its slave side (device(port)) as it
// would open a UART. Every byte a port transmits is heard by every port,
// the writer included when echo is on, as on an RS-485 line. Simulated
// stations put bytes on the line through inject(). With a baud rate set,
// bytes travel at the line's speed (10 bits per byte) and two senders
// transmitting at once collide: the bytes on the wire are garbled. Noise
// bytes can be sprinkled onto the idle line.
//
// A port that no program holds open hears nothing, as a station that is
// switched off: what the line carries meanwhile is dropped, and a program
// that opens the port later reads only what the line carries from its
// open on. (What its last program left unread at its close, and bytes on
// their way at that moment, stay in the device, as in a driver's buffer.)
// The bus itself holds no descriptor on a port's device: the pty lives
// through its master side, which reads hung up while no program has the
// device open.
#ifndef VEXO_SIM_VIRTUAL_BUS_H
#define VEXO_SIM_VIRTUAL_BUS_H

#include <stdint.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vsim {

using Bytes = std::vector<uint8_t>;

struct BusOptions {
    int ports = 1;
    // A port hears its own transmissions.
    bool echo = false;
    // 0: bytes pass at once. Otherwise the line's speed: bytes are paced
    // and simultaneous senders collide.
    int baud = 0;
    // Noise bytes per second put on the idle line (0: none).
    double noise_per_second = 0.0;
    // Simulated stations that may talk at the same time (each its own
    // sender on a timed line).
    int stations = 2;
    uint32_t seed = 1;
};

class VirtualBus {
public:
    // Called on the bus thread with what the ports transmitted, as the line
    // carries it (garbled where senders collided).
    using Listener = std::function<void(const Bytes &chunk)>;

    explicit VirtualBus(bool echo = false);
    explicit VirtualBus(const BusOptions &options);
    ~VirtualBus();
    VirtualBus(const VirtualBus &) = delete;
    VirtualBus &operator=(const VirtualBus &) = delete;

    bool ok() const { return ok_; }
    int ports() const { return static_cast<int>(ports_.size()); }
    const std::string &device(int port = 0) const {
        return ports_[static_cast<size_t>(port)].device;
    }
    // A descriptor of the bus's own on a port's device, opened at the
    // first call and kept until the bus hangs up: while it is open the port
    // counts as held open, as by any program (what the line carries waits
    // in the device until somebody reads it). -1 when it cannot be opened.
    // For the line settings alone use line_settings(), which holds nothing.
    int slave_fd(int port = 0) const;
    // The port's line settings, as the program that has (or last had) the
    // device open set them; read through the master side, holding nothing
    // open. False when they cannot be read.
    bool line_settings(struct termios *out, int port = 0) const;
    // True while some program (this one included) has the port's device
    // open: the port hears the line.
    bool held(int port = 0) const;

    void set_echo(bool on) { echo_.store(on); }
    // Replaces the listener, waiting for a call in progress; must not be
    // called from inside a listener.
    void set_listener(Listener listener);

    // Bytes the ports transmitted so far, in order.
    Bytes heard() const;
    void clear_heard();
    bool wait_heard(size_t n, int timeout_ms = 3000) const;
    // Bytes lost to collisions so far.
    uint64_t collisions() const { return collisions_.load(); }
    uint64_t noise_bytes() const { return noise_bytes_.load(); }

    // Puts bytes on the line, as another station would (paced and subject
    // to collisions when a baud rate is set).
    void inject(const Bytes &bytes);
    // As inject, from another station: on a timed line its bytes collide
    // with those of station 0 sent at the same time.
    void inject_from(int station, const Bytes &bytes);
    void inject_pieces(const std::vector<Bytes> &pieces, int gap_ms);
    void inject_after(int delay_ms, Bytes bytes);

    // Every port's device goes away: the master sides are closed.
    void hang_up();

private:
    struct Port {
        int master = -1;
        // slave_fd()'s descriptor; -1 until it is asked for (write_mutex_).
        mutable int slave = -1;
        std::string device;
    };
    using Clock = std::chrono::steady_clock;

    void open_ports(const BusOptions &options);
    void pump();
    // Sends bytes to every port's master (but the skipped one) whose
    // device some program has open.
    void broadcast(const Bytes &bytes, int skip_port);
    void write_master(int fd, const Bytes &bytes);
    void carried(const Bytes &chunk);
    void run_wire(Clock::time_point now);
    void maybe_noise(Clock::time_point now);
    void note_traffic(Clock::time_point when);
    // Queues bytes of a sender on the timed line.
    void queue_on_wire(size_t sender, const Bytes &bytes);

    bool ok_ = false;
    std::vector<Port> ports_;
    std::atomic<bool> echo_;
    int baud_ = 0;
    double noise_per_second_ = 0.0;
    std::mt19937 rng_;
    std::atomic<bool> stop_{false};
    std::thread pump_thread_;
    std::vector<std::thread> delayed_;
    std::mutex delayed_mutex_;

    // Line timing: one queue per sender (each port, then each station).
    std::mutex wire_mutex_;
    std::vector<std::deque<uint8_t>> wire_queues_;
    size_t first_station_ = 0;
    Clock::time_point wire_clock_;
    // When anything last went onto the line (ports or stations), in
    // steady-clock nanoseconds: noise waits for a gap.
    std::atomic<int64_t> last_traffic_ns_{0};
    std::atomic<uint64_t> collisions_{0};
    std::atomic<uint64_t> noise_bytes_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable heard_cv_;
    Bytes heard_;
    Listener listener_;
    std::mutex listener_call_mutex_;
    mutable std::mutex write_mutex_;
    // Watches the opens and closes of the ports' devices, to wake the pump
    // when a port nobody held is opened (-1: none; the pump then looks
    // every millisecond).
    int inotify_fd_ = -1;
};

// A 14-byte frame: head, 12 body bytes (fill, fill+1, ...), tail.
Bytes make_frame(uint8_t head, uint8_t tail, uint8_t fill = 0x10);
std::string to_hex(const Bytes &bytes);
// Parses hex digits (spaces allowed); false on anything else.
bool from_hex(const std::string &text, Bytes *out);

}  // namespace vsim

#endif  // VEXO_SIM_VIRTUAL_BUS_H
