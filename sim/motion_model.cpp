#include "sim/motion_model.h"

#include <algorithm>
#include <cstdlib>

namespace dcaxis::sim {
namespace {

int64_t steps_since(motion_model::time_point since, motion_model::time_point now) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
    return elapsed * motion_model::steps_per_second / 1000000;
}

}  // namespace

int32_t motion_model::position(time_point now) const {
    const int64_t travelled = steps_since(since_, now);
    if (running_) return static_cast<int32_t>(start_ + direction_ * travelled);
    const int64_t distance = int64_t{target_} - start_;
    if (std::llabs(distance) <= travelled) return target_;
    return static_cast<int32_t>(start_ + (distance > 0 ? travelled : -travelled));
}

bool motion_model::moving(time_point now) const { return running_ || position(now) != target_; }

int16_t motion_model::speed(time_point now) const {
    if (!moving(now)) return 0;
    const int sign = running_ ? direction_ : (target_ > position(now) ? 1 : -1);
    return static_cast<int16_t>(sign * 2000);  // reported in tenths of the step rate
}

void motion_model::settle(time_point now) {
    start_ = position(now);
    since_ = now;
    running_ = false;
    target_ = start_;
}

void motion_model::move_to(int32_t target, time_point now) {
    settle(now);
    target_ = target;
}

void motion_model::move_by(int32_t offset, time_point now) {
    settle(now);
    target_ = static_cast<int32_t>(static_cast<uint32_t>(start_) + static_cast<uint32_t>(offset));
}

void motion_model::stop(time_point now) { settle(now); }

void motion_model::zero(time_point now) {
    settle(now);
    start_ = target_ = 0;
}

void motion_model::run(int direction, time_point now) {
    settle(now);
    running_ = true;
    direction_ = direction;
}

}  // namespace dcaxis::sim
