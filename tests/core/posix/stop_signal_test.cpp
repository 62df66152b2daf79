// dcaxis_stop_now from a signal handler that interrupts the very thread
// waiting on the controller, as Ctrl-C interrupts a program's main thread.
#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include <future>
#include <thread>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

// A handler is passed only the signal number, so the controller reaches it through this global,
// which each test sets before it installs the handler.
dcaxis_controller* signalled_controller = nullptr;
extern "C" void stop_on_signal(int) { dcaxis_stop_now(signalled_controller); }

using stop_from_a_handler = core_test;

TEST_F(stop_from_a_handler, ends_the_wait_of_the_interrupted_thread_and_sends_stop) {
    signalled_controller = controller;
    // Zeroed flags leave out SA_RESTART, so the system does not quietly resume a restartable call
    // that the signal breaks into.
    struct sigaction action{};
    action.sa_handler = stop_on_signal;
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    ASSERT_EQ(dcaxis_set_timeout(controller, 20000), DCAXIS_DONE);
    sim.fault("silence");
    sim.clear();
    std::promise<pthread_t> waiting_thread;
    std::promise<dcaxis_result> outcome;
    std::thread reader([&] {
        // pthread_kill needs the id of the thread that waits, so the reader hands over its own
        // before it blocks.
        waiting_thread.set_value(pthread_self());
        int32_t values[9];
        outcome.set_value(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9));
    });
    const pthread_t target = waiting_thread.get_future().get();
    // The request has arrived, so the reader is already inside its call when the signal comes.
    sim.await_frames(1);
    const auto start = steady::now();
    ASSERT_EQ(pthread_kill(target, SIGUSR1), 0);
    auto result = outcome.get_future();
    EXPECT_EQ(result.get(), DCAXIS_CANCELLED);
    // Far below the 20 s time-out, so a wait that merely ran out cannot pass.
    EXPECT_LT(seconds_since(start), 2.0);
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    sim.await_frames(2);
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{{'g', 'e', 't', 's'}, {'s', 't', 'o', 'p'}}));
}

// With nothing in flight the handler writes the stop itself, and gives the
// interrupted code errno as it was, also when the port refuses the write.
struct idle_case {
    const char* name;
    bool hung_up;
};

class stop_from_an_idle_handler : public core_test, public ::testing::WithParamInterface<idle_case> {};

TEST_P(stop_from_an_idle_handler, writes_the_stop_and_keeps_errno) {
    signalled_controller = controller;
    struct sigaction action{};
    action.sa_handler = stop_on_signal;
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    sim.clear();
    if (GetParam().hung_up) sim.control("hangup");
    // A marker set just before the signal: if the handler let an error of its own through, EDOM
    // would be overwritten.
    errno = EDOM;
    // raise returns only after the handler has run on this thread.
    ASSERT_EQ(raise(SIGUSR1), 0);
    // Copied before sigaction and the checks, which may change errno themselves.
    const int after = errno;
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(after, EDOM);
    int32_t values[9];
    // No frame can arrive over a line that has hung up, so the next call's result is checked
    // instead.
    if (GetParam().hung_up) {
        EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9), DCAXIS_LOST);
        return;
    }
    sim.await_frames(1);
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{{'s', 't', 'o', 'p'}}));
    EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9), DCAXIS_DONE)
        << "the stop's echo is taken off the line first";
}

const idle_case idle_cases[] = {{"on_a_working_port", false}, {"on_a_port_that_has_hung_up", true}};
INSTANTIATE_TEST_SUITE_P(ports, stop_from_an_idle_handler, ::testing::ValuesIn(idle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
