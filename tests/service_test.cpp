// The boot loader's service protocol: the reset frame, and every way the
// six-byte acknowledgement of a service frame can be wrong, shown on the
// connect frame that a firmware update sends first.
#include <chrono>

#include "tests/support/device_fixture.h"
#include "tests/support/service_support.h"

namespace dcaxis::test {
namespace {

using service_reset = device_test;

// The mode is read before and after, so the final "boot-loader" can only come from the reset
// itself.
TEST_F(service_reset, sends_the_short_frame_and_reads_nothing) {
    EXPECT_EQ(sim.control("mode"), "firmware");
    stderr_capture log;
    // The reset is never answered: a read of even one byte would wait out its
    // one-second time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command_reset(device), DCAXIS_OK);
    // The limit sits just under the one-second read time-out: a single wait for a reply would
    // already take 1000 ms and fail the 900 ms check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // command_reset returns without hearing from the controller, so the frame may still be on its
    // way; the list is compared only after one frame has arrived.
    sim.await_frames(1);
    EXPECT_EQ(frame_texts(sim), std::vector<std::string>{reset_frame});
    EXPECT_EQ(sim.control("mode"), "boot-loader");
    EXPECT_EQ(log.text(), "");
}

TEST_F(service_reset, a_failed_exchange_is_reported_without_a_line_of_its_own) {
    stderr_capture log;
    EXPECT_EQ(command_reset(-1), DCAXIS_FAILED);
    EXPECT_EQ(log.text(), "");
}

// One way to spoil the reply to the connect frame, with the result and the exact stderr lines the
// update must then give. An empty string in the log stands for an empty line.
struct acknowledgement_case {
    const char* name;
    const char* fault;  // control line aimed at the connect frame's reply
    int32_t result;
    std::vector<std::string> log;
};
void PrintTo(const acknowledgement_case& c, std::ostream* out) { *out << c.name; }

// A reply is three little-endian words: command, status, CRC. Bytes 34 12 make 0x1234, which the
// log prints as 4660 and again as 1234 in hexadecimal. The right CRC is 4526, or 0x11AE, sent as
// AE 11; the damaged one, 61009, is 0xEE51, every bit inverted. The first case carries a wrong CRC
// too, yet only its status is reported, which pins the order of the checks.
const acknowledgement_case acknowledgements[] = {
    {"status_word_set_is_refused_before_the_crc_is_looked_at", "fault-on connect reply 34 12 01 00 00 00",
     DCAXIS_BAD_DATA, {"service command 4660 expected 1234:0, received 1234:1", "", "updater: can't connect"}},
    {"refused_by_the_boot_loader", "refuse connect", DCAXIS_BAD_DATA,
     {"service command 4660 expected 1234:0, received 1234:6", "", "updater: can't connect"}},
    {"wrong_echo", "fault-on connect wrong-echo", DCAXIS_BAD_DATA,
     {"service command 4660 expected 1234:0, received 1235:0", "", "updater: can't connect"}},
    {"zero_crc", "fault-on connect reply 34 12 00 00 00 00", DCAXIS_BAD_DATA,
     {"service command 4660 crc mismatch: 0 and 4526", "", "updater: can't connect"}},
    {"damaged_crc", "fault-on connect bad-crc", DCAXIS_BAD_DATA,
     {"service command 4660 crc mismatch: 61009 and 4526", "", "updater: can't connect"}},
    // Nothing arrives: the cleared reply reads as the words 0:0.
    {"silent_controller", "fault-on connect silence", DCAXIS_BAD_DATA,
     {"service command 4660 expected 1234:0, received 0:0", "", "updater: can't connect"}},
    {"device_lost", "fault-on connect hang-up", DCAXIS_DEVICE_LOST,
     {"read from port failed, read 6 bytes, reason: Input/output error", "updater: can't connect"}},
};

class connect_acknowledgement : public device_test, public ::testing::WithParamInterface<acknowledgement_case> {};

TEST_P(connect_acknowledgement, anything_but_the_frame_itself_stops_the_update_before_the_image) {
    const acknowledgement_case& c = GetParam();
    if (c.result == DCAXIS_DEVICE_LOST && running_under_wine())
        GTEST_SKIP() << "wine reports a vanished pty as a silent line";
    // The fault must be set before the update starts. It is aimed at the connect frame, so the
    // reset ahead of it goes through unharmed.
    sim.control(c.fault);
    stderr_capture log;
    // The image is nothing but its end mark, so no data frames could follow even a good connect.
    EXPECT_EQ(update_firmware(device, "q\n"), c.result);
    EXPECT_EQ(log.lines(), c.log);
    if (c.result != DCAXIS_DEVICE_LOST)
        EXPECT_EQ(frame_texts(sim), (std::vector<std::string>{reset_frame, connect_frame})) << "no disconnect";
}

// GoogleTest builds test names from these strings, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(faults, connect_acknowledgement, ::testing::ValuesIn(acknowledgements),
                         [](const auto& info) { return std::string(info.param.name); });

using connect_frame_reply = device_test;

TEST_F(connect_frame_reply, the_right_reply_is_the_frame_itself) {
    // The same reply as the zero_crc case except for its last two bytes, AE 11, so the CRC alone
    // turns refusal into success.
    sim.control("fault-on connect reply 34 12 00 00 AE 11");
    stderr_capture log;
    EXPECT_EQ(update_firmware(device, "q\n"), DCAXIS_OK);
    EXPECT_EQ(frame_texts(sim), (std::vector<std::string>{reset_frame, connect_frame, disconnect_frame}));
    EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace dcaxis::test
