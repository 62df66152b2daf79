// The firmware update: how an image is cut into frames, byte for byte, which
// images are refused and where, every failure path with its line, and a whole
// image arriving in the virtual controller's boot loader.
#include <chrono>
#include <thread>

#include "tests/support/device_fixture.h"
#include "tests/support/image_forms.h"
#include "tests/support/service_support.h"

namespace dcaxis::test {
namespace {

using namespace std::string_literals;
using frame_list = std::vector<std::string>;

// A frame is two command bytes, a length with its low byte first, the line's text in ASCII and two
// check bytes. For "@0000C000" the length is 08 00: the eight digits travel as characters, and the
// "@" and the line's terminator are left out.
constexpr const char* section_c000 = "11 44 08 00 30 30 30 30 43 30 30 30 EE 59";  // "@0000C000"
// The text goes out as written, not as the bytes it stands for: "31 40" is five characters with
// its space, 33 31 20 34 30, so the length is 05 00.
constexpr const char* data_3140 = "44 11 05 00 33 31 20 34 30 81 D5";               // "31 40"
constexpr const char* empty_data = "44 11 00 00 44 D1";                             // an empty line

// 43 bytes in TI-TXT notation: exactly 128 characters.
std::string line_128() {
    std::string line;
    // 43 pairs of digits and the 42 spaces between them make 86 + 42 = 128. The values count up
    // from 00 to 2A, so a lost or swapped byte would show in a comparison.
    for (int i = 0; i < 43; ++i) {
        static const char digits[] = "0123456789ABCDEF";
        if (i) line += ' ';
        line += digits[i >> 4];
        line += digits[i & 15];
    }
    return line;
}

// The length field 80 00 is 0x80 = 128, the longest data line the cases below see accepted. The
// two check bytes are fixed for exactly this text, so a change to line_128 needs new ones here.
std::string frame_of_line_128() {
    const std::string line = line_128();
    return "44 11 80 00 " + hex(bytes(line.begin(), line.end())) + " 8B E3";
}

// Puts the two frames that open an update in front of the ones a case lists. The argument is a
// copy, so a case's own list is left as it was.
frame_list after_connect(frame_list rest) {
    frame_list all{reset_frame, connect_frame};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Must stay above the case tables, as nothing_sent must: objects in one source file are
// initialized in the order they are written, and the tables copy both.
const std::vector<std::string> damaged{"updater: firmware file damaged"};

// An image that would fail part-way is refused before the reset: the
// controller keeps its firmware and receives nothing.
const frame_list nothing_sent{};

struct image_case {
    const char* name;
    // A std::string, because some images contain zero bytes. Those are written with the s suffix,
    // which keeps the literal's full length; a plain literal would be cut at its first zero.
    std::string image;
    int32_t result;
    frame_list frames;  // every frame the controller receives
    std::vector<std::string> log;
};
// GoogleTest finds this through the type's namespace and then names the case in its output instead
// of dumping the structure's bytes.
void PrintTo(const image_case& c, std::ostream* out) { *out << c.name; }

// The address cases turn on one byte. Three bytes at C000 fill C000 to C002, so a section at C002
// overlaps; two bytes end at C001, so it only touches. Two bytes at FFFFFFFE end exactly at 4 GiB,
// while at FFFFFFFF the second lies past it. A repeated address is refused even when the second
// section is empty. The line of 129 characters differs from the other refusals in its log line
// alone: nothing is sent there either.
const image_case image_cases[] = {
    {"empty_image", "", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"closing_line", "q\n", DCAXIS_OK, after_connect({disconnect_frame}), {}},
    {"closing_line_without_terminator", "q", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"quit_closes_like_q", "quit\r\n", DCAXIS_OK, after_connect({disconnect_frame}), {}},
    {"nothing_after_the_closing_line_is_read", "q\n\xff\0@C000\n"s, DCAXIS_OK, after_connect({disconnect_frame}), {}},
    {"section_and_data", "@0000C000\n31 40\nq\n", DCAXIS_OK,
     after_connect({section_c000, data_3140, disconnect_frame}), {}},
    {"section_line_too_short", "@C000\nq\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"section_line_too_long", "@00000C000\nq\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"data_line_of_128_characters", "@0000C000\n" + line_128() + "\nq\n", DCAXIS_OK,
     after_connect({section_c000, frame_of_line_128(), disconnect_frame}), {}},
    {"data_line_of_129_characters", "@0000C000\n" + line_128() + " \nq\n", DCAXIS_BAD_DATA, nothing_sent,
     {"write_data failed"}},
    {"leading_line_feed_is_an_empty_first_line", "\nq\n", DCAXIS_OK, after_connect({empty_data, disconnect_frame}),
     {}},
    {"single_line_feed", "\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"no_closing_line", "@0000C000\n31 40\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"length_ends_inside_a_data_line", "@0000C000\n31 4", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"length_ends_before_the_closing_terminator", "@0000C000\n31 40\nq", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"zero_byte_first", "\0q\n"s, DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"zero_byte_first_in_a_later_line", "\n\0q\n"s, DCAXIS_BAD_DATA, nothing_sent, damaged},
    // No hexadecimal: the boot loader would refuse the line only after erasing its firmware.
    {"zero_byte_inside_a_data_line", "@0000C000\n31\0 40\nq\n"s, DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"malformed_line_after_good_ones", "@0000C000\n31 40\n@0000D000\n31 4\nq\n", DCAXIS_BAD_DATA, nothing_sent,
     damaged},
    // Sections the boot loader would refuse only at the disconnect, once it has erased the firmware held.
    {"sections_that_overlap", "@0000C000\n31 40 50\n@0000C002\n60\nq\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"a_section_overlapping_one_later_in_memory", "@0000D000\n60\n@0000CFFF\n31 40\nq\n", DCAXIS_BAD_DATA,
     nothing_sent, damaged},
    {"the_same_section_address_twice", "@0000C000\n31\n@0000D000\n32\n@0000C000\nq\n", DCAXIS_BAD_DATA,
     nothing_sent, damaged},
    {"a_section_past_4_gib", "@FFFFFFFF\n31 40\nq\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"data_before_any_section", "31 40\n@0000C000\n50\nq\n", DCAXIS_BAD_DATA, nothing_sent, damaged},
    {"sections_that_touch", "@0000C000\n31 40\n@0000C002\n50\nq\n", DCAXIS_OK,
     after_connect({section_c000, data_3140, "11 44 08 00 30 30 30 30 43 30 30 32 6F 98", "44 11 02 00 35 30 E5 A0",
                    disconnect_frame}),
     {}},
    {"a_section_that_ends_at_4_gib", "@FFFFFFFE\n31 40\nq\n", DCAXIS_OK,
     after_connect({"11 44 08 00 46 46 46 46 46 46 46 45 BA 9C", data_3140, disconnect_frame}), {}},
};

class image_lines : public device_test, public ::testing::WithParamInterface<image_case> {};

// Compares the result, the frames and the log as whole lists, so an extra frame or an unexpected
// line on stderr fails a case just as a missing one does.
TEST_P(image_lines, become_these_frames) {
    const image_case& c = GetParam();
    stderr_capture log;
    EXPECT_EQ(update_firmware(device, c.image), c.result);
    EXPECT_EQ(frame_texts(sim), c.frames);
    EXPECT_EQ(log.lines(), c.log);
    // An empty frame list marks a refusal, and then the controller must still be running its
    // firmware.
    if (c.frames.empty()) EXPECT_EQ(sim.control("mode"), "firmware") << "the controller was reset";
}

// The case name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(images, image_lines, ::testing::ValuesIn(image_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each kind of line TI-TXT does not allow makes the whole image damaged before
// anything is sent, so the controller keeps its firmware; each it allows goes
// through and is kept as the bytes it stands for.
class image_form_lines : public device_test, public ::testing::WithParamInterface<image_form> {};

TEST_P(image_form_lines, are_refused_before_the_reset_or_kept) {
    const image_form& form = GetParam();
    // Gives the controller firmware to lose; without it, the presence check after a refusal could
    // not tell kept firmware from none.
    sim.control("firmware-present yes");
    stderr_capture log;
    // An empty held marks a form that must be refused; otherwise it is the text the controller
    // reports for the firmware it then holds.
    if (form.held.empty()) {
        EXPECT_EQ(update_firmware(device, image_around(form)), DCAXIS_BAD_DATA);
        EXPECT_EQ(log.lines(), damaged);
        // Read before has_firmware below, whose own query would add a frame to the list.
        EXPECT_EQ(frame_texts(sim), nothing_sent);
        EXPECT_EQ(sim.control("mode"), "firmware") << "the controller was reset";
        // Starts at 0, so a query that left the flag unwritten would fail the check for 1.
        uint8_t present = 0;
        EXPECT_EQ(has_firmware(device, &present), DCAXIS_OK);
        EXPECT_EQ(present, 1) << "the firmware was erased";
    } else {
        EXPECT_EQ(update_firmware(device, image_around(form)), DCAXIS_OK);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(sim.control("firmware"), form.held);
    }
}

INSTANTIATE_TEST_SUITE_P(forms, image_form_lines, ::testing::ValuesIn(image_forms()),
                         [](const auto& info) { return std::string(info.param.name); });

class line_endings : public device_test, public ::testing::WithParamInterface<const char*> {};

// The last image has runs of mixed terminators between its lines, yet no empty data frame is
// expected for them. Only a terminator at the very start of an image makes an empty line, as
// leading_line_feed_is_an_empty_first_line shows.
TEST_P(line_endings, all_give_the_same_frames) {
    EXPECT_EQ(update_firmware(device, GetParam()), DCAXIS_OK);
    EXPECT_EQ(frame_texts(sim), after_connect({section_c000, data_3140, disconnect_frame}));
}

INSTANTIATE_TEST_SUITE_P(separators, line_endings,
                         ::testing::Values("@0000C000\n31 40\nq\n", "@0000C000\r\n31 40\r\nq\r\n",
                                           "@0000C000\r31 40\rq\r", "@0000C000\n\r\n\n31 40\r\n\r\n\r\rq\n"));

struct failure_case {
    const char* name;
    const char* image;
    // A command for the virtual controller, sent to it as it stands before the update starts.
    const char* fault;
    int32_t result;
    frame_list frames;  // after the reset and the connect
    std::vector<std::string> log;
};
void PrintTo(const failure_case& c, std::ostream* out) { *out << c.name; }

// The frames end with the step that fails: after a refused section neither the data line nor the
// disconnect follows. The log gives command words in decimal: 17425 is 0x4411, sent as 11 44, and
// 4420 is 0x1144, sent as 44 11. In the check mismatch, 53572 is 0xD144, the 44 D1 that ends
// empty_data, and 11963 is 0x2EBB, the same value with every bit inverted.
const failure_case failure_cases[] = {
    {"section_refused", "@0000C000\n31 40\nq\n", "refuse section", DCAXIS_BAD_DATA, {section_c000},
     {"service command 17425 expected 4411:0, received 4411:6", "", "updater: can't start new section"}},
    {"data_acknowledgement_damaged", "\nq\n", "fault-on data bad-crc", DCAXIS_BAD_DATA, {empty_data},
     {"service command 4420 crc mismatch: 11963 and 53572", "", "write_data failed"}},
    {"data_frame_loses_the_device", "\nq\n", "fault-on data hang-up", DCAXIS_DEVICE_LOST, {empty_data},
     {"read from port failed, read 6 bytes, reason: Input/output error", "write_data failed"}},
    {"disconnect_refused", "q\n", "refuse disconnect", DCAXIS_BAD_DATA, {disconnect_frame},
     {"service command 17185 expected 4321:0, received 4321:6", "", "updater: can't disconnect"}},
    {"disconnect_loses_the_device", "q\n", "fault-on disconnect hang-up", DCAXIS_DEVICE_LOST, {disconnect_frame},
     {"read from port failed, read 6 bytes, reason: Input/output error", "updater: can't disconnect"}},
};

class update_failure : public device_test, public ::testing::WithParamInterface<failure_case> {};

TEST_P(update_failure, returns_at_once_with_its_line) {
    const failure_case& c = GetParam();
    // Only the cases that expect a lost device are skipped there; the refusals and the damaged
    // reply still run.
    if (c.result == DCAXIS_DEVICE_LOST && running_under_wine())
        GTEST_SKIP() << "wine reports a vanished pty as a silent line";
    sim.control(c.fault);
    stderr_capture log;
    EXPECT_EQ(update_firmware(device, c.image), c.result);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(frame_texts(sim), after_connect(c.frames));
}

INSTANTIATE_TEST_SUITE_P(steps, update_failure, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

using update_arguments = device_test;

TEST_F(update_arguments, a_reset_that_cannot_be_sent_ends_the_update) {
    stderr_capture log;
    // The image is a good one, so it passes the check made before anything is sent, and the reset
    // is the first step that can fail on the device -1.
    EXPECT_EQ(update_firmware(-1, "q\n"), DCAXIS_FAILED);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"updater: can't reset"});
}

TEST_F(update_arguments, a_length_no_image_backs_is_refused_before_anything_is_sent) {
    stderr_capture log;
    // Calls the library's function directly, since a std::string could not carry a null pointer
    // with a length or a negative length. Both are refused without a log line, unlike an image
    // found damaged.
    EXPECT_EQ(command_update_firmware(device, nullptr, 9), DCAXIS_BAD_DATA);
    EXPECT_EQ(command_update_firmware(device, "q\n", -1), DCAXIS_BAD_DATA);
    EXPECT_EQ(log.text(), "");
    // Whatever the two calls had sent would have arrived before this frame.
    EXPECT_EQ(command_reset(device), DCAXIS_OK);
    sim.await_frames(1);
    EXPECT_EQ(frame_texts(sim), frame_list{reset_frame});
}

TEST_F(update_arguments, a_null_image_of_length_zero_is_an_empty_image) {
    stderr_capture log;
    // Length 0 makes the null pointer acceptable as an argument, so the call gets as far as the
    // image check and logs the same line as the "" of empty_image.
    EXPECT_EQ(command_update_firmware(device, nullptr, 0), DCAXIS_BAD_DATA);
    EXPECT_EQ(log.lines(), damaged);
    EXPECT_EQ(command_reset(device), DCAXIS_OK);
    sim.await_frames(1);
    EXPECT_EQ(frame_texts(sim), frame_list{reset_frame}) << "the empty image sent nothing before this frame";
}

using whole_image = device_test;

TEST_F(whole_image, arrives_in_the_controller_byte_for_byte) {
    // Ten bytes and the 43 of line_128 form one section from C000 to C034, and the second section
    // holds the two bytes at FFFE. The space before one terminator and the blank line must leave
    // no trace in what arrives.
    const std::string image = "@0000C000\r\n"
                              "31 40 00 04 B2 40 80 5A 20 01 \r\n" +
                              line_128() +
                              "\r\n"
                              "\r\n"
                              "@0000FFFE\r\n"
                              "00 C0\r\n"
                              "q\r\n";
    // 0x55 is neither answer, so a call that returned without writing the flag would be noticed.
    uint8_t present = 0x55;
    ASSERT_EQ(has_firmware(device, &present), DCAXIS_OK);
    EXPECT_EQ(present, 0);

    stderr_capture log;
    // Two sections make the least time 50 + 2 × 500 = 1050 ms. Only this lower bound is checked,
    // so a slow machine cannot fail the test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(update_firmware(device, image), DCAXIS_OK);
    // The boot loader is given 50 ms after the reset and 500 ms after each section.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1050));
    EXPECT_EQ(log.text(), "");
    std::string first = "314000" "04B24080" "5A2001";
    // Converts one byte at a time because hex puts spaces between the bytes of a longer run, and
    // the controller reports its firmware without them.
    for (int i = 0; i < 43; ++i) first += hex(bytes{static_cast<uint8_t>(i)});
    EXPECT_EQ(sim.control("firmware"), "0000C000:" + first + " 0000FFFE:00C0");
    EXPECT_EQ(sim.control("mode"), "firmware") << "the boot loader hands over to the new firmware";
    ASSERT_EQ(has_firmware(device, &present), DCAXIS_OK);
    EXPECT_EQ(present, 1);
}

TEST_F(whole_image, no_other_call_gets_between_its_frames) {
    // The presence query needs no protocol of its own, so it could be answered
    // in the middle of the update; the lock, held across the section's wait,
    // keeps it out until the disconnect.
    std::thread update([&] { EXPECT_EQ(update_firmware(device, "@0000C000\n31 40\nq\n"), DCAXIS_OK); });
    // The third frame is the section's, after the reset and the connect, so the query below starts
    // while the update is in the wait that follows a section.
    sim.await_frames(3);
    uint8_t present = 0x55;
    // EXPECT rather than ASSERT: an early return here would destroy a thread not yet joined, which
    // ends the whole program.
    EXPECT_EQ(has_firmware(device, &present), DCAXIS_OK);
    update.join();
    // The controller starts without firmware, so 1 means the query was answered after the new
    // image was in place.
    EXPECT_EQ(present, 1);
    // The presence frame in last place shows the order on the line itself; the join above makes
    // sure the update has finished before the list is read.
    EXPECT_EQ(frame_texts(sim), after_connect({section_c000, data_3140, disconnect_frame, presence_frame}));
}

}  // namespace
}  // namespace dcaxis::test
