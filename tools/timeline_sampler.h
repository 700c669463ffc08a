// The sampler of vexo-serial monitor --timeline: a thread that reads every
// port's discarded-byte counter and bus flag every few milliseconds and
// records what changed into the Timeline. Frames need no sampling: the
// monitor's frame handler records them as they come.
#ifndef VEXO_TOOLS_TIMELINE_SAMPLER_H
#define VEXO_TOOLS_TIMELINE_SAMPLER_H

#include <stdint.h>
#include <vexo_serial.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "timeline.h"

namespace vcli {

// A port the sampler reads, and how many of the bytes it discarded were
// waiting in the device when the monitor started (as far as known yet: the
// first that many the port counts).
struct SampledPort {
    vexo_port *port;
    std::function<uint64_t()> waiting_discarded;
};

class TimelineSampler {
public:
    // Between two samples the thread sleeps: a few milliseconds cost next
    // to nothing and still place a change well within a pixel of a picture
    // of some seconds or more.
    static constexpr int PERIOD_MS = 5;

    // ports[i] is the Timeline's port i; they stay open until stop().
    TimelineSampler(Timeline &timeline, std::vector<SampledPort> ports, double origin);
    ~TimelineSampler();
    TimelineSampler(const TimelineSampler &) = delete;
    TimelineSampler &operator=(const TimelineSampler &) = delete;

    void start();
    // Takes a last sample and joins the thread. Call before the ports close.
    void stop();
    // Once the ports have closed: the bytes their close discarded (those of
    // a frame that never completed). The bus flag is not read any more: a
    // closed port reads busy.
    void sample_discarded_after_close();

private:
    void run();
    void sample(bool with_bus);

    Timeline &timeline_;
    std::vector<SampledPort> ports_;
    double origin_;
    std::vector<uint64_t> discarded_;  // last value read, per port
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vcli

#endif  // VEXO_TOOLS_TIMELINE_SAMPLER_H
