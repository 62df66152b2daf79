// The settings groups, identity numbers, status and telemetry through the
// generic get and set: exact request bytes, widening and truncation both ways,
// and what each outcome leaves in the caller's outputs.
#include <climits>
#include <string>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/record_calls.h"

namespace dcaxis::test {
namespace {

using values = std::vector<int32_t>;

// No 8- or 16-bit wire value widens to this, and the test payloads hold no
// 32-bit field with it.
constexpr int32_t sentinel = 0x5EED5EED;

// Outputs are filled with the sentinel before a call, so a value the library did not write can be
// told from one it did.
values filled(std::size_t count) { return values(count, sentinel); }

// A code is four characters taken by length, so no terminator is needed. As hex it has 11
// characters, four pairs and three spaces, which is the length the set tests cut from a frame.
std::string code_hex(const char* code) { return hex(bytes(code, code + 4)); }

// A payload of distinct non-zero bytes that the controller sends with a right CRC.
std::string pattern_payload(std::size_t length) {
    bytes payload;
    // The step 37 is odd, so the low byte repeats only after 256 steps, and it first becomes 0 at
    // index 131. Shorter payloads, such as the 80 bytes of the calibration, thus have distinct
    // non-zero bytes: 11, 36, 5B, 80 and so on.
    for (std::size_t i = 0; i < length; ++i) payload.push_back(static_cast<uint8_t>(0x11 + 37 * i));
    return hex(payload);
}

// Case tables print as their case's name.
template <typename Case>
    requires requires(const Case& c) { std::string(c.name); }
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

template <typename T>
std::string name_of(const ::testing::TestParamInfo<T>& info) {
    // The parameter is itself a pointer to a table entry, hence the arrow after param.
    return std::string(info.param->name);
}

// ---- what every get function shares ------------------------------------------------

class every_get : public device_test, public ::testing::WithParamInterface<const getter*> {};

TEST_P(every_get, a_wrong_echo_leaves_the_outputs_untouched) {
    const getter& g = *GetParam();
    for (const char* fault : {"wrong-echo", "wrong-case"}) {
        // Filled anew for each fault, so that a value written under the first cannot hide in the
        // second.
        values out = filled(g.count);
        sim.fault(fault);
        EXPECT_EQ(g.get(device, out.data(), no_null), DCAXIS_FAILED) << fault;
        EXPECT_EQ(out, filled(g.count)) << fault;
    }
    // No call clears the fault, so this get relies on a fault spoiling one reply only. It also
    // shows that this getter does write its outputs, without which the untouched outputs above
    // would prove nothing.
    values out = filled(g.count);
    EXPECT_EQ(g.get(device, out.data(), no_null), DCAXIS_OK);
    EXPECT_NE(out, filled(g.count));
    // The whole frame is compared: a get request is the bare four-byte code, with no payload and
    // no checksum.
    EXPECT_EQ(hex(sim.last_frame()), code_hex(g.code));
}

// The same payload is read twice, first with a right CRC and then with a wrong one. The outputs
// must match, so a caller that gets DCAXIS_BAD_DATA finds the converted values in its outputs and
// not its old ones. Moving the conversion behind the CRC check would break this.
TEST_P(every_get, a_bad_checksum_leaves_the_converted_values) {
    const getter& g = *GetParam();
    sim.payload(g.code, pattern_payload(g.payload_length));
    values verified = filled(g.count);
    ASSERT_EQ(g.get(device, verified.data(), no_null), DCAXIS_OK);
    // Every output must have been written by the good read; a leftover sentinel would make the
    // comparison at the end pass for an output that neither call touched.
    for (int32_t value : verified) ASSERT_NE(value, sentinel);

    sim.fault("bad-crc");
    values unverified = filled(g.count);
    EXPECT_EQ(g.get(device, unverified.data(), no_null), DCAXIS_BAD_DATA);
    EXPECT_EQ(unverified, verified);
}

TEST_P(every_get, a_null_output_sends_nothing) {
    const getter& g = *GetParam();
    // Goes by pointers and not by count, as the two can differ: a getter that fills a record takes
    // one pointer for many values. Each pointer is null once while the others are valid, and none
    // of the valid ones may be written.
    for (std::size_t at = 0; at < g.pointers; ++at) {
        values out = filled(g.count);
        EXPECT_EQ(g.get(device, out.data(), static_cast<int>(at)), DCAXIS_BAD_DATA) << "null pointer " << at;
        EXPECT_EQ(out, filled(g.count));
    }
    // Had any request bytes gone out, they would precede this one.
    values out = filled(g.count);
    EXPECT_EQ(g.get(device, out.data(), no_null), DCAXIS_OK);
    const auto frames = sim.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]), code_hex(g.code));
}

