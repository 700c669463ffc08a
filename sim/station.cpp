/*
 * Cuts the byte stream heard on a VirtualBus into 14-byte commands and puts timed answers back on
 * the line. The bus enters through on_bytes, which runs the behaviour for each command; a
 * behaviour may queue bytes with send_after, and the sender thread injects them when due. One
 * mutex guards the receive buffer, queue, behaviour and counter, and is released before calls into
 * the behaviour or the bus.
 */
#include "sim/station.h"

#include <algorithm>

namespace vsim {

namespace {
bool command_at(const Bytes &b, size_t at) {
    uint8_t head = b[at];
    uint8_t tail = b[at + 13];
    return (head == 0x55 && tail == 0xEF) || (head == 0xAA && tail == 0xDF);
}
}  // namespace

bool is_command(const Bytes &frame) {
    return frame.size() == 14 && command_at(frame, 0);
}

Bytes reply_to(const Bytes &command) {
    Bytes r = command;
    r[0] = command[13] == 0xEF ? 0xAA : 0xAB;
    return r;
}

Station::Station(VirtualBus &bus) : bus_(bus) {
    answer_after(0);
    sender_ = std::thread(&Station::run_sender, this);
    bus_.set_listener([this](const Bytes &chunk) { on_bytes(chunk); });
}

Station::~Station() {
    // Goes first: it waits for a running on_bytes, so none can touch the station during teardown.
    // Bytes still pending once the sender sees stop_ are dropped.
    bus_.set_listener(nullptr);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    sender_.join();
}

void Station::set_behaviour(Behaviour b) {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour_ = std::move(b);
}

void Station::answer_after(int delay_ms) {
    set_behaviour([delay_ms](Station &st, const Bytes &command, int) {
        st.send_after(delay_ms, reply_to(command));
    });
}

void Station::stay_silent() {
    set_behaviour([](Station &, const Bytes &, int) {});
}

void Station::send_after(int delay_ms, Bytes bytes) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms),
                            std::move(bytes)});
        // Stable, so entries with equal due times leave in the order they were queued.
        std::stable_sort(pending_.begin(), pending_.end(),
                         [](const Pending &a, const Pending &b) { return a.due < b.due; });
    }
    cv_.notify_all();
}

void Station::chatter(const Bytes &bytes, int interval_ms, int count) {
    for (int i = 0; i < count; i++) {
        send_after(i * interval_ms, bytes);
    }
}

int Station::commands_heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
}

void Station::on_bytes(const Bytes &chunk) {
    std::vector<std::pair<Bytes, int>> commands;
    Behaviour behaviour;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rx_.insert(rx_.end(), chunk.begin(), chunk.end());
        size_t at = 0;
        // A mismatch skips one byte to regain step: for a stray byte, a command and 5 more bytes,
        // at goes 0, 1, 15, and those 5 wait for the next chunk.
        while (rx_.size() - at >= 14) {
            if (command_at(rx_, at)) {
                commands.emplace_back(Bytes(rx_.begin() + static_cast<long>(at),
                                            rx_.begin() + static_cast<long>(at + 14)),
                                      ++heard_);
                at += 14;
            } else {
                at++;
            }
        }
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(at));
        // Copied so it can run unlocked: a behaviour calling send_after would otherwise deadlock
        // on mutex_.
        behaviour = behaviour_;
    }
    for (const auto &c : commands) {
        if (behaviour) {
            behaviour(*this, c.first, c.second);
        }
    }
}

void Station::run_sender() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (pending_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto due = pending_.front().due;
        if (std::chrono::steady_clock::now() < due) {
            // A notify from send_after ends this early, and the loop rereads the front in case
            // something sooner was queued.
            cv_.wait_until(lock, due);
            continue;
        }
        Bytes bytes = std::move(pending_.front().bytes);
        pending_.erase(pending_.begin());
        lock.unlock();
        bus_.inject(bytes);
        lock.lock();
    }
}

}  // namespace vsim
