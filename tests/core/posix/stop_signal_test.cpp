// dcaxis_stop_now from a signal handler that interrupts the very thread
// waiting on the controller, as Ctrl-C interrupts a program's main thread.
#include <pthread.h>
#include <signal.h>

#include <future>
#include <thread>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

// A handler is given only the signal's number, so the controller reaches it through this global,
// set before the handler is installed.
dcaxis_controller* signalled_controller = nullptr;
extern "C" void stop_on_signal(int) { dcaxis_stop_now(signalled_controller); }

using stop_from_a_handler = core_test;

TEST_F(stop_from_a_handler, ends_the_wait_of_the_interrupted_thread_and_sends_stop) {
    signalled_controller = controller;
    struct sigaction action{};
    action.sa_handler = stop_on_signal;
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    // With 20 s to wait, an end within 2 s can only come from the signal.
    ASSERT_EQ(dcaxis_set_timeout(controller, 20000), DCAXIS_DONE);
    sim.fault("silence");
    sim.clear();
    // Carries the reader's thread id out before its reading starts, so that the signal can be
    // aimed at it.
    std::promise<pthread_t> waiting_thread;
    std::promise<dcaxis_result> outcome;
    std::thread reader([&] {
        waiting_thread.set_value(pthread_self());
        int32_t values[9];
        outcome.set_value(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9));
    });
    const pthread_t target = waiting_thread.get_future().get();
    // Once the request has arrived, the reader is in its exchange, and the signal cuts into a call
    // under way.
    sim.await_frames(1);
    const auto start = steady::now();
    // pthread_kill picks the thread; a signal to the whole process could be handled on another
    // one.
    ASSERT_EQ(pthread_kill(target, SIGUSR1), 0);
    auto result = outcome.get_future();
    EXPECT_EQ(result.get(), DCAXIS_CANCELLED);
    EXPECT_LT(seconds_since(start), 2.0);
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    sim.await_frames(2);
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{{'g', 'e', 't', 's'}, {'s', 't', 'o', 'p'}}));
}

}  // namespace
}  // namespace dcaxis::test
