/*
 * Plays a serial line over a pseudo-terminal: code that opens the slave's device name talks to a
 * pump thread on the master side. The pump reads what was written, echoes it back when echo is on,
 * appends it to the heard bytes, wakes waiters and then calls the listener. Injected bytes go the
 * other way, serialized by one write lock. The heard bytes and the listener call have locks of
 * their own, so a listener may itself inject or read what was heard.
 */
#include "support/virtual_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

namespace vtest {

VirtualBus::VirtualBus(bool echo) : echo_(echo) {
    char name[128] = {0};
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        return;
    }
    struct termios tio;
    tcgetattr(slave, &tio);
    // Raw mode keeps the tty from echoing, translating or line-buffering, so binary frames pass
    // unchanged.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    // Makes a write to a full tty buffer fail at once, so inject waits in poll instead of blocking
    // in write.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    master_fd_ = master;
    slave_fd_ = slave;
    device_ = name;
    pump_thread_ = std::thread(&VirtualBus::pump, this);
}

VirtualBus::~VirtualBus() {
    {
        // Delayed injections are joined while the master is still open, so their bytes go out
        // before the hang-up.
        std::lock_guard<std::mutex> lock(delayed_mutex_);
        for (std::thread &t : delayed_) {
            t.join();
        }
        delayed_.clear();
    }
    hang_up();
}

void VirtualBus::hang_up() {
    // The pump must end before the descriptors close, since it polls the master without the write
    // lock. A listener must not call this: the pump thread would join itself.
    stop_.store(true);
    if (pump_thread_.joinable()) {
        pump_thread_.join();
    }
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (master_fd_ >= 0) {
        close(master_fd_);
        master_fd_ = -1;
    }
    if (slave_fd_ >= 0) {
        close(slave_fd_);
        slave_fd_ = -1;
    }
}

void VirtualBus::set_listener(Listener listener) {
    // Waits for a call in progress, so the old listener is never running
    // once this returns (a station may be destroyed right after).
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

void VirtualBus::inject(const Bytes &bytes) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    size_t done = 0;
    // A write may take only part of the bytes, so done marks where the next one starts. After a
    // hang-up the descriptor is -1 and nothing is sent.
    while (master_fd_ >= 0 && done < bytes.size()) {
        ssize_t n = write(master_fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            struct pollfd pfd = {master_fd_, POLLOUT, 0};
            if (poll(&pfd, 1, 100) < 0) {
                break;
            }
        }
    }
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

void VirtualBus::pump() {
    uint8_t buf[4096];
    while (!stop_.load()) {
        struct pollfd pfd = {master_fd_, POLLIN, 0};
        int ready = poll(&pfd, 1, 20);
        if (ready <= 0) {
            continue;
        }
        ssize_t n = read(master_fd_, buf, sizeof buf);
        if (n <= 0) {
            // No slave holds the line open for a moment: do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        Bytes chunk(buf, buf + n);
        // The echo goes out before the listener runs, so a reply the listener injects follows it
        // on the line.
        if (echo_.load()) {
            inject(chunk);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heard_.insert(heard_.end(), chunk.begin(), chunk.end());
        }
        heard_cv_.notify_all();
        // Held from the copy to the end of the call, which is what set_listener waits for; a
        // listener must not call set_listener itself.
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
}

// Bytes 1 to 12 count up from fill, wrapping past 0xFF: fill 0x10 gives 0x10 to 0x1B between head
// and tail.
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

}  // namespace vtest
