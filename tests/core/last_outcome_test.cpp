// dcaxis_last_outcome: each thread reads the outcome of its own last call on
// a controller, as it reads its own errno, whatever other threads do with
// the same controller meanwhile.
#include <future>
#include <string>
#include <thread>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

using last_outcome = core_test;

std::string came_text(const dcaxis_outcome& detail) {
    return std::string(reinterpret_cast<const char*>(detail.came), detail.came_length);
}

TEST_F(last_outcome, each_thread_reads_its_own_last_call_on_a_shared_controller) {
    // The failing call ends first and is read last, after the other thread's
    // call on the same controller has succeeded.
    std::promise<void> failed, succeeded;
    dcaxis_outcome seen_by_failing{}, seen_by_succeeding{}, seen_by_idle{};
    std::thread failing([&] {
        sim.fault("wrong-case");
        EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_WRONG_ECHO);
        failed.set_value();
        succeeded.get_future().wait();
        dcaxis_last_outcome(controller, &seen_by_failing);
    });
    failed.get_future().wait();
    std::thread succeeding([&] {
        EXPECT_EQ(dcaxis_command(controller, DCAXIS_ZERO), DCAXIS_DONE);
        dcaxis_last_outcome(controller, &seen_by_succeeding);
    });
    succeeding.join();
    succeeded.set_value();
    failing.join();
    std::thread([&] { seen_by_idle.result = dcaxis_last_outcome(controller, &seen_by_idle); }).join();

    EXPECT_EQ(seen_by_failing.result, DCAXIS_WRONG_ECHO) << "not the other thread's later success";
    EXPECT_EQ(came_text(seen_by_failing), "STOP");
    EXPECT_EQ(seen_by_succeeding.result, DCAXIS_DONE);
    EXPECT_EQ(seen_by_succeeding.came_length, 0u);
    EXPECT_EQ(seen_by_idle.result, DCAXIS_DONE) << "a thread that made no call has nothing to read";
    EXPECT_EQ(seen_by_idle.came_length, 0u);
    EXPECT_EQ(last().result, DCAXIS_DONE) << "this thread's own last call: the fixture's time-out";
}

TEST_F(last_outcome, a_thread_keeps_one_per_controller) {
    controller_session other_sim;
    dcaxis_controller* other = nullptr;
    ASSERT_EQ(dcaxis_open(other_sim.path().c_str(), 1, &other, nullptr), DCAXIS_DONE);
    sim.fault("wrong-case");
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_WRONG_ECHO);
    other_sim.fault("silence");
    ASSERT_EQ(dcaxis_set_timeout(other, short_timeout_ms), DCAXIS_DONE);
    EXPECT_EQ(dcaxis_command(other, DCAXIS_ZERO), DCAXIS_NO_REPLY);

    dcaxis_outcome detail{};
    EXPECT_EQ(dcaxis_last_outcome(controller, &detail), DCAXIS_WRONG_ECHO);
    EXPECT_EQ(came_text(detail), "STOP");
    EXPECT_EQ(dcaxis_last_outcome(other, &detail), DCAXIS_NO_REPLY);
    EXPECT_EQ(detail.expected, 4u);
    dcaxis_close(other);
}

// A controller keeps the last outcomes of the 16 threads that called it
// last: this thread's own survives the calls of 15 other threads after it,
// and is given up for the 16th.
TEST_F(last_outcome, is_kept_for_the_sixteen_threads_that_called_last) {
    constexpr int kept = 16;
    sim.fault("wrong-case");
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_WRONG_ECHO);
    const auto call_on_another_thread = [this] {
        std::thread([this] { EXPECT_EQ(dcaxis_command(controller, DCAXIS_ZERO), DCAXIS_DONE); }).join();
    };
    for (int i = 1; i < kept; ++i) call_on_another_thread();
    EXPECT_EQ(dcaxis_last_outcome(controller, nullptr), DCAXIS_WRONG_ECHO) << "one of the 16 threads called last";
    call_on_another_thread();
    dcaxis_outcome detail{};
    EXPECT_EQ(dcaxis_last_outcome(controller, &detail), DCAXIS_DONE) << "the one that called longest ago is given up";
    EXPECT_EQ(detail.came_length, 0u);
}

}  // namespace
}  // namespace dcaxis::test
