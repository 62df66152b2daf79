// A virtual controller and a core controller object opened to it, with a
// short time-out so that a silent controller costs a fraction of a second.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dcaxis_core.h"
#include "tests/support/session.h"

namespace dcaxis::test {

using steady = std::chrono::steady_clock;

inline double seconds_since(steady::time_point start) {
    return std::chrono::duration<double>(steady::now() - start).count();
}

class core_test : public ::testing::Test {
protected:
    static constexpr uint32_t short_timeout_ms = 300;

    void SetUp() override {
        dcaxis_outcome detail{};
        ASSERT_EQ(dcaxis_open(sim.path().c_str(), 1, &controller, &detail), DCAXIS_DONE)
            << "cannot open " << sim.path() << ": " << detail.system_text;
        ASSERT_EQ(dcaxis_set_timeout(controller, short_timeout_ms), DCAXIS_DONE);
    }
    void TearDown() override { dcaxis_close(controller); }

    dcaxis_outcome last() const {
        dcaxis_outcome detail{};
        dcaxis_last_outcome(controller, &detail);
        return detail;
    }

    controller_session sim;
    dcaxis_controller* controller = nullptr;
};

}  // namespace dcaxis::test

namespace dcaxis::test {

// The program of the core alone (tests/core/core_client.c), beside the tests.
std::string core_client_program();

}  // namespace dcaxis::test
