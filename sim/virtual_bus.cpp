#include "sim/virtual_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/inotify.h>
#include <termios.h>
#include <unistd.h>

namespace vsim {

namespace {
// How often the pump looks at the line when it has nothing to read.
const int PUMP_TICK_MS = 1;

// Some program has the device of the pty whose master this is open: the
// master reads hung up once the last descriptor of its slave side closes.
bool slave_held(int master) {
    struct pollfd pfd = {master, 0, 0};
    return master >= 0 && poll(&pfd, 1, 0) >= 0 &&
           (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}
}  // namespace

VirtualBus::VirtualBus(bool echo)
    : VirtualBus([echo] {
          BusOptions o;
          o.echo = echo;
          return o;
      }()) {}

VirtualBus::VirtualBus(const BusOptions &options)
    : echo_(options.echo),
      baud_(options.baud),
      noise_per_second_(options.noise_per_second),
      rng_(options.seed) {
    open_ports(options);
    if (!ok_) {
        return;
    }
    wire_queues_.resize(ports_.size() +
                        static_cast<size_t>(options.stations < 1 ? 1 : options.stations));
    first_station_ = ports_.size();
    wire_clock_ = Clock::now();
    note_traffic(wire_clock_);
    pump_thread_ = std::thread(&VirtualBus::pump, this);
}

void VirtualBus::open_ports(const BusOptions &options) {
    int n = options.ports < 1 ? 1 : options.ports;
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (int i = 0; i < n; i++) {
        char name[128] = {0};
        Port p;
        int slave = -1;
        if (openpty(&p.master, &slave, name, nullptr, nullptr) != 0) {
            return;
        }
        struct termios tio;
        tcgetattr(slave, &tio);
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
        // The settings stay with the pty while its master is open; the
        // device is nobody's until a program opens it.
        close(slave);
        fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
        p.device = name;
        if (inotify_fd_ >= 0) {
            (void)inotify_add_watch(inotify_fd_, name, IN_OPEN | IN_CLOSE);
        }
        ports_.push_back(p);
    }
    ok_ = true;
}

int VirtualBus::slave_fd(int port) const {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const Port &p = ports_[static_cast<size_t>(port)];
    if (p.slave < 0 && p.master >= 0) {
        p.slave = open(p.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    return p.slave;
}

bool VirtualBus::line_settings(struct termios *out, int port) const {
    // On a pty's master the line settings read are those of its slave side.
    return tcgetattr(ports_[static_cast<size_t>(port)].master, out) == 0;
}

bool VirtualBus::held(int port) const {
    return slave_held(ports_[static_cast<size_t>(port)].master);
}

VirtualBus::~VirtualBus() {
    {
        std::lock_guard<std::mutex> lock(delayed_mutex_);
        for (std::thread &t : delayed_) {
            t.join();
        }
        delayed_.clear();
    }
    hang_up();
    if (inotify_fd_ >= 0) {
        close(inotify_fd_);
    }
}

void VirtualBus::hang_up() {
    stop_.store(true);
    if (pump_thread_.joinable()) {
        pump_thread_.join();
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    for (Port &p : ports_) {
        if (p.master >= 0) {
            close(p.master);
            p.master = -1;
        }
        if (p.slave >= 0) {
            close(p.slave);
            p.slave = -1;
        }
    }
}

void VirtualBus::set_listener(Listener listener) {
    std::lock_guard<std::mutex> calling(listener_call_mutex_);
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

Bytes VirtualBus::heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

void VirtualBus::clear_heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.clear();
}

bool VirtualBus::wait_heard(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return heard_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [&] { return heard_.size() >= n; });
}

void VirtualBus::write_master(int fd, const Bytes &bytes) {
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        if (poll(&pfd, 1, 100) <= 0) {
            break;  // nobody reads this port: drop the rest
        }
    }
}

void VirtualBus::broadcast(const Bytes &bytes, int skip_port) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    for (size_t i = 0; i < ports_.size(); i++) {
        // Written while nobody holds the device, the bytes would wait in it
        // for whoever opens it next: a station switched off hears nothing.
        if (static_cast<int>(i) != skip_port && slave_held(ports_[i].master)) {
            write_master(ports_[i].master, bytes);
        }
    }
}

void VirtualBus::note_traffic(Clock::time_point when) {
    last_traffic_ns_.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count());
}

void VirtualBus::inject(const Bytes &bytes) {
    inject_from(0, bytes);
}

void VirtualBus::inject_from(int station, const Bytes &bytes) {
    note_traffic(Clock::now());
    if (baud_ > 0) {
        size_t q = first_station_ + static_cast<size_t>(station);
        queue_on_wire(q < wire_queues_.size() ? q : wire_queues_.size() - 1, bytes);
        return;
    }
    broadcast(bytes, -1);
}

void VirtualBus::queue_on_wire(size_t sender, const Bytes &bytes) {
    std::lock_guard<std::mutex> lock(wire_mutex_);
    bool idle = true;
    for (const std::deque<uint8_t> &q : wire_queues_) {
        idle = idle && q.empty();
    }
    // On an idle line the first byte starts now, not in slots that passed
    // while nothing was queued (the pump may have been late).
    Clock::time_point now = Clock::now();
    if (idle && wire_clock_ < now) {
        wire_clock_ = now;
    }
    std::deque<uint8_t> &q = wire_queues_[sender];
    q.insert(q.end(), bytes.begin(), bytes.end());
}

void VirtualBus::inject_pieces(const std::vector<Bytes> &pieces, int gap_ms) {
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        }
        inject(pieces[i]);
    }
}

void VirtualBus::inject_after(int delay_ms, Bytes bytes) {
    std::lock_guard<std::mutex> lock(delayed_mutex_);
    delayed_.emplace_back([this, delay_ms, bytes = std::move(bytes)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        inject(bytes);
    });
}

