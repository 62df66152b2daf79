// A probe that finds no controller of this make leaves the port's line
// settings as it found them: the port may carry another program's device.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dcaxis.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

struct refusal_case {
    const char* name;
    const char* control;  // what the controller is made to do
};

std::ostream& operator<<(std::ostream& out, const refusal_case& c) { return out << c.name; }

class refused_probe : public ::testing::TestWithParam<refusal_case> {};

TEST_P(refused_probe, restores_the_line_settings_it_found) {
    controller_session sim;
    sim.control(GetParam().control);
    // A view of the same tty that the library does not own: a terminal at
    // 9600 baud, 7 data bits with even parity, canonical input with echo.
    const int view = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(view, 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(view, &before), 0);
    before.c_cflag = (before.c_cflag & ~(CSIZE | CSTOPB)) | CS7 | PARENB;
    before.c_iflag |= ICRNL | IXON;
    before.c_oflag |= OPOST | ONLCR;
    before.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(::cfsetspeed(&before, B9600), 0);
    ASSERT_EQ(::tcsetattr(view, TCSANOW, &before), 0);
    ASSERT_EQ(::tcgetattr(view, &before), 0);

    EXPECT_EQ(probe_device(sim.path().c_str()), DCAXIS_DEVICE_LOST);
    EXPECT_EQ(sim.frames().size(), 1u) << "the probe did ask";

    termios after{};
    ASSERT_EQ(::tcgetattr(view, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(::cfgetospeed(&after), B9600);
    EXPECT_EQ(::cfgetispeed(&after), ::cfgetispeed(&before));
    ::close(view);
}

INSTANTIATE_TEST_SUITE_P(controllers, refused_probe,
                         ::testing::Values(refusal_case{"of_another_make", "identity ACME 01 DCAX0001"},
                                           refusal_case{"with_a_damaged_reply", "fault bad-crc"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