TEST_P(every_get, a_lost_device_leaves_the_outputs_untouched) {
    if (running_under_wine()) GTEST_SKIP() << "wine reports a vanished pty as a silent line";
    const getter& g = *GetParam();
    sim.fault("hang-up");
    stderr_capture log;
    // Unlike a bad checksum, a lost device must leave the outputs as they were.
    values out = filled(g.count);
    EXPECT_EQ(g.get(device, out.data(), no_null), DCAXIS_DEVICE_LOST);
    EXPECT_EQ(out, filled(g.count));
}

INSTANTIATE_TEST_SUITE_P(all, every_get, ::testing::ValuesIn(all_getters), name_of<const getter*>);

// ---- what every set function shares ------------------------------------------------

class every_set : public device_test, public ::testing::WithParamInterface<const setter*> {};

TEST_P(every_set, only_the_exact_echo_succeeds) {
    const setter& s = *GetParam();
    const values in(s.count, 1);
    EXPECT_EQ(s.set(device, in.data(), false), DCAXIS_OK);
    // Only the code is compared here, since the rest of the frame differs from setter to setter;
    // the request table below checks whole frames.
    EXPECT_EQ(hex(sim.last_frame()).substr(0, 11), code_hex(s.code));
    sim.fault("wrong-case");
    EXPECT_EQ(s.set(device, in.data(), false), DCAXIS_FAILED);
    sim.fault("wrong-echo");
    EXPECT_EQ(s.set(device, in.data(), false), DCAXIS_FAILED);
    // A well-formed reply of the right length that belongs to another request: it starts with 67,
    // while the set codes in the tables below start with 73. Four bytes arriving is not enough,
    // they must be the code that was sent.
    sim.reply("67 65 74 73");
    EXPECT_EQ(s.set(device, in.data(), false), DCAXIS_FAILED);
}

// Inherits the fixture and the parameter type only. gtest ties a TEST_P to the suite it names, so
// the every_set tests do not run again here, and this suite needs its own instantiation over the
// setters that take a record.
class every_record_set : public every_set {};

TEST_P(every_record_set, a_null_record_sends_nothing) {
    const setter& s = *GetParam();
    // The last argument asks for a null record to be passed, so no input values are needed.
    EXPECT_EQ(s.set(device, nullptr, true), DCAXIS_BAD_DATA);
    const values in(s.count, 1);
    EXPECT_EQ(s.set(device, in.data(), false), DCAXIS_OK);
    const auto frames = sim.frames();
    // The one frame belongs to the valid set, so the refused call sent nothing.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(hex(frames[0]).substr(0, 11), code_hex(s.code));
}

TEST_P(every_set, a_lost_device_gives_minus_four) {
    if (running_under_wine()) GTEST_SKIP() << "wine reports a vanished pty as a silent line";
    const setter& s = *GetParam();
    sim.fault("hang-up");
    stderr_capture log;
    const values in(s.count, 1);
    EXPECT_EQ(s.set(device, in.data(), false), DCAXIS_DEVICE_LOST);
}

INSTANTIATE_TEST_SUITE_P(all, every_set, ::testing::ValuesIn(all_setters), name_of<const setter*>);
INSTANTIATE_TEST_SUITE_P(all, every_record_set, ::testing::ValuesIn(record_setters), name_of<const setter*>);

// ---- request bytes -------------------------------------------------------------------

