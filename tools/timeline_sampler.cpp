/*
 * Polls each port and records how far its discard count grew past the value kept in discarded_.
 * start() and stop() sample on the caller's thread, before the worker exists and after it is
 * joined, so discarded_ needs no lock. sample_discarded_after_close() must follow stop() for the
 * same reason.
 */
#include "timeline_sampler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "cli_wait.h"

namespace vcli {

TimelineSampler::TimelineSampler(Timeline &timeline, std::vector<SampledPort> ports, double origin)
    : timeline_(timeline),
      ports_(std::move(ports)),
      origin_(origin),
      discarded_(ports_.size(), 0) {}

TimelineSampler::~TimelineSampler() {
    stop();
}

void TimelineSampler::start() {
    sample(true);
    thread_ = std::thread([this] { run(); });
}

void TimelineSampler::stop() {
    // Also true after an earlier stop(), so the destructor does not sample ports closed since.
    if (!thread_.joinable()) {
        return;
    }
    {
        // Without the lock, run() could test the flag, miss the notify and sleep out its period.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    sample(true);
}

void TimelineSampler::sample_discarded_after_close() {
    sample(false);
}

void TimelineSampler::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (wake_.wait_for(lock, std::chrono::milliseconds(PERIOD_MS),
                           [this] { return stopping_; })) {
            break;
        }
        lock.unlock();
        sample(true);
        lock.lock();
    }
}

void TimelineSampler::sample(bool with_bus) {
    for (size_t i = 0; i < ports_.size(); i++) {
        vexo_port *port = ports_[i].port;
        int index = static_cast<int>(i);
        vexo_stats s;
        s.size = sizeof s;
        if (vexo_port_stats(port, &s) == VEXO_STATS_OK && s.discarded > discarded_[i]) {
            double seconds = monotonic_seconds() - origin_;
            uint64_t before = discarded_[i];
            uint64_t waiting = ports_[i].waiting_discarded ? ports_[i].waiting_discarded() : 0;
            // Both totals are capped at waiting, then subtracted: before 10, now 50, waiting 30
            // gives 30 - 10 = 20 waiting bytes and 50 - 10 - 20 = 20 later ones.
            uint64_t of_waiting = std::min(s.discarded, waiting) - std::min(before, waiting);
            timeline_.discarded(index, seconds, of_waiting, true);
            timeline_.discarded(index, seconds, s.discarded - before - of_waiting, false);
            discarded_[i] = s.discarded;
        }
        if (with_bus) {
            timeline_.bus_flag(index, [port] { return vexo_port_bus_status(port); });
        }
    }
}

}  // namespace vcli
