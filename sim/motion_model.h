// The axis as the virtual controller sees it: a position that runs towards its
// target at a fixed speed, so that status reads after a move show motion.
#pragma once

#include <chrono>
#include <cstdint>

namespace dcaxis::sim {

class motion_model {
public:
    using time_point = std::chrono::steady_clock::time_point;

    void move_to(int32_t target, time_point now);
    void move_by(int32_t offset, time_point now);
    void stop(time_point now);
    void zero(time_point now);
    void run(int direction, time_point now);  // -1 left, +1 right, until stopped

    int32_t position(time_point now) const;
    int16_t speed(time_point now) const;  // steps per second, signed
    bool moving(time_point now) const;

    static constexpr int32_t steps_per_second = 20000;

private:
    void settle(time_point now);
    int32_t start_ = 0;
    int32_t target_ = 0;
    int direction_ = 0;  // while running without a target
    bool running_ = false;
    time_point since_{};
};

}  // namespace dcaxis::sim
