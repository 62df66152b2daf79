// The axis as the virtual controller sees it: a position that follows the
// move group's speed, acceleration and deceleration in real time, so that a
// host that moves and then polls the status sees the move start, run and end.
//
// Units (the move group's three values, "gmov"/"smov"):
//   setting1  speed, tens of steps per second
//   setting2  acceleration, hundreds of steps per second per second; 0: at once
//   setting3  deceleration, the same units; 0: at once
// A move with speed 0 does not start. "stop" halts the axis at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace dcaxis::sim {

struct move_profile {
    double speed = 0;         // steps per second
    double acceleration = 0;  // steps per second per second; 0: at once
    double deceleration = 0;

    // From the move group's raw values, in the units above.
    static move_profile from_settings(uint16_t speed, uint16_t acceleration, uint16_t deceleration) {
        return {speed * 10.0, acceleration * 100.0, deceleration * 100.0};
    }
};

class motion_model {
public:
    using time_point = std::chrono::steady_clock::time_point;

    void move_to(int64_t target, const move_profile& profile, time_point now);
    void move_by(int32_t offset, const move_profile& profile, time_point now);
    void run(int direction, const move_profile& profile, time_point now);  // -1 left, +1 right, until stopped
    void stop(time_point now);
    void zero(time_point now);

    struct sample {
        int32_t position;  // steps, the low 32 bits
        double speed;      // steps per second, signed
        bool moving;
    };
    sample at(time_point now);

    // The model advances in steps of this length; a query between two steps
    // sees the axis as at the last one.
    static constexpr std::chrono::microseconds step_length{100};

private:
    enum class mode { idle, to_target, running };
    void advance(time_point now);
    void step(double seconds);
    double wanted_speed() const;
    void change_speed(double wanted, double seconds);

    mode mode_ = mode::idle;
    double position_ = 0;
    double speed_ = 0;
    double target_ = 0;
    int direction_ = 0;
    move_profile profile_;
    time_point stepped_to_{};
};

}  // namespace dcaxis::sim
