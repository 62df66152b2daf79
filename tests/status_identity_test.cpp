// The device information texts, the status replies of another command, and
// the controller's own status and telemetry while the axis moves.
#include <cstring>
#include <string>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

// Each buffer is larger than the library's output, so a byte written past the
// terminator shows up as a changed filler.
struct information_buffers {
    // The texts take 4, 2 and 8 characters plus a zero each, so 5 of 8, 3 of 6 and 9 of 12 bytes
    // are written and three filler bytes stay behind in each buffer.
    char manufacturer[8];
    char short_text[6];
    char long_text[12];
    information_buffers() {
        std::memset(manufacturer, '#', sizeof manufacturer);
        std::memset(short_text, '#', sizeof short_text);
        std::memset(long_text, '#', sizeof long_text);
    }
    bool operator==(const information_buffers& other) const {
        // Comparing raw memory is sound because the struct holds only char arrays and so has no
        // padding. A freshly built object equals one that was never written to.
        return std::memcmp(this, &other, sizeof *this) == 0;
    }
    int32_t read(int32_t device) { return get_device_information(device, manufacturer, short_text, long_text); }
};

// The explicit count keeps zeros and the filler after them, where a C string comparison would stop
// at the first zero.
std::string bytes_of(const char* buffer, std::size_t count) { return std::string(buffer, count); }

using device_information = device_test;

TEST_F(device_information, each_text_gets_its_characters_and_one_zero) {
    // The 14 payload bytes are cut by position as 4 + 2 + 8, with no separators between the texts.
    sim.payload("geti", "51 4F 56 52 41 42 43 44 45 46 47 48 49 4A");  // QOVR AB CDEFGHIJ
    information_buffers out;
    ASSERT_EQ(out.read(device), DCAXIS_OK);
    EXPECT_EQ(bytes_of(out.manufacturer, 8), std::string("QOVR\0###", 8));
    EXPECT_EQ(bytes_of(out.short_text, 6), std::string("AB\0###", 6));
    EXPECT_EQ(bytes_of(out.long_text, 12), std::string("CDEFGHIJ\0###", 12));
    // The request is the four ASCII letters "geti" and nothing more.
    EXPECT_EQ(hex(sim.last_frame()), "67 65 74 69");
}

TEST_F(device_information, zero_characters_are_copied_as_they_are) {
    // The short text is 00 00 and the long one starts at 41, so its second character is a zero
    // with six letters still to come. A copy that stopped at a zero would lose them.
    sim.payload("geti", "51 4F 56 52 00 00 41 00 43 44 45 46 47 48");
    information_buffers out;
    ASSERT_EQ(out.read(device), DCAXIS_OK);
    EXPECT_STREQ(out.short_text, "");
    // Two zeros from the payload, then the terminator, then untouched filler.
    EXPECT_EQ(bytes_of(out.short_text, 4), std::string("\0\0\0#", 4));
    EXPECT_EQ(bytes_of(out.long_text, 10), std::string("A\0CDEFGH\0#", 10));
}

// The texts are copied out before the checksum verdict, so filled buffers do not prove a good
// reading; callers must look at the result.
TEST_F(device_information, a_bad_checksum_leaves_the_texts_written) {
    sim.fault("bad-crc");
    information_buffers out;
    EXPECT_EQ(out.read(device), DCAXIS_BAD_DATA);
    EXPECT_STREQ(out.manufacturer, "QOVR");
    EXPECT_EQ(out.short_text[2], '\0');
    EXPECT_EQ(out.long_text[8], '\0');
}

// The checksum is right here, so only the echo can cause the refusal. Unlike a bad checksum, it
// gives DCAXIS_FAILED and stops the call before anything is copied.
TEST_F(device_information, another_commands_echo_leaves_the_buffers_untouched) {
    // 14 zero bytes with their right CRC, then the echo "gets".
    sim.reply("00 00 00 00 00 00 00 00 00 00 00 00 00 00 AB 01 67 65 74 73");
    information_buffers out;
    EXPECT_EQ(out.read(device), DCAXIS_FAILED);
    EXPECT_TRUE(out == information_buffers());
}

