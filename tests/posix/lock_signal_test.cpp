// A signal handler that calls the library. Inside a call of the same thread
// the lock is this thread's own, and waiting for it would wait for ever: the
// handler's call is refused at once, with -1 and without a line, and the
// interrupted call goes on. Outside any call the handler's call simply runs.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

std::atomic<int32_t> handler_device{DCAXIS_NO_DEVICE};
std::atomic<int32_t> handler_result{99};

void on_signal(int) { handler_result = command_stop(handler_device); }

struct signal_case {
    const char* name;
    bool inside_a_call;
    int32_t handler_result;
    std::vector<std::string> frames;
};

void PrintTo(const signal_case& c, std::ostream* out) { *out << c.name; }

const signal_case signal_cases[] = {
    {"inside_a_call_is_refused_at_once", true, DCAXIS_FAILED, {"67 65 74 73"}},
    {"outside_any_call_runs", false, DCAXIS_OK, {"73 74 6F 70"}},
};

class signal_handler_call : public device_test, public ::testing::WithParamInterface<signal_case> {
protected:
    void SetUp() override {
        device_test::SetUp();
        struct sigaction action{};
        action.sa_handler = on_signal;
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous_), 0);
        handler_device = device;
        handler_result = 99;
    }
    void TearDown() override {
        ::sigaction(SIGUSR1, &previous_, nullptr);
        device_test::TearDown();
    }
    struct sigaction previous_{};
};

TEST_P(signal_handler_call, is_handled_so) {
    const signal_case& c = GetParam();
    stderr_capture log;
    if (c.inside_a_call) {
        sim.fault("split 12 400");  // the status reply in two halves 400 ms apart
        const pthread_t main_thread = ::pthread_self();
        std::thread interrupter([&] {
            sim.await_frames(1);
            ::pthread_kill(main_thread, SIGUSR1);
        });
        status_t status{};
        EXPECT_EQ(get_status(device, &status), DCAXIS_OK) << "the interrupted call goes on";
        interrupter.join();
    } else {
        ::raise(SIGUSR1);
    }
    EXPECT_EQ(handler_result.load(), c.handler_result);
    std::vector<std::string> frames;
    for (const auto& frame : sim.frames()) frames.push_back(hex(frame));
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(handlers, signal_handler_call, ::testing::ValuesIn(signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
