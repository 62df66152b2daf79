// A virtual controller and a port opened to it for work (multiplier 1000).
#pragma once

#include <gtest/gtest.h>

#include "dcaxis.h"
#include "tests/support/session.h"
#include "tests/support/stderr_capture.h"

namespace dcaxis::test {

class device_test : public ::testing::Test {
protected:
    void SetUp() override {
        device = open_raw_device(sim.path().c_str());
        ASSERT_NE(device, DCAXIS_NO_DEVICE) << "cannot open " << sim.path();
    }
    void TearDown() override {
        if (device != DCAXIS_NO_DEVICE) close_device(device);
    }

    controller_session sim;
    int32_t device = DCAXIS_NO_DEVICE;
};

}  // namespace dcaxis::test
