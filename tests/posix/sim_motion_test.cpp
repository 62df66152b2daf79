// The virtual controller's axis follows the move group: a move, a relative
// move, a run until stop and home each go at the speed and with the ramps the
// move settings give, and a host that polls the status until the axis stands
// sees the move end where it should.
#include <chrono>
#include <cmath>
#include <ostream>
#include <string>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

// Case tables print as their case's name.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

using clock_type = std::chrono::steady_clock;

struct profile_case {
    const char* name;
    int32_t speed, acceleration, deceleration;  // the move group's raw values
    bool relative;
    int32_t argument;
};

// How long a move of `distance` steps takes at best: a trapezoid (or a
// triangle, when the ramps leave no time at full speed).
double move_seconds(const profile_case& c, double distance) {
    // In these sums one raw speed unit counts as 10 steps per second and one raw ramp unit as 100
    // steps per second squared. A ramp covers v * v / (2 * a) steps, so raw 1000 with ramps of 200
    // needs 10000 * 10000 / 40000 = 2500 steps on each side. A ramp setting of 0 means no ramp and
    // takes neither distance nor time.
    const double v = c.speed * 10.0;
    const double a = c.acceleration * 100.0, d = c.deceleration * 100.0;
    const double ramp_up = a > 0 ? v * v / (2 * a) : 0, ramp_down = d > 0 ? v * v / (2 * d) : 0;
    if (ramp_up + ramp_down <= distance)
        return (a > 0 ? v / a : 0) + (d > 0 ? v / d : 0) + (distance - ramp_up - ramp_down) / v;
    const double a_ = a > 0 ? a : 1e12, d_ = d > 0 ? d : 1e12;
    const double peak = std::sqrt(2 * distance * a_ * d_ / (a_ + d_));
    return peak / a_ + peak / d_;
}

const profile_case cases[] = {
    {"a_move_ramps_up_and_down", 1000, 200, 200, false, 2000},
    {"a_move_without_ramps_runs_at_full_speed", 500, 0, 0, false, -1500},
    {"a_relative_move_with_a_steep_brake", 2000, 100, 400, true, 3000},
    {"a_long_move_cruises_between_its_ramps", 3000, 600, 300, false, 12000},
};

class motion_profile : public device_test, public ::testing::WithParamInterface<profile_case> {};

TEST_P(motion_profile, ends_where_and_no_sooner_than_the_profile_allows) {
    const profile_case& c = GetParam();
    ASSERT_EQ(command_move(device, 500), DCAXIS_OK);  // somewhere else than 0, without waiting
    ASSERT_EQ(command_stop(device), DCAXIS_OK);
    // The stop comes first so that the position read here is where the timed move really begins.
    // It is not known in advance, as it depends on how far the first move got.
    status_t start{};
    ASSERT_EQ(get_status(device, &start), DCAXIS_OK);
    ASSERT_EQ(set_move_settings(device, c.speed, c.acceleration, c.deceleration), DCAXIS_OK);
    const int32_t target = c.relative ? start.status3 + c.argument : c.argument;
    // The clock starts before the command goes out, so the measured time includes the request
    // itself and can only be longer than the move. That keeps the lower bound below valid.
    const auto began = clock_type::now();
    ASSERT_EQ(c.relative ? command_movr(device, c.argument) : command_move(device, target), DCAXIS_OK);

    status_t status{};
    int samples = 0, fastest = 0, first_speed = -1;
    do {
        ASSERT_EQ(get_status(device, &status), DCAXIS_OK);
        ++samples;
        // Keeps the speed of the first sample that shows the axis running; -1 means there was none
        // yet. The speed is signed by direction, hence the absolute values.
        if (status.status1 && first_speed < 0) first_speed = std::abs(status.status4);
        fastest = std::max(fastest, std::abs(status.status4));
        ASSERT_LT(clock_type::now() - began, std::chrono::seconds(20)) << "the move never ends";
    } while (status.status1 != 0);
    const double took = std::chrono::duration<double>(clock_type::now() - began).count();

    EXPECT_EQ(status.status3, target);
    EXPECT_EQ(status.status4, 0) << "standing";
    EXPECT_EQ(status.status2 & 1, 0);
    EXPECT_GE(took, 0.9 * move_seconds(c, std::abs(target - start.status3)));
    EXPECT_LE(fastest, c.speed) << "never faster than the speed setting";
    // An if and else without braces work here because the gtest macros guard against a dangling
    // else.
    if (c.acceleration > 0) EXPECT_LT(first_speed, c.speed) << "starts on a ramp";
    else EXPECT_EQ(first_speed, c.speed) << "at full speed at once";
    // The loop ends at the first status that shows the axis standing, so a second sample proves
    // that the host saw it moving.
    EXPECT_GT(samples, 1);
}

INSTANTIATE_TEST_SUITE_P(cases, motion_profile, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

class motion : public device_test {};

TEST_F(motion, left_and_right_run_at_the_set_speed_until_stop) {
    ASSERT_EQ(set_move_settings(device, 800, 400, 400), DCAXIS_OK);
    struct direction {
        int32_t (*run)(int32_t);
        int sign;
    };
    for (const auto& [run, sign] : {direction{command_right, 1}, direction{command_left, -1}}) {
        status_t before{}, status{};
        ASSERT_EQ(get_status(device, &before), DCAXIS_OK);
        ASSERT_EQ(run(device), DCAXIS_OK);
        const auto began = clock_type::now();
        // Waits for the exact signed speed, -800 when running left, so the checks below run at
        // full speed and not on the ramp.
        do {
            ASSERT_EQ(get_status(device, &status), DCAXIS_OK);
            ASSERT_LT(clock_type::now() - began, std::chrono::seconds(10)) << "never reaches its speed";
        } while (status.status4 != sign * 800);
        EXPECT_EQ(status.status1, 1);
        EXPECT_GT(sign * (status.status3 - before.status3), 0) << "runs the right way";
        ASSERT_EQ(command_stop(device), DCAXIS_OK);
        // One status straight after the stop must already show the axis standing, although a
        // deceleration is set. The second direction therefore starts from rest.
        ASSERT_EQ(get_status(device, &status), DCAXIS_OK);
        EXPECT_EQ(status.status1, 0);
        EXPECT_EQ(status.status4, 0);
    }
}

TEST_F(motion, home_runs_back_to_position_zero) {
    // Without ramps the axis has its full speed at once, so the single status after the home
    // command can already show a negative speed.
    ASSERT_EQ(set_move_settings(device, 3000, 0, 0), DCAXIS_OK);
    ASSERT_EQ(command_movr(device, 4000), DCAXIS_OK);
    status_t status{};
    const auto began = clock_type::now();
    do {
        ASSERT_EQ(get_status(device, &status), DCAXIS_OK);
        ASSERT_LT(clock_type::now() - began, std::chrono::seconds(10));
    } while (status.status1);
    ASSERT_NE(status.status3, 0);
    ASSERT_EQ(command_home(device), DCAXIS_OK);
    ASSERT_EQ(get_status(device, &status), DCAXIS_OK);
    EXPECT_EQ(status.status1, 1);
    EXPECT_LT(status.status4, 0) << "towards zero";
    do {
        ASSERT_EQ(get_status(device, &status), DCAXIS_OK);
        // The start time is still the one taken before the first move, so both runs share the 10
        // seconds.
        ASSERT_LT(clock_type::now() - began, std::chrono::seconds(10));
    } while (status.status1);
    EXPECT_EQ(status.status3, 0);
}

}  // namespace
}  // namespace dcaxis::test
