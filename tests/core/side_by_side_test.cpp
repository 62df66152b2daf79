// Calls on different controllers run at the same time, in one process and in
// two, and the core neither waits for nor holds up the machine-wide lock of
// the 50 functions.
#include <future>
#include <string>

#include "tests/core/core_fixture.h"
#include "tests/support/process.h"

namespace dcaxis::test {
namespace {

constexpr uint32_t silent_wait_ms = 1500;

class two_controllers : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(dcaxis_open(sims[i].path().c_str(), 1, &controllers[i], nullptr), DCAXIS_DONE);
            ASSERT_EQ(dcaxis_set_timeout(controllers[i], silent_wait_ms), DCAXIS_DONE);
        }
    }
    void TearDown() override {
        for (dcaxis_controller* c : controllers) dcaxis_close(c);
    }

    controller_session sims[2];
    dcaxis_controller* controllers[2] = {};
};

TEST_F(two_controllers, wait_on_their_silent_replies_side_by_side_in_one_process) {
    for (controller_session& sim : sims) sim.fault("silence");
    const auto start = steady::now();
    auto waits = [this](int i) {
        return std::async(std::launch::async, [this, i] {
            int32_t values[9];
            return dcaxis_read_group(controllers[i], DCAXIS_GROUP_STATUS, values, 9);
        });
    };
    auto first = waits(0), second = waits(1);
    EXPECT_EQ(first.get(), DCAXIS_NO_REPLY);
    EXPECT_EQ(second.get(), DCAXIS_NO_REPLY);
    // One after the other would take two time-outs, 3 s.
    EXPECT_LT(seconds_since(start), 2.6);
}

TEST(core_processes, wait_on_two_silent_controllers_side_by_side) {
    controller_session sims[2];
    for (controller_session& sim : sims) sim.fault("silence");
    const auto start = steady::now();
    child_process first(core_client_program(), {sims[0].path(), std::to_string(silent_wait_ms)});
    child_process second(core_client_program(), {sims[1].path(), std::to_string(silent_wait_ms)});
    EXPECT_EQ(first.read_line(), "no reply");
    EXPECT_EQ(second.read_line(), "no reply");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_LT(seconds_since(start), 2.6);
}

TEST(core_processes, load_and_call_while_another_program_holds_the_machine_wide_lock) {
    controller_session held_controller, own_controller;
    held_controller.control("silent on");
    // A program of the 50 functions inside a 24 s exchange, holding the lock.
    child_process holder(helper_program(), {"hold", held_controller.path()});
    ASSERT_EQ(holder.read_line(), "opened");
    held_controller.await_frames(1);
    const auto start = steady::now();
    child_process core_program(core_client_program(), {own_controller.path(), "1000"});
    EXPECT_EQ(core_program.read_line(), "done");
    EXPECT_EQ(core_program.wait(), 0);
    EXPECT_LT(seconds_since(start), 2.0) << "neither the load nor the call waits for the lock";
    EXPECT_EQ(core_program.error_output(), "") << "the core writes nothing of its own";
    holder.kill();
    holder.wait();
}

}  // namespace
}  // namespace dcaxis::test
