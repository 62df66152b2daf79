// The action commands: the exact bytes each sends and the results of the echo
// check, against the virtual controller over a real port.
#include <chrono>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

using command_fn = int32_t (*)(int32_t);

struct simple_case {
    const char* name;
    command_fn send;
    const char* frame;
};

// Each frame is the ASCII text of a four-letter word with no argument or checksum after it: 73 74
// 6F 70 is "stop". The word need not match the command's name: calibrate sends 63 61 6C 62,
// "calb".
const simple_case simple_commands[] = {
    {"stop", command_stop, "73 74 6F 70"},          {"zero", command_zero, "7A 65 72 6F"},
    {"home", command_home, "68 6F 6D 65"},          {"left", command_left, "6C 65 66 74"},
    {"right", command_right, "72 69 67 74"},        {"read", command_read_settings, "72 65 61 64"},
    {"save", command_save_settings, "73 61 76 65"}, {"calibrate", command_calibrate, "63 61 6C 62"},
};

// GoogleTest finds this overload by argument-dependent lookup; without it, failure messages would
// show the struct as raw bytes.
void PrintTo(const simple_case& c, std::ostream* out) { *out << c.name; }

class simple_command : public device_test, public ::testing::WithParamInterface<simple_case> {};

TEST_P(simple_command, sends_its_code_and_accepts_only_the_exact_echo) {
    const simple_case& c = GetParam();
    EXPECT_EQ(c.send(device), DCAXIS_OK);
    EXPECT_EQ(hex(sim.last_frame()), c.frame);

    sim.fault("wrong-case");
    EXPECT_EQ(c.send(device), DCAXIS_FAILED);
    sim.fault("wrong-echo");
    EXPECT_EQ(c.send(device), DCAXIS_FAILED);
    EXPECT_EQ(c.send(device), DCAXIS_OK) << "a fault lasts for one reply only";
}

INSTANTIATE_TEST_SUITE_P(all, simple_command, ::testing::ValuesIn(simple_commands),
                         [](const auto& info) { return std::string(info.param.name); });

// Both frames hold the four-letter word, the argument with its low byte first and two checksum
// bytes. 300 is 0x12C and travels as 2C 01 00 00; the same 59 74 follows it after "move" and
// "movr", so the word is not part of the checksum.
struct move_case {
    int32_t argument;
    const char* move_frame;
    const char* movr_frame;
};

void PrintTo(const move_case& c, std::ostream* out) { *out << c.argument; }

class move_frame : public device_test, public ::testing::WithParamInterface<move_case> {};

TEST_P(move_frame, carries_all_32_bits_and_the_payload_checksum) {
    const move_case& c = GetParam();
    EXPECT_EQ(command_move(device, c.argument), DCAXIS_OK);
    EXPECT_EQ(hex(sim.last_frame()), c.move_frame);
    EXPECT_EQ(command_movr(device, c.argument), DCAXIS_OK);
    EXPECT_EQ(hex(sim.last_frame()), c.movr_frame);
}

// Names come from the index because a test name may hold only letters, digits and underscores,
// which rules out "-1".
INSTANTIATE_TEST_SUITE_P(
    arguments, move_frame,
    ::testing::Values(move_case{300, "6D 6F 76 65 2C 01 00 00 59 74", "6D 6F 76 72 2C 01 00 00 59 74"},
                      move_case{-1, "6D 6F 76 65 FF FF FF FF 01 B0", "6D 6F 76 72 FF FF FF FF 01 B0"},
                      move_case{0, "6D 6F 76 65 00 00 00 00 00 24", "6D 6F 76 72 00 00 00 00 00 24"}),
    [](const auto& info) { return "argument_" + std::to_string(info.index); });

using move_reply = device_test;

TEST_F(move_reply, any_other_four_bytes_fail) {
    // These are "movr", "MOVE", four zero bytes and a "move" cut off after three bytes.
    for (const char* reply : {"6D 6F 76 72", "4D 4F 56 45", "00 00 00 00", "6D 6F 76"}) {
        sim.reply(reply);
        EXPECT_EQ(command_move(device, 1), DCAXIS_FAILED) << reply;
    }
    // No reply is set here, so success also shows that the short one before it left nothing behind
    // to spoil this exchange.
    EXPECT_EQ(command_move(device, 1), DCAXIS_OK);
}

}  // namespace
}  // namespace dcaxis::test
