// The serial link: time-out rules, purging, a lost device, bad handles, and
// the log lines of every failure, over a real port to the virtual controller.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/device_fixture.h"

namespace dcaxis::test {
namespace {

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point start) {
    return std::chrono::duration<double>(clock::now() - start).count();
}

using serial_link = device_test;

// How long a call waits for a reply that comes late, in part or not at all:
// the read time-outs' interval and total rules, measured from outside.
struct late_reply_case {
    const char* name;
    const char* fault;
    int32_t result;
    double at_least_s, at_most_s;
};
void PrintTo(const late_reply_case& c, std::ostream* out) { *out << c.name; }

const late_reply_case late_reply_cases[] = {
    // Four reply bytes at one second each; the result comes from the echo check.
    {"a_silent_controller_is_noticed_after_the_read_time_out", "silence", DCAXIS_FAILED, 3.9, 5.5},
    // The first read gives up one interval (1 s) after the second byte; the
    // read for the two missing bytes then waits its own total of 2 x 1 s.
    // Without the interval rule the first read alone would take 4 s.
    {"a_partial_reply_ends_when_a_read_receives_nothing", "partial 2", DCAXIS_FAILED, 2.9, 3.7},
    // One byte every 1.5 s: each read ends one interval (1 s) after its byte,
    // and the read for the missing bytes, with a total of its own, waits for
    // the next. The echo arrives whole after 4.5 s, past the 4 s that one
    // read of 4 bytes may take, and within the 4 + 3 + 2 + 1 s of the
    // longest sequence of reads.
    {"a_reply_trickling_past_the_interval_is_read_again_beyond_the_total_of_one_read", "split 1 1500", DCAXIS_OK,
     4.4, 10.0},
};

class late_reply : public device_test, public ::testing::WithParamInterface<late_reply_case> {};

TEST_P(late_reply, is_waited_for_as_long_as_the_read_rules_say_and_logs_nothing) {
    const late_reply_case& c = GetParam();
    sim.fault(c.fault);
    stderr_capture log;
    const auto start = clock::now();
    EXPECT_EQ(command_stop(device), c.result);
    const double waited = seconds_since(start);
    EXPECT_GT(waited, c.at_least_s);
    EXPECT_LT(waited, c.at_most_s);
    EXPECT_EQ(log.text(), "") << "a time-out is no system failure";
}

INSTANTIATE_TEST_SUITE_P(replies, late_reply, ::testing::ValuesIn(late_reply_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(serial_link, a_pause_shorter_than_the_interval_keeps_the_reply_whole) {
    sim.fault("split 2 300");
    EXPECT_EQ(command_move(device, 7), DCAXIS_OK);
}

TEST_F(serial_link, stale_bytes_before_a_request_are_purged) {
    // Without the purge the library would take the stale "zero" for the echo of "stop".
    sim.control("stale 7A 65 72 6F 7A 65 72 6F");
    EXPECT_EQ(command_stop(device), DCAXIS_OK);
    EXPECT_EQ(hex(sim.last_frame()), "73 74 6F 70");
}

TEST_F(serial_link, an_invalid_handle_fails_quietly) {
    stderr_capture log;
    EXPECT_EQ(command_stop(-1), DCAXIS_FAILED);
    EXPECT_EQ(command_move(-1, 5), DCAXIS_FAILED);
    EXPECT_EQ(log.text(), "");
}

TEST_F(serial_link, a_hang_up_loses_the_device) {
    if (running_under_wine())
        GTEST_SKIP() << "wine reports a vanished pty as a silent line; the lost-device classification of "
                        "Windows errors 31 and 995 is tested at the classification function";
    sim.fault("hang-up");
    stderr_capture log;
    EXPECT_EQ(command_stop(device), DCAXIS_DEVICE_LOST);
    EXPECT_EQ(log.text(), "read from port failed, read 4 bytes, reason: Input/output error\n");
    // From then on the port refuses the purge: -1, as for any dead handle, without a line.
    EXPECT_EQ(command_move(device, 1), DCAXIS_FAILED);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(open_raw_device, a_missing_port_is_logged_with_its_path) {
    const std::string path = missing_port_path();
    stderr_capture log;
    EXPECT_EQ(open_raw_device(path.c_str()), DCAXIS_NO_DEVICE);
    EXPECT_EQ(log.text(), "can't open device " + path + " due to: " + system_text(host_error::missing_file) + "\n");
}

// A path is the caller's text: its control characters are spelled out, so
// that it cannot forge a line of its own or send a terminal escape sequence.
struct logged_path_case {
    const char* name;
    std::string suffix;  // after the missing port's path
    std::string logged;
};
void PrintTo(const logged_path_case& c, std::ostream* out) { *out << c.name; }

const logged_path_case logged_path_cases[] = {
    {"a_line_feed", "\nupdater: firmware file damaged", "\\nupdater: firmware file damaged"},
    {"a_carriage_return", "\rlocks reset", "\\rlocks reset"},
    {"an_escape_sequence", "\x1b[2K\x1b[31m", "\\x1B[2K\\x1B[31m"},
    {"a_tab_a_bell_and_a_delete", "\t\a\x7f", "\\t\\x07\\x7F"},
    {"an_ordinary_path_with_letters_beyond_ascii", "-\xc3\xa9\\x41", "-\xc3\xa9\\x41"},
};

class logged_path : public ::testing::TestWithParam<logged_path_case> {};

TEST_P(logged_path, keeps_to_its_own_line) {
    const auto line_feeds = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    std::string plain;
    {
        stderr_capture log;
        EXPECT_EQ(open_raw_device(missing_port_path().c_str()), DCAXIS_NO_DEVICE);
        plain = log.text();
    }
    const std::string path = missing_port_path() + GetParam().suffix;
    stderr_capture log;
    EXPECT_EQ(open_raw_device(path.c_str()), DCAXIS_NO_DEVICE);
    const std::string text = log.text();
    const std::string head = "can't open device " + missing_port_path() + GetParam().logged + " due to: ";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(line_feeds(text), line_feeds(plain)) << "no more line feeds than the system's text brings: " << text;
}

INSTANTIATE_TEST_SUITE_P(paths, logged_path, ::testing::ValuesIn(logged_path_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(open_raw_device, a_null_path_opens_nothing) {
    stderr_capture log;
    EXPECT_EQ(open_raw_device(nullptr), DCAXIS_NO_DEVICE);
    EXPECT_EQ(log.text(), "");
}

TEST(open_raw_device, an_overlong_path_gives_a_line_of_exactly_1999_characters) {
    const std::string path = "/dev/" + std::string(2500, 'x');
    stderr_capture log;
    EXPECT_EQ(open_raw_device(path.c_str()), DCAXIS_NO_DEVICE);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 1999u);
    EXPECT_EQ(lines[0], ("can't open device " + path).substr(0, 1999)) << "no system text after a cut line";
}

TEST(open_raw_device, a_port_held_by_another_opener_is_refused) {
    if (running_under_wine())
        GTEST_SKIP() << "wine does not refuse a second open of a COM port (Windows does, with error 5); "
                        "the refusal is tested on the native build";
    controller_session sim;
    const int32_t first = open_raw_device(sim.path().c_str());
    ASSERT_NE(first, DCAXIS_NO_DEVICE);
    stderr_capture log;
    EXPECT_EQ(open_raw_device(sim.path().c_str()), DCAXIS_NO_DEVICE);
    EXPECT_EQ(log.text(), "can't open device " + sim.path() + " due to: " + system_text(host_error::busy) + "\n");
    EXPECT_EQ(close_device(first), DCAXIS_OK);
    const int32_t again = open_raw_device(sim.path().c_str());
    EXPECT_NE(again, DCAXIS_NO_DEVICE) << "the port is free once closed";
    close_device(again);
}

TEST(open_raw_device, a_file_that_is_no_port_cannot_be_configured) {
    stderr_capture log;
    EXPECT_EQ(open_raw_device(non_port_path().c_str()), DCAXIS_NO_DEVICE);
    EXPECT_EQ(log.text(), "can't get comm state due to: " + system_text(host_error::not_a_port) + "\n");
}

TEST(close_device, a_second_close_fails_with_one_line) {
    controller_session sim;
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    stderr_capture log;
    EXPECT_EQ(close_device(device), DCAXIS_OK);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(close_device(device), DCAXIS_FAILED);
    EXPECT_EQ(log.text(), "error closing port: " + system_text(host_error::bad_handle) + "\n");
}

}  // namespace
}  // namespace dcaxis::test
