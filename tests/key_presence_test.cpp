// The key write and the firmware presence query against the virtual
// controller's boot loader: the frames byte for byte, every key value, and
// each kind of presence reply.
#include "tests/support/device_fixture.h"
#include "tests/support/service_support.h"

namespace dcaxis::test {
namespace {

// Drives write_key and has_firmware against a simulated controller and compares three things: the
// returned code, the frames the controller received and the text written to stderr. Faults and
// canned replies are set on the simulator before the call under test, and stderr_capture starts
// before that call so that its lines are caught. The tables hold frames and replies as hex text,
// and the parameterised tests walk them row by row. Outputs start from 0x55, which is neither
// answer, so a write to them shows.
struct key_case {
    uint32_t key;
    const char* frame;
    const char* kept;  // as the controller reports it
};
// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const key_case& c, std::ostream* out) { *out << c.kept; }

class key_write : public device_test, public ::testing::WithParamInterface<key_case> {};

TEST_P(key_write, goes_out_least_significant_byte_first_after_a_reset) {
    const key_case& c = GetParam();
    // "none" differs from the "00000000" of a stored zero key, so the later check proves that this
    // call stored the key.
    EXPECT_EQ(sim.control("key"), "none");
    stderr_capture log;
    EXPECT_EQ(write_key(device, c.key), DCAXIS_OK);
    EXPECT_EQ(frame_texts(sim), (std::vector<std::string>{reset_frame, c.frame})) << "no connect, no disconnect";
    EXPECT_EQ(sim.control("key"), c.kept);
    EXPECT_EQ(log.text(), "");
}

// The word 55 11 is the command 0x1155, 04 00 the payload length, then comes the key: 0x12345678
// travels as 78 56 34 12. The last two bytes are the checksum. The values with the top bit set
// would expose a sign extension.
INSTANTIATE_TEST_SUITE_P(values, key_write,
                         ::testing::Values(key_case{0x12345678u, "55 11 04 00 78 56 34 12 EB F0", "12345678"},
                                           key_case{0xFFFFFFFFu, "55 11 04 00 FF FF FF FF 84 19", "FFFFFFFF"},
                                           key_case{0x80000000u, "55 11 04 00 00 00 00 80 84 2D", "80000000"},
                                           key_case{0u, "55 11 04 00 00 00 00 00 85 8D", "00000000"}));

struct key_failure_case {
    const char* name;
    const char* fault;
    // Lines as split at each newline: the closing newline leaves an empty last element, while a
    // silent call gives an empty list.
    std::vector<std::string> log;
    const char* kept;
};
void PrintTo(const key_failure_case& c, std::ostream* out) { *out << c.name; }

class key_write_failure : public device_test, public ::testing::WithParamInterface<key_failure_case> {};

// DCAXIS_BAD_DATA does not tell whether the key was stored: a refusal leaves "none", a damaged
// acknowledgement leaves the new key in place.
TEST_P(key_write_failure, is_logged_by_the_sender_alone) {
    sim.control(GetParam().fault);
    stderr_capture log;
    EXPECT_EQ(write_key(device, 1), DCAXIS_BAD_DATA);
    EXPECT_EQ(log.lines(), GetParam().log);
    EXPECT_EQ(sim.control("key"), GetParam().kept);
}

// The log prints the command in decimal, 4437 being 0x1155, but the expected and received words in
// hex.
INSTANTIATE_TEST_SUITE_P(
    replies, key_write_failure,
    ::testing::Values(
        key_failure_case{"refused", "refuse key", {"service command 4437 expected 1155:0, received 1155:6", ""}, "none"},
        // The controller took the key; only its acknowledgement was damaged on the way.
        key_failure_case{"damaged_acknowledgement", "fault-on key bad-crc",
                         {"service command 4437 crc mismatch: 4798 and 60737", ""}, "00000001"}),
    [](const auto& info) { return std::string(info.param.name); });

// Device -1 fails at the reset, so the result is DCAXIS_FAILED rather than the DCAXIS_BAD_DATA of
// a bad reply.
TEST(key_write_reset, a_reset_that_cannot_be_sent_ends_it_without_a_line) {
    stderr_capture log;
    EXPECT_EQ(write_key(-1, 1), DCAXIS_FAILED);
    EXPECT_EQ(log.text(), "");
}

using presence = device_test;

TEST_F(presence, asks_with_the_short_frame_alone_in_either_protocol) {
    uint8_t present = 0x55;
    EXPECT_EQ(has_firmware(device, &present), DCAXIS_OK);
    EXPECT_EQ(present, 0);
    sim.control("firmware-present yes");
    EXPECT_EQ(command_reset(device), DCAXIS_OK);
    sim.await_frames(2);  // the next exchange's purge would drop a reset still on its way
    EXPECT_EQ(has_firmware(device, &present), DCAXIS_OK);
    EXPECT_EQ(present, 1);
    EXPECT_EQ(sim.control("mode"), "boot-loader");
    EXPECT_EQ(frame_texts(sim), (std::vector<std::string>{presence_frame, reset_frame, presence_frame}));
}

TEST_F(presence, a_null_output_sends_nothing) {
    stderr_capture log;
    // The null check comes before the use of the device, so even an invalid handle yields
    // DCAXIS_BAD_DATA.
    EXPECT_EQ(has_firmware(DCAXIS_NO_DEVICE, nullptr), DCAXIS_BAD_DATA);
    EXPECT_EQ(has_firmware(device, nullptr), DCAXIS_BAD_DATA);
    EXPECT_EQ(log.text(), "");
    // The reset serves as a marker: a frame sent by the null calls would stand before it in the
    // list.
    EXPECT_EQ(command_reset(device), DCAXIS_OK);
    sim.await_frames(1);
    EXPECT_EQ(frame_texts(sim), std::vector<std::string>{reset_frame});
}

struct presence_case {
    const char* name;
    const char* reply;
    int32_t result;
    uint8_t present;  // 0x55: left as it was
    std::vector<std::string> log;
};
void PrintTo(const presence_case& c, std::ostream* out) { *out << c.name; }

// Bytes 3 and 4 must be 31 67, read as 0x6731; 79 79 then means yes and 6E 6E no. Only a wrong
// word is logged, with the first four bytes as one little-endian number: 12 34 56 78 prints as
// 78563412. A mixed answer or bad checksum fails silently.
const presence_case presence_cases[] = {
    {"yes_whatever_the_first_word", "AB CD 31 67 79 79 69 41", DCAXIS_OK, 1, {}},
    {"no", "00 00 31 67 6E 6E 12 B4", DCAXIS_OK, 0, {}},
    {"mixed_answer", "00 00 31 67 79 6E 1D 44", DCAXIS_BAD_DATA, 0x55, {}},
    {"damaged_crc", "00 00 31 67 79 79 5D 4B", DCAXIS_BAD_DATA, 0x55, {}},
    {"all_zero", "00 00 00 00 00 00 00 00", DCAXIS_BAD_DATA, 0x55,
     {"service command G1 expected 6731, received 0:0", ""}},
    {"other_word", "12 34 56 78 79 79 C1 4E", DCAXIS_BAD_DATA, 0x55,
     {"service command G1 expected 6731, received 78563412:7979", ""}},
};

class presence_reply : public device_test, public ::testing::WithParamInterface<presence_case> {};

TEST_P(presence_reply, is_read_as) {
    const presence_case& c = GetParam();
    sim.reply(c.reply);
    uint8_t present = 0x55;
    stderr_capture log;
    EXPECT_EQ(has_firmware(device, &present), c.result);
    EXPECT_EQ(present, c.present);
    EXPECT_EQ(log.lines(), c.log);
}

INSTANTIATE_TEST_SUITE_P(replies, presence_reply, ::testing::ValuesIn(presence_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(presence, a_lost_device_leaves_the_output_alone) {
    if (running_under_wine()) GTEST_SKIP() << "wine reports a vanished pty as a silent line";
    sim.control("fault-on presence hang-up");
    uint8_t present = 0x55;
    stderr_capture log;
    // A vanished port has its own result, distinct from the DCAXIS_BAD_DATA of a reply that
    // arrived but was wrong.
    EXPECT_EQ(has_firmware(device, &present), DCAXIS_DEVICE_LOST);
    EXPECT_EQ(present, 0x55);
    EXPECT_EQ(log.text(), "read from port failed, read 8 bytes, reason: Input/output error\n");
}

}  // namespace
}  // namespace dcaxis::test
