// dcaxis_last_outcome: each thread reads the outcome of its own last call on
// a controller, as it reads its own errno, whatever other threads do with
// the same controller meanwhile.
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// A thread keeps the outcomes of the 16 controllers it called last: the
// first of 17 keeps its own while 15 others are called after it, and gives
// it up for the 16th.
TEST(last_outcome_kept, for_the_sixteen_controllers_called_last) {
    constexpr int kept = 16;
    std::vector<std::unique_ptr<controller_session>> sims;
    std::vector<dcaxis_controller*> controllers;
    for (int i = 0; i <= kept; ++i) {
        sims.push_back(std::make_unique<controller_session>());
        dcaxis_controller* opened = nullptr;
        ASSERT_EQ(dcaxis_open(sims.back()->path().c_str(), 1, &opened, nullptr), DCAXIS_DONE) << i;
        controllers.push_back(opened);
    }
    sims[0]->fault("wrong-case");
    EXPECT_EQ(dcaxis_command(controllers[0], DCAXIS_STOP), DCAXIS_WRONG_ECHO);
    for (int i = 1; i < kept; ++i) EXPECT_EQ(dcaxis_command(controllers[i], DCAXIS_ZERO), DCAXIS_DONE) << i;
    EXPECT_EQ(dcaxis_last_outcome(controllers[0], nullptr), DCAXIS_WRONG_ECHO) << "one of the 16 called last";
    EXPECT_EQ(dcaxis_command(controllers[kept], DCAXIS_ZERO), DCAXIS_DONE);
    dcaxis_outcome detail{};
    EXPECT_EQ(dcaxis_last_outcome(controllers[0], &detail), DCAXIS_DONE) << "the one called longest ago is given up";
    EXPECT_EQ(detail.came_length, 0u);
    for (dcaxis_controller* controller : controllers) dcaxis_close(controller);
}

}  // namespace
}  // namespace dcaxis::test