struct request_case {
    const char* name;
    const setter* set;
    // One int32_t per setting, in the order the setter takes them. A value wider than its wire
    // field loses its high bits without an error: 65536 goes out as 00 00 in a 16-bit field, and
    // 300, which is 0x12C, as 2C in an 8-bit one.
    values in;
    // The complete request: four code bytes, the payload with the low byte first, then the CRC
    // with its low byte first. For pwm 20000, which is 0x4E20, that is 73 70 77 6D, 20 4E, 98 44.
    const char* frame;
};

// The sync rows pin two packing rules. The first byte is setting 1 masked with F3, or'ed with
// setting 4 shifted left by 2; setting 4 is not masked, so 5 gives 14 and reaches bit 4. The
// second byte is the low byte of setting 2, with bit 1 added when bit 2 is clear: 0 goes out as 02
// and 0x101 as 03, while 4 stays 04.
const request_case request_cases[] = {
    {"serial_1_2", &serial_number_set, {1, 2}, "73 73 65 72 01 00 00 00 02 00 00 00 80 7F"},
    {"serial_all_bits", &serial_number_set, {-1, 0x12345678}, "73 73 65 72 FF FF FF FF 78 56 34 12 6E 66"},
    {"calibration_low_16_bits_reserved_zero",
     &calibration_set,
     {1, 2, 3, 4, 5, 6, 32768, -1, 65536, -32768, 7, 0x12345},
     "73 63 61 6C 01 00 02 00 03 00 04 00 05 00 06 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "00 80 FF FF 00 00 00 80 07 00 45 23 "
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
     "98 A8"},
    {"pwm_65536", &pwm_set, {65536}, "73 70 77 6D 00 00 01 B0"},
    {"pwm_minus_1", &pwm_set, {-1}, "73 70 77 6D FF FF 00 00"},
    {"pwm_20000", &pwm_set, {20000}, "73 70 77 6D 20 4E 98 44"},
    {"feedback_300", &feedback_set, {4000, 300}, "73 66 62 73 A0 0F 2C 75 CF"},
    {"feedback_minus_1", &feedback_set, {-1, -1}, "73 66 62 73 FF FF FF 40 40"},
    {"move", &move_set, {-1, 65536, 1234}, "73 6D 6F 76 FF FF 00 00 D2 04 5D 63"},
    {"engine_cut_and_reserved_zero",
     &engine_set,
     {-1, -1, -1, -1, 32768, 200, -1},
     "73 65 6E 67 FF FF FF FF FF FF FF FF 00 80 C8 FF 00 FE DA"},
    {"engine_plain",
     &engine_set,
     {1200, 800, 500, 3000, -150, 10, -5},
     "73 65 6E 67 B0 04 20 03 F4 01 B8 0B 6A FF 0A FB 00 92 8D"},
    {"secure", &secure_set, {-1, 65536, 80}, "73 73 65 63 FF FF 00 00 50 00 3C 00"},
    {"edges_unaligned_32_bit_values",
     &edges_set,
     {300, -1, -1, 0x12345678},
     "73 65 64 73 2C FF FF FF FF FF 78 56 34 12 DA CB"},
    {"pid",
     &pid_set,
     {-1, 65536, 65535, 32768, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21},
     "73 70 69 64 FF FF 00 00 FF FF 00 80 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 00 "
     "10 00 11 00 12 00 13 00 14 00 15 00 26 D8"},
    {"sync_setting1_masked", &sync_set, {0xFF, 0, 0, 0, 0, 0}, "73 73 79 6E F3 02 00 00 00 00 00 D9 ED"},
    {"sync_setting4_in_bits_2_3", &sync_set, {0, 4, 0, 3, 0, 0}, "73 73 79 6E 0C 04 00 00 00 00 00 D6 84"},
    {"sync_setting4_unmasked_flag_on_low_byte",
     &sync_set,
     {0, 0x101, 0, 5, 0, 0},
     "73 73 79 6E 14 03 00 00 00 00 00 4F 32"},
    {"sync_cut_to_width", &sync_set, {0x0C, 0, 300, 1, -1, 65536}, "73 73 79 6E 04 02 2C FF FF 00 00 CE C0"},
    {"sync_plain", &sync_set, {0xF7, 0x1FB, 7, 2, 1000, 500}, "73 73 79 6E FB FB 07 E8 03 F4 01 B3 24"},
    {"home_cut_to_width", &home_set, {32768, -1, -1, 300}, "73 68 6F 6D 00 80 FF FF FF FF FF FF 2C 4D 8D"},
    {"home_plain", &home_set, {-200, 50, 1000, 3}, "73 68 6F 6D 38 FF 32 00 E8 03 00 00 03 45 A4"},
};

