// A terminal that is no controller: an open whose handshake fails gives it
// back with the line settings it had, as a probe does.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dcaxis_core.h"

namespace dcaxis::test {
namespace {

TEST(failed_open, gives_a_terminal_that_is_no_controller_back_as_it_was) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const char* slave_path = ptsname(master);
    ASSERT_NE(slave_path, nullptr);
    const int slave = open(slave_path, O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // A terminal as a shell leaves it: canonical input, echo, 9600 baud.
    termios settings{};
    ASSERT_EQ(tcgetattr(slave, &settings), 0);
    settings.c_lflag |= ICANON | ECHO | ISIG;
    settings.c_cflag = (settings.c_cflag & ~(CSIZE | CSTOPB)) | CS7 | PARENB;
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    dcaxis_controller* controller = nullptr;
    dcaxis_outcome detail{};
    EXPECT_NE(dcaxis_open(slave_path, 0, &controller, &detail), DCAXIS_DONE) << "nothing answers there";
    EXPECT_EQ(controller, nullptr);

    termios after{};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    close(slave);
    close(master);
}

}  // namespace
}  // namespace dcaxis::test
