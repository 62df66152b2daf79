// A cut on a line at the controller's own pace: the reply that was cut into
// still arrives after the call has ended, and must never be taken for the
// reply of a later call. The controller answers each request a while after
// it (its turn-around), so every cut here lands before the reply has begun
// and all of it is still to come.
#include <pthread.h>
#include <signal.h>

#include <future>

#include "sim/virtual_controller.h"
#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

constexpr auto turnaround = std::chrono::milliseconds(300);
constexpr int reads_after = 5;
// Generous, so that a busy machine never makes a reading miss it: what is
// tested is which reply a call takes, not how soon it comes.
constexpr uint32_t timeout_ms = 10000;

enum class cut_kind { stop_now, interrupt, stop_from_a_handler };

struct cut_case {
    const char* name;
    cut_kind kind;
};

dcaxis_controller* signalled_controller = nullptr;
extern "C" void stop_on_paced_signal(int) { dcaxis_stop_now(signalled_controller); }

class paced_cut : public ::testing::TestWithParam<cut_case> {
protected:
    void SetUp() override {
        dcaxis_outcome detail{};
        ASSERT_EQ(dcaxis_open(line.path().c_str(), 1, &controller, &detail), DCAXIS_DONE) << detail.system_text;
        ASSERT_EQ(dcaxis_set_timeout(controller, timeout_ms), DCAXIS_DONE);
    }
    void TearDown() override { dcaxis_close(controller); }

    // The frames the controller has had, by code.
    std::vector<std::string> codes() {
        std::vector<std::string> seen;
        for (const auto& request : line.engine().frames()) seen.emplace_back(request.begin(), request.begin() + 4);
        return seen;
    }

    void await_frames(std::size_t count) {
        const auto until = steady::now() + std::chrono::seconds(20);
        while (line.engine().frames().size() < count && steady::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(line.engine().frames().size(), count);
    }

    sim::virtual_controller line{sim::controller_options{true, turnaround}};
    dcaxis_controller* controller = nullptr;
};

TEST_P(paced_cut, leaves_no_late_reply_for_the_calls_after_it) {
    const cut_kind kind = GetParam().kind;
    struct sigaction previous{};
    if (kind == cut_kind::stop_from_a_handler) {
        signalled_controller = controller;
        struct sigaction action{};
        action.sa_handler = stop_on_paced_signal;
        ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    }
    line.engine().clear_frames();
    std::promise<pthread_t> reader_thread;
    auto reading = std::async(std::launch::async, [&] {
        reader_thread.set_value(pthread_self());
        int32_t values[21];
        return dcaxis_read_group(controller, DCAXIS_GROUP_PID, values, 21);
    });
    const pthread_t reader = reader_thread.get_future().get();
    await_frames(1);  // the request is in; its reply comes a turn-around later
    switch (kind) {
    case cut_kind::stop_now: dcaxis_stop_now(controller); break;
    case cut_kind::interrupt: dcaxis_interrupt(controller); break;
    case cut_kind::stop_from_a_handler: ASSERT_EQ(pthread_kill(reader, SIGUSR1), 0); break;
    }
    EXPECT_EQ(reading.get(), DCAXIS_CANCELLED);
    if (kind == cut_kind::stop_from_a_handler) sigaction(SIGUSR1, &previous, nullptr);

    int32_t status[9];
    for (int i = 0; i < reads_after; ++i) {
        ASSERT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, status, 9), DCAXIS_DONE)
            << "read " << i << " after the cut: " << dcaxis_result_text(dcaxis_last_outcome(controller, nullptr));
    }
    std::vector<std::string> expected{"gpid"};
    if (kind != cut_kind::interrupt) expected.push_back("stop");
    expected.insert(expected.end(), reads_after, "gets");
    EXPECT_EQ(codes(), expected);
}

// A stop sent while nothing is in flight, its echo left on its way, and
// calls right after it.
TEST(paced_stop, with_no_call_in_flight_leaves_its_echo_to_no_call) {
    sim::virtual_controller line{sim::controller_options{true, turnaround}};
    dcaxis_controller* controller = nullptr;
    ASSERT_EQ(dcaxis_open(line.path().c_str(), 1, &controller, nullptr), DCAXIS_DONE);
    ASSERT_EQ(dcaxis_set_timeout(controller, timeout_ms), DCAXIS_DONE);
    line.engine().clear_frames();
    int32_t status[9];
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i) {
        dcaxis_stop_now(controller);
        EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, status, 9), DCAXIS_DONE) << i;
        expected.insert(expected.end(), {"stop", "gets"});
    }
    dcaxis_close(controller);
    std::vector<std::string> seen;
    for (const auto& request : line.engine().frames()) seen.emplace_back(request.begin(), request.begin() + 4);
    EXPECT_EQ(seen, expected) << "each stop reached the controller before the reading after it";
}

const cut_case cuts[] = {
    {"stop_now", cut_kind::stop_now},
    {"interrupt", cut_kind::interrupt},
    {"stop_from_a_signal_handler", cut_kind::stop_from_a_handler},
};
INSTANTIATE_TEST_SUITE_P(cuts, paced_cut, ::testing::ValuesIn(cuts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
