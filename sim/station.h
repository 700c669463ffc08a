// A simulated station on a VirtualBus. It cuts what the library transmits
// into 14-byte command frames (by the default table's head and tail bytes)
// and answers each one through a behaviour of the test's choosing: a reply
// after a delay by default, or silence, foreign frames, late or split
// replies.
#ifndef VEXO_SIM_STATION_H
#define VEXO_SIM_STATION_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/virtual_bus.h"

namespace vsim {

class Station {
public:
    // What the station does with the n-th command frame it hears (n from 1).
    using Behaviour = std::function<void(Station &st, const Bytes &command, int n)>;

    explicit Station(VirtualBus &bus);
    ~Station();
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    void set_behaviour(Behaviour b);
    // The default behaviour: answer every command with reply_to(command)
    // after delay_ms.
    void answer_after(int delay_ms);
    void stay_silent();

    // Puts bytes on the line after delay_ms (0: at once), in order of due time.
    void send_after(int delay_ms, Bytes bytes);
    // Puts bytes on the line count times, every interval_ms from now: a
    // chatty station (or a noisy line) that never falls silent for long.
    void chatter(const Bytes &bytes, int interval_ms, int count);
    int commands_heard() const;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        Bytes bytes;
    };
    void on_bytes(const Bytes &chunk);
    void run_sender();

    VirtualBus &bus_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Behaviour behaviour_;
    Bytes rx_;
    int heard_ = 0;
    std::vector<Pending> pending_;
    bool stop_ = false;
    std::thread sender_;
};

// The reply a station gives to a command: same body, the reply head of the
// command's family (tail 0xEF: 0xAA, tail 0xDF: 0xAB).
Bytes reply_to(const Bytes &command);
// True for the command kinds of the default table (0x55/0xEF, 0xAA/0xDF).
bool is_command(const Bytes &frame);

}  // namespace vsim

#endif  // VEXO_SIM_STATION_H
