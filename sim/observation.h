// What tests observe of a virtual controller: every frame it received, and
// when each answered frame arrived and its reply was handed on (for checking
// that exchanges never overlap). Guarded by the protocol engine's mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sim/framing.h"

namespace dcaxis::sim {

class frame_log {
public:
    struct busy_interval {
        sim_clock::time_point received, replied;
    };

    void record(bytes frame) {
        frames_.push_back(std::move(frame));
        arrived_.notify_all();
    }
    void note_replied(sim_clock::time_point received, sim_clock::time_point replied) {
        intervals_.push_back({received, replied});
    }
    void clear() { frames_.clear(); }

    const std::vector<bytes>& frames() const { return frames_; }
    const std::vector<busy_interval>& intervals() const { return intervals_; }
    // Blocks on `guard` (the engine's lock) until `count` frames have arrived; false at the time-out.
    bool await(std::unique_lock<std::mutex>& guard, std::size_t count, std::chrono::milliseconds timeout) {
        return arrived_.wait_for(guard, timeout, [&] { return frames_.size() >= count; });
    }

private:
    std::vector<bytes> frames_;
    std::vector<busy_interval> intervals_;
    std::condition_variable arrived_;
};

}  // namespace dcaxis::sim