void VirtualBus::carried(const Bytes &chunk) {
    std::lock_guard<std::mutex> calling(listener_call_mutex_);
    Listener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listener = listener_;
    }
    if (listener) {
        listener(chunk);
    }
}

// Moves the bytes due since the last call onto the line, one byte time
// each; two senders in the same byte time garble each other.
void VirtualBus::run_wire(Clock::time_point now) {
    const auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / baud_);
    Bytes from_ports;
    Bytes line;
    {
        std::lock_guard<std::mutex> lock(wire_mutex_);
        while (wire_clock_ + byte_time <= now) {
            wire_clock_ += byte_time;
            int senders = 0;
            bool from_a_port = false;
            uint8_t out = 0;
            for (size_t i = 0; i < wire_queues_.size(); i++) {
                if (!wire_queues_[i].empty()) {
                    out = static_cast<uint8_t>(out ^ wire_queues_[i].front());
                    wire_queues_[i].pop_front();
                    senders++;
                    from_a_port = from_a_port || i < first_station_;
                }
            }
            if (senders == 0) {
                continue;
            }
            if (senders > 1) {
                out = static_cast<uint8_t>(out ^ 0xFF);  // garbage on the line
                collisions_++;
            }
            line.push_back(out);
            if (from_a_port) {
                from_ports.push_back(out);
            }
            note_traffic(wire_clock_);
        }
    }
    if (!line.empty()) {
        broadcast(line, -1);  // the wire: every port hears it, the writer too
    }
    if (!from_ports.empty()) {
        carried(from_ports);
    }
}

void VirtualBus::maybe_noise(Clock::time_point now) {
    if (noise_per_second_ <= 0.0) {
        return;
    }
    // Noise only between frames: after 5 ms of silence.
    Clock::time_point last{std::chrono::nanoseconds(last_traffic_ns_.load())};
    if (now - last < std::chrono::milliseconds(5)) {
        return;
    }
    std::bernoulli_distribution fire(noise_per_second_ * PUMP_TICK_MS / 1000.0);
    if (!fire(rng_)) {
        return;
    }
    Bytes noise = {static_cast<uint8_t>(rng_() & 0xFF)};
    noise_bytes_++;
    if (baud_ > 0) {
        queue_on_wire(first_station_, noise);
    } else {
        broadcast(noise, -1);
    }
}

void VirtualBus::pump() {
    // The ports' masters, then the opens and closes of their devices. A
    // master whose device nobody holds reads hung up at once, so while it
    // has nothing left to read it is left out of the wait (quiet) until an
    // open or close of a device wakes the pump to look again.
    const size_t n_ports = ports_.size();
    std::vector<struct pollfd> fds(n_ports + 1);
    std::vector<bool> quiet(n_ports, false);
    uint8_t buf[4096];
    while (!stop_.load()) {
        bool any_quiet = false;
        for (size_t i = 0; i < n_ports; i++) {
            fds[i] = {quiet[i] ? -1 : ports_[i].master, POLLIN, 0};
            any_quiet = any_quiet || quiet[i];
        }
        fds[n_ports] = {inotify_fd_, POLLIN, 0};
        bool timed = baud_ > 0 || noise_per_second_ > 0.0;
        bool tick = timed || (any_quiet && inotify_fd_ < 0);
        int ready = poll(fds.data(), fds.size(), tick ? PUMP_TICK_MS : 20);
        Clock::time_point now = Clock::now();
        if (ready > 0 && (fds[n_ports].revents & POLLIN) != 0) {
            alignas(struct inotify_event) char events[4096];
            while (read(inotify_fd_, events, sizeof events) > 0) {
            }
        }
        // A quiet port that a program has opened (or that has bytes again)
        // goes back into the wait.
        for (size_t i = 0; any_quiet && i < n_ports; i++) {
            if (quiet[i]) {
                struct pollfd pfd = {ports_[i].master, POLLIN, 0};
                quiet[i] = poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN) == 0;
            }
        }
        for (size_t i = 0; ready > 0 && i < n_ports; i++) {
            if (fds[i].fd < 0) {
                continue;  // left out of this wait
            }
            short revents = fds[i].revents;
            if ((revents & POLLIN) == 0) {
                // Hung up with nothing left: no program holds this port.
                quiet[i] = (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
                continue;
            }
            ssize_t n = read(ports_[i].master, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            Bytes chunk(buf, buf + n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heard_.insert(heard_.end(), chunk.begin(), chunk.end());
            }
            heard_cv_.notify_all();
            note_traffic(now);
            if (baud_ > 0) {
                queue_on_wire(i, chunk);
                continue;
            }
            broadcast(chunk, echo_.load() ? -1 : static_cast<int>(i));
            carried(chunk);
        }
        if (baud_ > 0) {
            run_wire(now);
        } else {
            std::lock_guard<std::mutex> lock(wire_mutex_);
            wire_clock_ = now;
        }
        maybe_noise(now);
    }
}

Bytes make_frame(uint8_t head, uint8_t tail, uint8_t fill) {
    Bytes f(14);
    f[0] = head;
    for (int i = 1; i < 13; i++) {
        f[static_cast<size_t>(i)] = static_cast<uint8_t>(fill + i - 1);
    }
    f[13] = tail;
    return f;
}

std::string to_hex(const Bytes &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0x0F];
    }
    return s;
}

bool from_hex(const std::string &text, Bytes *out) {
    out->clear();
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else if (c == ' ' || c == ':') {
            continue;
        } else {
            return false;
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out->push_back(static_cast<uint8_t>(nibble << 4 | v));
            nibble = -1;
        }
    }
    return nibble < 0;
}

}  // namespace vsim
