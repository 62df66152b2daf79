// A holder that dies, wherever it dies, hands the lock on by itself: callers
// already waiting, in this program and in others, and programs started after
// the death all get through within about a second, and only a lock whose
// holder is gone is ever forced open.
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/intervals.h"
#include "tests/support/lock_holds.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

using clock = std::chrono::steady_clock;

// Far above the second the recovery takes, so that a loaded machine cannot
// make it fail; a waiter that hangs still fails it.
constexpr auto through_within = std::chrono::seconds(4);

struct death_case {
    const char* name;
    std::vector<std::string> (*arguments)(const std::string& path);
    void (*prepare)(controller_session& sim);
    const char* ready_line;
    std::size_t frames_before_kill;  // the holder is inside its call once these arrived
    bool forced;                     // its semaphore is left taken
};

void PrintTo(const death_case& c, std::ostream* out) { *out << c.name; }

const death_case death_cases[] = {
    {"inside_an_exchange", [](const std::string& path) { return std::vector<std::string>{"hold", path}; },
     [](controller_session& sim) { sim.fault("silence"); }, "opened", 1, true},
    // Reset, connect and the first section: it is in the section's 500 ms wait.
    {"inside_an_update", [](const std::string& path) { return std::vector<std::string>{"update", path}; },
     [](controller_session&) {}, "opened", 3, true},
    {"holding_the_semaphore_before_its_mark",
     [](const std::string&) { return std::vector<std::string>{"semaphore-alone"}; }, [](controller_session&) {},
     "taken", 0, true},
    {"holding_the_mark_before_the_semaphore",
     [](const std::string&) { return std::vector<std::string>{"mark-alone"}; }, [](controller_session&) {}, "taken",
     0, false},
};

class holder_death : public ::testing::TestWithParam<death_case> {};

TEST_P(holder_death, lets_every_waiter_through_within_about_a_second) {
    const death_case& c = GetParam();
    controller_session holder_sim, waiter_sim, running_sim, new_sim;
    const int32_t device = open_raw_device(waiter_sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    c.prepare(holder_sim);
    child_process holder(helper_program(), c.arguments(holder_sim.path()));
    ASSERT_EQ(holder.read_line(), c.ready_line);
    if (c.frames_before_kill > 0) holder_sim.await_frames(c.frames_before_kill);

    stderr_capture log;
    constexpr int waiters = 3;
    std::vector<int32_t> results(waiters, 99);
    std::vector<clock::time_point> finished(waiters);
    std::vector<std::thread> threads;
    for (int w = 0; w < waiters; ++w)
        threads.emplace_back([&, w] {
            results[w] = command_stop(device);
            finished[w] = clock::now();
        });
    child_process running(helper_program(), {"hammer", running_sim.path(), "2"});

    holder.kill();
    holder.wait();
    const auto death = clock::now();
    child_process started_after(helper_program(), {"hammer", new_sim.path(), "2"});

    EXPECT_EQ(started_after.read_line(), "ok 2");
    EXPECT_LT(clock::now() - death, through_within);
    EXPECT_EQ(running.read_line(), "ok 2");
    for (auto& thread : threads) thread.join();
    for (int w = 0; w < waiters; ++w) {
        EXPECT_EQ(results[w], DCAXIS_OK) << "waiter " << w;
        EXPECT_LT(finished[w] - death, through_within) << "waiter " << w;
    }
    const std::string lines = log.text() + running.error_output() + started_after.error_output();
    EXPECT_EQ(count_of(lines, "Force unlocking semaphore!"), c.forced ? 1 : 0) << lines;
    EXPECT_EQ(count_of(lines, "can't post"), 0) << lines;
    close_device(device);
}

INSTANTIATE_TEST_SUITE_P(holders, holder_death, ::testing::ValuesIn(death_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Killed at whatever point of its loop it has reached: inside an exchange,
// between its mark and its semaphore, between giving them back.
TEST(holder_death_anywhere, never_blocks_the_next_caller_nor_lets_two_overlap) {
    std::mt19937 random(20261223);
    controller_session waiter_sim;
    const int32_t device = open_raw_device(waiter_sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    stderr_capture quiet;
    std::vector<busy_interval> all;
    for (int round = 0; round < 6; ++round) {
        controller_session holder_sim;
        child_process holder(helper_program(), {"hammer", holder_sim.path(), "100000"});
        holder_sim.await_frames(1 + random() % 40);
        holder.kill();
        holder.wait();
        const auto death = clock::now();
        EXPECT_EQ(command_stop(device), DCAXIS_OK) << "round " << round;
        EXPECT_LT(clock::now() - death, through_within) << "round " << round;
        append(all, busy_intervals(holder_sim));
    }
    append(all, busy_intervals(waiter_sim));
    EXPECT_FALSE(overlapping(all));
    close_device(device);
}

}  // namespace
}  // namespace dcaxis::test
