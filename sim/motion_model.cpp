/*
 * Simulates the axis without a thread of its own: a call that takes a time first walks the model
 * forward to that time in fixed steps, then reads or changes it. A new command therefore starts
 * from where the axis has got to by then. In a step the speed is drawn towards a wanted speed
 * within the profile's limits, and the position follows from it. Even a query changes the state,
 * so calls from several threads need a lock outside.
 */
#include "sim/motion_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dcaxis::sim {
namespace {

constexpr double unlimited = std::numeric_limits<double>::infinity();

double rate_or_unlimited(double rate) { return rate > 0 ? rate : unlimited; }

}  // namespace

double motion_model::wanted_speed() const {
    if (mode_ == mode::running) return direction_ * profile_.speed;
    if (mode_ != mode::to_target) return 0;
    // As fast as the profile allows while it can still brake to the target.
    const double remaining = target_ - position_;
    // From v² = 2·a·d: with a deceleration of 10000 and 50 steps left, the axis may still do 1000
    // steps per second. An unlimited deceleration makes this infinite, so the profile's speed
    // decides alone.
    const double braking = std::sqrt(2 * rate_or_unlimited(profile_.deceleration) * std::abs(remaining));
    return std::copysign(std::min(profile_.speed, braking), remaining);
}

void motion_model::change_speed(double wanted, double seconds) {
    // A reversal counts as braking until the speed has passed zero: from 200 towards -500 the
    // product is negative, so the deceleration applies.
    const bool speeding_up = wanted * speed_ >= 0 && std::abs(wanted) > std::abs(speed_);
    const double limit = rate_or_unlimited(speeding_up ? profile_.acceleration : profile_.deceleration) * seconds;
    speed_ += std::clamp(wanted - speed_, -limit, limit);
}

void motion_model::step(double seconds) {
    change_speed(wanted_speed(), seconds);
    const double before = target_ - position_;
    position_ += speed_ * seconds;
    if (mode_ != mode::to_target) return;
    const double after = target_ - position_;
    // Arrived (or, braking too late for a target set close ahead, run past it).
    if (std::abs(after) < 0.5 || (before > 0) != (after > 0)) {
        position_ = target_;
        speed_ = 0;
        mode_ = mode::idle;
    }
}

void motion_model::advance(time_point now) {
    if (mode_ == mode::idle) {
        stepped_to_ = now;
        return;
    }
    const double seconds = std::chrono::duration<double>(step_length).count();
    // A run at its full speed goes on unchanged: no need to walk through it.
    if (mode_ == mode::running && speed_ == direction_ * profile_.speed && now > stepped_to_) {
        // Whole steps only: after 250 microseconds this takes 2 and leaves 50 for the next call,
        // so frequent polling loses no time.
        const auto steps = (now - stepped_to_) / step_length;
        position_ += speed_ * seconds * static_cast<double>(steps);
        stepped_to_ += steps * step_length;
        return;
    }
    while (mode_ != mode::idle && stepped_to_ + step_length <= now) {
        step(seconds);
        stepped_to_ += step_length;
    }
    // Time spent idle must not count as travel when the next move starts.
    if (mode_ == mode::idle) stepped_to_ = now;
}

motion_model::sample motion_model::at(time_point now) {
    advance(now);
    // Going through uint32_t keeps the low 32 bits, so a position of 2147483648 reads as
    // -2147483648.
    const auto whole = static_cast<int64_t>(std::llround(position_));
    return {static_cast<int32_t>(static_cast<uint32_t>(whole)), speed_, mode_ != mode::idle};
}

void motion_model::move_to(int64_t target, const move_profile& profile, time_point now) {
    advance(now);
    profile_ = profile;
    target_ = static_cast<double>(target);
    mode_ = profile.speed > 0 && target_ != std::round(position_) ? mode::to_target : mode::idle;
    if (mode_ == mode::idle) speed_ = 0;
    // The first step's speed at once, so that a status read right after the
    // command already sees the axis under way.
    change_speed(wanted_speed(), std::chrono::duration<double>(step_length).count());
}

void motion_model::move_by(int32_t offset, const move_profile& profile, time_point now) {
    advance(now);
    // Counts from the rounded present position, not from the target of a move still under way: at
    // 100.4 an offset of 50 leads to 150.
    move_to(std::llround(position_) + offset, profile, now);
}

void motion_model::run(int direction, const move_profile& profile, time_point now) {
    advance(now);
    profile_ = profile;
    direction_ = direction;
    mode_ = profile.speed > 0 ? mode::running : mode::idle;
    if (mode_ == mode::idle) speed_ = 0;
    change_speed(wanted_speed(), std::chrono::duration<double>(step_length).count());
}

void motion_model::stop(time_point now) {
    advance(now);
    position_ = std::round(position_);
    speed_ = 0;
    mode_ = mode::idle;
}

void motion_model::zero(time_point now) {
    stop(now);
    position_ = 0;
}

}  // namespace dcaxis::sim