TEST_F(device_information, a_null_buffer_sends_nothing) {
    information_buffers out;
    EXPECT_EQ(get_device_information(device, nullptr, out.short_text, out.long_text), DCAXIS_BAD_DATA);
    EXPECT_EQ(get_device_information(device, out.manufacturer, nullptr, out.long_text), DCAXIS_BAD_DATA);
    EXPECT_EQ(get_device_information(device, out.manufacturer, out.short_text, nullptr), DCAXIS_BAD_DATA);
    EXPECT_TRUE(out == information_buffers());
    // A good reading follows the three refused calls, so there is a frame to find: exactly one in
    // the list shows that the earlier calls sent none.
    ASSERT_EQ(out.read(device), DCAXIS_OK);
    const auto frames = sim.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), "67 65 74 69");
}

using status = device_test;

TEST_F(status, another_commands_echo_with_a_right_checksum_leaves_the_record) {
    // 18 zero bytes with their right CRC, then the echo "geti".
    sim.reply("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 71 E4 67 65 74 69");
    status_t record;
    // The reply's data is all zeros, so a filler other than zero makes any write to the record
    // visible.
    std::memset(&record, 0x77, sizeof record);
    const status_t before = record;
    EXPECT_EQ(get_status(device, &record), DCAXIS_FAILED);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
}

TEST_F(status, reserved_is_cleared_on_every_reading) {
    status_t record;
    record.reserved = 12345;
    ASSERT_EQ(get_status(device, &record), DCAXIS_OK);
    EXPECT_EQ(record.reserved, 0);
    record.reserved = 12345;
    // Even a reading that fails its checksum clears the field, whereas a wrong echo leaves the
    // whole record as it was.
    sim.fault("bad-crc");
    EXPECT_EQ(get_status(device, &record), DCAXIS_BAD_DATA);
    EXPECT_EQ(record.reserved, 0);
}

// The virtual controller's own values: a move shows in the status and in the
// telemetry, and a stop ends it. Positions are compared in order only.
TEST_F(status, the_controller_reports_a_move_while_it_runs) {
    status_t idle{};
    ASSERT_EQ(get_status(device, &idle), DCAXIS_OK);
    EXPECT_EQ(idle.status1, 0) << "not moving";
    EXPECT_EQ(idle.status4, 0) << "no speed";

    // Far enough away that the axis is still under way at every reading before the stop; the
    // strict comparison with the target below depends on it.
    constexpr int32_t far_target = 100000000;
    ASSERT_EQ(command_move(device, far_target), DCAXIS_OK);
    status_t first{}, second{};
    ASSERT_EQ(get_status(device, &first), DCAXIS_OK);
    ASSERT_EQ(get_status(device, &second), DCAXIS_OK);
    EXPECT_EQ(second.status1, 1) << "moving";
    EXPECT_GT(second.status4, 0) << "towards the target";
    // Two readings may come so close together that the position has not changed yet, so equality
    // is allowed.
    EXPECT_LE(first.status3, second.status3);
    EXPECT_LT(second.status3, far_target);
    EXPECT_GT(second.status6, idle.status6) << "a moving motor draws more current";

    chart_data_t chart{};
    ASSERT_EQ(get_chart_data(device, &chart), DCAXIS_OK);
    // The chart is read after the status, so this equality also needs the speed to hold steady
    // between the two requests. The analog reading below relies on the same.
    EXPECT_EQ(chart.value2, second.status4) << "the chart's speed is the status's";
    analog_data_t analog{};
    ASSERT_EQ(get_analog_data(device, &analog), DCAXIS_OK);
    EXPECT_EQ(analog.value11, second.status4);

    ASSERT_EQ(command_stop(device), DCAXIS_OK);
    // Two readings are needed: the first shows that the motion flag has dropped, the second that
    // the position no longer changes.
    status_t stopped{}, later{};
    ASSERT_EQ(get_status(device, &stopped), DCAXIS_OK);
    ASSERT_EQ(get_status(device, &later), DCAXIS_OK);
    EXPECT_EQ(stopped.status1, 0);
    EXPECT_EQ(stopped.status3, later.status3) << "a stopped axis stays put";
}

}  // namespace
}  // namespace dcaxis::test
