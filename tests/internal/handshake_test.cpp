// The handshake on a controller that answers nothing at all, on a port opened
// with the probe's time-outs (100 ms per byte) so that each silent status read
// costs 2.4 s instead of 24 s.
#include <gtest/gtest.h>

#include "commands/internal.h"
#include "dcaxis.h"
#include "devices/connection.h"
#include "link/exchange.h"
#include "link/lock.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

const std::string gets = "67 65 74 73";  // "gets"
const std::string init = "69 6E 69 74";  // "init"

std::vector<std::string> received(controller_session& sim) {
    std::vector<std::string> out;
    for (const bytes& frame : sim.frames()) out.push_back(hex(frame));
    return out;
}

class silent_controller : public ::testing::Test {
protected:
    void SetUp() override {
        sim.state(0);
        sim.control("silent on");
        device = open_port(sim.path().c_str(), probe_timeout_ms);
        ASSERT_NE(device, DCAXIS_NO_DEVICE);
    }
    void TearDown() override { close_device(device); }

    controller_session sim;
    int32_t device = DCAXIS_NO_DEVICE;
};

TEST_F(silent_controller, init_device_sends_no_init_when_the_first_status_goes_unanswered) {
    EXPECT_EQ(init_device(device), DCAXIS_FAILED);
    EXPECT_EQ(received(sim), std::vector{gets});
}

TEST_F(silent_controller, the_handshake_alone_would_send_init) {
    {
        const lock_hold hold;
        EXPECT_EQ(init_handshake(device), DCAXIS_FAILED);
    }
    EXPECT_EQ(received(sim), (std::vector{gets, init})) << "a failed \"init\" ends the handshake";
}

}  // namespace
}  // namespace dcaxis::test