class set_request : public device_test, public ::testing::WithParamInterface<request_case> {};

TEST_P(set_request, sends_these_bytes) {
    const request_case& c = GetParam();
    // The setter reads its inputs through the plain pointer, so the row must hold as many values
    // as the setter's count.
    EXPECT_EQ(c.set->set(device, c.in.data(), false), DCAXIS_OK);
    EXPECT_EQ(hex(sim.last_frame()), c.frame);
}

INSTANTIATE_TEST_SUITE_P(cases, set_request, ::testing::ValuesIn(request_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a set followed by a get: what survives the wire ------------------------------

struct round_trip_case {
    const char* name;
    const setter* set;
    const getter* get;
    values in;
    // What comes back depends on the width and the sign of the wire field. 70000 returns from the
    // unsigned pwm field as 70000 - 65536 = 4464, while 100000 returns from a signed calibration
    // word as 34464 - 65536 = -31072. In the signed 8-bit engine fields 200 becomes -56 and -129
    // becomes 127.
    values out;
};

// For sync, reading is not the reverse of writing. Setting 1 comes back as the whole first byte
// and setting 4 as bits 2 and 3 of the same byte, so those bits show up in both: setting 4 = 1
// also makes setting 1 read 4. An oversized 5 is sent as 14 and returns as 0x14 in setting 1 and
// as 1 in setting 4.
const round_trip_case round_trip_cases[] = {
    {"calibration",
     &calibration_set,
     &calibration_get,
     {32768, -1, 65535, 32767, -32768, 100000, 1, 2, 3, 4, 5, 6},
     {-32768, -1, -1, 32767, -32768, -31072, 1, 2, 3, 4, 5, 6}},
    {"pwm_65536", &pwm_set, &pwm_get, {65536}, {0}},
    {"pwm_minus_1", &pwm_set, &pwm_get, {-1}, {65535}},
    {"pwm_70000", &pwm_set, &pwm_get, {70000}, {4464}},
    {"feedback", &feedback_set, &feedback_get, {-1, 300}, {65535, 44}},
    {"feedback_minus_1", &feedback_set, &feedback_get, {65537, -1}, {1, 255}},
    {"move", &move_set, &move_get, {-1, 65536, 65537}, {65535, 0, 1}},
    {"engine_minus_1",
     &engine_set,
     &engine_get,
     {-1, -1, -1, -1, -1, 200, 200},
     {65535, 65535, 65535, 65535, -1, -56, -56}},
    {"engine_limits", &engine_set, &engine_get, {0, 1, 2, 3, 32768, -129, 127}, {0, 1, 2, 3, -32768, 127, 127}},
    {"secure", &secure_set, &secure_get, {-1, 65536, 5}, {65535, 0, 5}},
    {"edges", &edges_set, &edges_get, {300, -1, -1, INT_MIN}, {44, 255, -1, INT_MIN}},
    {"pid",
     &pid_set,
     &pid_get,
     {-1, 65536, 32768, 65535, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, -2},
     {65535, 0, 32768, 65535, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 65534}},
    {"sync_bits_2_3_read_back_in_both", &sync_set, &sync_get, {0x0C, 0, 300, 1, -1, 65536}, {4, 2, 44, 1, 65535, 0}},
    {"sync_setting1_masked", &sync_set, &sync_get, {0xFF, 4, 0, 0, 0, 0}, {0xF3, 4, 0, 0, 0, 0}},
    {"sync_flag_rule", &sync_set, &sync_get, {0, 0x101, 0, 3, 0, 0}, {0x0C, 3, 0, 3, 0, 0}},
    {"sync_oversized_setting4", &sync_set, &sync_get, {0, 5, 0, 5, 0, 0}, {0x14, 5, 0, 1, 0, 0}},
    {"home", &home_set, &home_get, {32768, -32769, -1, 300}, {-32768, 32767, -1, 44}},
};

class set_then_get : public device_test, public ::testing::WithParamInterface<round_trip_case> {};

TEST_P(set_then_get, reads_back_what_the_wire_carried) {
    const round_trip_case& c = GetParam();
    // The set must succeed before the get means anything: the expected values come from the bytes
    // the virtual controller stored, not from its defaults.
    ASSERT_EQ(c.set->set(device, c.in.data(), false), DCAXIS_OK);
    values out = filled(c.get->count);
    ASSERT_EQ(c.get->get(device, out.data(), no_null), DCAXIS_OK);
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(cases, set_then_get, ::testing::ValuesIn(round_trip_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a get from a payload the controller sends --------------------------------------

struct decode_case {
    const char* name;
    const getter* get;
    // The payload alone; the virtual controller adds the CRC and the echoed code that end a reply.
    const char* payload;
    values out;
};

// These rows fix where each output comes from, which is not always wire order. In status, bytes 2
// to 5 form one 32-bit value for the fourth output, bytes 8 and 9 fill the seventh and bytes 10
// and 11 the sixth, and the third is taken from bytes 14 and 15. In analog, words 9 and 10 change
// places, so 64 00 C8 00 reads as 200, 100; words up to 10 are unsigned, later ones signed. Sync
// applies the bit 1 rule on reading too: 04 01 gives 4 and 3.
const decode_case decode_cases[] = {
    {"status_unsigned_ends",
     &status_get,
     "FF 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF 00 00",
     {255, 0, 65535, 0, 0, 0, 0, 0, 0}},
    {"status_crosswise_words",
     &status_get,
     "01 02 02 01 00 00 00 80 FF FF 01 00 34 12 00 00 00 00",
     {1, 2, 0, 258, -32768, 1, -1, 0x1234, 0}},
    {"status_32_bits_unconverted",
     &status_get,
     "03 FF FF FF FF FF 00 00 00 00 00 00 00 00 00 00 00 00",
     {3, 255, 0, -1, 0, 0, 0, 0, 0}},
    {"firmware_version", &firmware_version_get, "01 02 03 00", {1, 2, 3}},
    {"firmware_version_unsigned", &firmware_version_get, "FF 80 FF FF", {255, 128, 65535}},
    {"serial_number_all_bits", &serial_number_get, "FF FF FF FF", {-1}},
    {"serial_number", &serial_number_get, "78 56 34 12", {0x12345678}},
    {"calibration_sign_extended_reserved_ignored",
     &calibration_get,
     "FF FF 00 80 FF 7F 01 00 00 00 34 12 "
     "AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA AA "
     "01 80 02 00 FE FF 00 00 10 00 20 00 "
     "55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55",
     {-1, -32768, 32767, 1, 0, 0x1234, -32767, 2, -2, 0, 16, 32}},
    {"pwm_unsigned", &pwm_get, "FF FF", {65535}},
    {"pwm", &pwm_get, "00 80", {32768}},
    {"feedback_unsigned", &feedback_get, "FF FF FF", {65535, 255}},
    {"move_unsigned", &move_get, "FF FF 00 80 01 00", {65535, 32768, 1}},
    {"engine_by_wire_type",
     &engine_get,
     "FF FF 00 80 01 00 02 00 FF FF 80 7F AA",
     {65535, 32768, 1, 2, -1, -128, 127}},
    {"engine_reserved_byte_ignored",
     &engine_get,
     "01 00 02 00 03 00 04 00 00 80 C8 FF 55",
     {1, 2, 3, 4, -32768, -56, -1}},
    {"secure_unsigned", &secure_get, "FF FF 00 80 34 12", {65535, 32768, 0x1234}},
    {"edges", &edges_get, "FF 80 FF FF FF FF 00 00 00 80", {255, 128, -1, INT_MIN}},
    {"pid_unsigned",
     &pid_get,
     "FF FF 00 80 03 00 04 00 05 00 06 00 07 00 08 00 09 00 0A 00 0B 00 0C 00 0D 00 0E 00 0F 00 10 00 "
     "11 00 12 00 13 00 14 00 15 00",
     {65535, 32768, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
    {"sync_0C_has_setting4_3", &sync_get, "0C 00 00 00 00 00 00", {12, 2, 0, 3, 0, 0}},
    {"sync_F3_has_setting4_0", &sync_get, "F3 04 00 00 00 00 00", {243, 4, 0, 0, 0, 0}},
    {"sync_flag_kept_when_bit_2_set", &sync_get, "00 05 FF FF FF 00 80", {0, 5, 255, 0, 65535, 32768}},
    {"sync_flag_added_when_bit_2_clear", &sync_get, "04 01 00 00 00 00 00", {4, 3, 0, 1, 0, 0}},
    {"home_by_wire_type", &home_get, "00 80 FF 7F FF FF FF FF FF", {-32768, 32767, -1, 255}},
    {"analog_words_9_10_swapped_and_gaps_skipped",
     &analog_get,
     "FF FF 00 80 03 00 EE EE 05 00 06 00 07 00 08 00 09 00 64 00 C8 00 FF FF "
     "00 80 0E 00 EE EE 10 00 11 00 12 00 13 00 14 00 15 00 16 00 EE EE EE EE",
     {65535, 32768, 3, 5, 6, 7, 8, 9, 200, 100, -1, -32768, 14, 16, 17, 18, 19, 20, 21, 22}},
    {"analog_signed_half",
     &analog_get,
     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF FF 00 80 FF 7F "
     "FF FF FF FF 00 00 00 80 00 80 00 80 00 80 00 80 00 80 FF FF 00 00 00 00",
     {0, 0, 0, 0, 0, 0, 0, 0, 32768, 65535, 32767, -1, -1, -32768, -32768, -32768, -32768, -32768, -32768, -1}},
    {"chart_signed_first_seven_words",
     &chart_get,
     "FF FF 00 80 FF 7F 01 00 02 00 03 00 04 00 EE EE EE EE EE EE EE EE EE EE EE EE",
     {-1, -32768, 32767, 1, 2, 3, 4}},
    {"chart_tail_ignored",
     &chart_get,
     "FF FF 00 80 FF 7F 01 00 02 00 03 00 04 00 12 34 56 78 9A BC DE F0 01 02 03 04",
     {-1, -32768, 32767, 1, 2, 3, 4}},
};

class get_payload : public device_test, public ::testing::WithParamInterface<decode_case> {};

TEST_P(get_payload, fills_every_output_by_its_wire_type) {
    const decode_case& c = GetParam();
    // Sets the reply directly, without a set before it, so byte patterns that no setter would
    // send, such as filled reserved bytes, can be tested as well.
    sim.payload(c.get->code, c.payload);
    values out = filled(c.get->count);
    ASSERT_EQ(c.get->get(device, out.data(), no_null), DCAXIS_OK);
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(cases, get_payload, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- payload bytes no output takes: never read, always under the CRC ---------------

struct unread_case {
    const char* name;
    const getter* get;
    std::size_t offset;  // a payload byte no output takes
    const char* zeros_crc;  // CRC-16 of an all-zero payload, low byte first
};

// Offsets count payload bytes, two to a word, and hit either half: word 6 starts at 12, while 39
// is the high byte of word 19. Rows of one getter share their CRC, as it depends only on the
// number of zero bytes. A getter fits this table only if zeros decode to zeros, which sync does
// not do: its second byte 0 reads as 2.
const unread_case unread_cases[] = {
    {"status_byte_16", &status_get, 16, "71 E4"},         {"status_byte_17", &status_get, 17, "71 E4"},
    {"calibration_a_word_6", &calibration_get, 12, "5E EC"}, {"calibration_a_word_19", &calibration_get, 39, "5E EC"},
    {"calibration_b_word_6", &calibration_get, 52, "5E EC"}, {"calibration_b_word_19", &calibration_get, 79, "5E EC"},
    {"engine_byte_12", &engine_get, 12, "03 EB"},         {"analog_word_3", &analog_get, 6, "55 FF"},
    {"analog_word_14", &analog_get, 29, "55 FF"},         {"analog_word_22", &analog_get, 44, "55 FF"},
    {"analog_word_23", &analog_get, 47, "55 FF"},         {"chart_word_7", &chart_get, 14, "62 E6"},
    {"chart_word_12", &chart_get, 25, "62 E6"},
};

class unread_payload_byte : public device_test, public ::testing::WithParamInterface<unread_case> {};

TEST_P(unread_payload_byte, changes_no_output_but_counts_in_the_checksum) {
    const unread_case& c = GetParam();
    const getter& g = *c.get;
    // All zeros but for one byte, so if an output took that byte it would show up as a non-zero
    // value.
    bytes altered(g.payload_length, 0);
    altered[c.offset] = 0x5A;

    sim.payload(g.code, hex(altered));
    values out = filled(g.count);
    // Here the controller computes the CRC over the altered bytes, so the reply is valid and only
    // the outputs are in question.
    EXPECT_EQ(g.get(device, out.data(), no_null), DCAXIS_OK);
    EXPECT_EQ(out, values(g.count, 0));

    // The same bytes damaged on the way, after the controller computed the CRC of zeros.
    sim.reply(hex(altered) + " " + c.zeros_crc + " " + code_hex(g.code));
    // The outputs hold zeros from the first call, the very values expected again, so they are
    // refilled to show that the second call writes them too.
    out = filled(g.count);
    // Fails only because the CRC covers the byte that no output takes. Leaving such bytes out of
    // the calculation, since they are not used, would let this damage pass.
    EXPECT_EQ(g.get(device, out.data(), no_null), DCAXIS_BAD_DATA);
    EXPECT_EQ(out, values(g.count, 0));
}

INSTANTIATE_TEST_SUITE_P(cases, unread_payload_byte, ::testing::ValuesIn(unread_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the controller's own side of the settings ---------------------------------------

using settings = device_test;

TEST_F(settings, calibration_reserved_words_go_out_as_zero_whatever_was_read) {
    // Fills the reserved words with A5 as well, so a library that kept them from the read and sent
    // them back would be caught.
    bytes payload(80, 0xA5);
    sim.payload("gcal", hex(payload));
    calibration_coeffs_t coeffs{};
    ASSERT_EQ(get_calibration_coeffs(device, &coeffs), DCAXIS_OK);
    // Each byte pair reads as 0xA5A5, which is -23131 as a signed word. The check shows that the
    // non-zero payload did arrive.
    EXPECT_EQ(coeffs.coeffs_a[0], static_cast<int16_t>(0xA5A5));
    ASSERT_EQ(set_calibration_coeffs(device, &coeffs), DCAXIS_OK);
    const bytes frame = sim.last_frame();
    // Four code bytes, 80 payload bytes and two CRC bytes.
    ASSERT_EQ(frame.size(), 86u);
    // Payload bytes 12 to 39, words 6 to 19 of the first half, shifted by the four code bytes. The
    // second half lies 40 bytes further on, which gives 56 to 83.
    for (std::size_t at = 16; at < 44; ++at) EXPECT_EQ(frame[at], 0) << "request byte " << at;
    for (std::size_t at = 56; at < 84; ++at) EXPECT_EQ(frame[at], 0) << "request byte " << at;
}

TEST_F(settings, save_keeps_them_and_read_brings_them_back) {
    ASSERT_EQ(set_move_settings(device, 100, 200, 300), DCAXIS_OK);
    ASSERT_EQ(command_save_settings(device), DCAXIS_OK);
    // Changes the active settings after the save. The get that follows proves that the change took
    // effect, so the values found after the read command can only come from the saved copy.
    ASSERT_EQ(set_move_settings(device, 7, 8, 9), DCAXIS_OK);
    int32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(get_move_settings(device, &a, &b, &c), DCAXIS_OK);
    EXPECT_EQ((values{a, b, c}), (values{7, 8, 9}));
    ASSERT_EQ(command_read_settings(device), DCAXIS_OK);
    ASSERT_EQ(get_move_settings(device, &a, &b, &c), DCAXIS_OK);
    EXPECT_EQ((values{a, b, c}), (values{100, 200, 300}));
}

}  // namespace
}  // namespace dcaxis::test
