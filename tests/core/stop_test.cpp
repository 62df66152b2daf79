// dcaxis_stop_now and dcaxis_interrupt: a wait on a silent controller ends at
// once, and "stop" is the next frame the controller receives.
#include <future>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

constexpr uint32_t long_timeout_ms = 20000;
const bytes stop_frame = {'s', 't', 'o', 'p'};
const bytes status_frame = {'g', 'e', 't', 's'};

class stop_cuts_in : public core_test {
protected:
    // A status reading that waits on a silent controller, on a thread of its
    // own, once its request has reached the controller. That thread's last
    // outcome as it ends goes to reader_outcome.
    std::future<dcaxis_result> waiting_status() {
        EXPECT_EQ(dcaxis_set_timeout(controller, long_timeout_ms), DCAXIS_DONE);
        sim.fault("silence");
        sim.clear();
        auto reading = std::async(std::launch::async, [this] {
            int32_t values[9];
            const dcaxis_result result = dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9);
            dcaxis_last_outcome(controller, &reader_outcome);
            return result;
        });
        sim.await_frames(1);
        return reading;
    }

    dcaxis_outcome reader_outcome{};
};

TEST_F(stop_cuts_in, a_status_wait_ends_cancelled_and_stop_is_the_next_frame) {
    auto reading = waiting_status();
    const auto start = steady::now();
    dcaxis_stop_now(controller);
    EXPECT_EQ(reading.get(), DCAXIS_CANCELLED);
    EXPECT_LT(seconds_since(start), 2.0) << "cut short, not the 20 s time-out";
    sim.await_frames(2);
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{status_frame, stop_frame}));
    EXPECT_EQ(reader_outcome.result, DCAXIS_CANCELLED);
}

// The call that was cut returns once its thread has sent the stop and had
// its answer: a program may end right after it, and no late echo of the stop
// is left on the line for the next call to take for its own reply.
TEST_F(stop_cuts_in, the_cut_call_returns_after_the_stop_is_answered) {
    auto reading = waiting_status();
    dcaxis_stop_now(controller);
    EXPECT_EQ(reading.get(), DCAXIS_CANCELLED);
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{status_frame, stop_frame})) << "no wait: the stop is there already";
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_ZERO), DCAXIS_DONE) << "the stop's echo was taken by the stop";
}

TEST_F(stop_cuts_in, an_unanswered_stop_holds_the_cut_call_for_one_time_out) {
    constexpr uint32_t timeout_ms = 2000;
    ASSERT_EQ(dcaxis_set_timeout(controller, timeout_ms), DCAXIS_DONE);
    sim.fault("silence");  // the status reading's reply
    sim.fault("silence");  // and the stop's
    sim.clear();
    auto reading = std::async(std::launch::async, [this] {
        int32_t values[9];
        return dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9);
    });
    sim.await_frames(1);
    const auto start = steady::now();
    dcaxis_stop_now(controller);
    EXPECT_EQ(reading.get(), DCAXIS_CANCELLED) << "the outcome of the call that was cut, not of the stop";
    const double held = seconds_since(start);
    EXPECT_GT(held, timeout_ms / 1000.0 - 0.2) << "it waited for the stop's answer";
    EXPECT_LT(held, 2 * timeout_ms / 1000.0) << "one exchange, not the reading's wait and the stop's";
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{status_frame, stop_frame}));
}

TEST_F(stop_cuts_in, the_stop_goes_ahead_of_a_call_that_waits_for_the_controller) {
    auto reading = waiting_status();
    auto moving = std::async(std::launch::async, [this] { return dcaxis_move(controller, 500); });
    dcaxis_stop_now(controller);
    EXPECT_EQ(reading.get(), DCAXIS_CANCELLED);
    EXPECT_EQ(moving.get(), DCAXIS_DONE);
    const std::vector<bytes> frames = sim.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], status_frame);
    EXPECT_EQ(frames[1], stop_frame);
    ASSERT_EQ(frames[2].size(), 10u);
    EXPECT_EQ(bytes(frames[2].begin(), frames[2].begin() + 4), (bytes{'m', 'o', 'v', 'e'})) << "the move comes last";
}

// With no call in flight the stop is written at once and its echo is left
// for the next call, which takes it off the line before its own request.
TEST_F(stop_cuts_in, with_no_call_in_flight_it_sends_the_stop_itself) {
    sim.clear();
    dcaxis_stop_now(controller);
    sim.await_frames(1);
    EXPECT_EQ(sim.frames(), std::vector<bytes>{stop_frame});
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_ZERO), DCAXIS_DONE) << "the stop's echo taken for the zero's";
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{stop_frame, {'z', 'e', 'r', 'o'}}));
}

// The interrupt is spent with the call it ended, and the reply it cut into,
// which the controller still sends, is not taken for the next call's.
TEST_F(stop_cuts_in, an_interrupt_ends_the_wait_and_sends_nothing) {
    EXPECT_EQ(dcaxis_set_timeout(controller, long_timeout_ms), DCAXIS_DONE);
    sim.fault("split 12 1500");  // 12 bytes of the status, then a pause before the rest
    sim.clear();
    auto reading = std::async(std::launch::async, [this] {
        int32_t values[9];
        return dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9);
    });
    sim.await_frames(1);
    dcaxis_interrupt(controller);
    EXPECT_EQ(reading.get(), DCAXIS_CANCELLED);
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_ZERO), DCAXIS_DONE);
    EXPECT_EQ(sim.frames(), (std::vector<bytes>{status_frame, {'z', 'e', 'r', 'o'}}));
}

TEST_F(stop_cuts_in, the_handshakes_pauses_end_too) {
    EXPECT_EQ(dcaxis_set_timeout(controller, long_timeout_ms), DCAXIS_DONE);
    sim.state(0);
    sim.control("inits 0");  // never ready: the handshake would poll for seconds
    auto handshake = std::async(std::launch::async, [this] { return dcaxis_init(controller); });
    sim.await_frames(2);  // "gets", "init": the pause after it has begun
    const auto start = steady::now();
    dcaxis_interrupt(controller);
    EXPECT_EQ(handshake.get(), DCAXIS_CANCELLED);
    EXPECT_LT(seconds_since(start), 1.0) << "not the handshake's 5 s of pauses";
}


}  // namespace
}  // namespace dcaxis::test
