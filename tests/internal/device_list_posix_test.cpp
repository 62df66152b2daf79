// The Linux listing: ttys with a backing device, by name with numbers
// compared as numbers, and the tty name form of serial ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "platform/platform.h"
#include "platform/posix/device_list.h"
#include "tests/support/fake_host.h"

namespace dcaxis::test {
namespace {

// The ports are added out of order, so the result shows the sorting: ttyUSB2 comes before
// ttyUSB10, though plain text order would reverse them. ttyS01 and ttyS1 have equal numbers, and
// the one with the leading zero goes first.
TEST(posix_device_list, lists_ttys_with_a_device_by_name_and_number) {
    fake_host host;
    for (const char* name : {"ttyUSB10", "ttyS1", "ttyUSB2", "ttyACM0", "ttyS01", "ttyUSB1"}) host.add_port(name);
    for (const char* name : {"tty7", "ptmx", "console"}) host.add_device_without_port(name);
    int32_t count = 0;
    char** list = nullptr;
    ASSERT_EQ(enumerate_devices(&count, &list, 0), DCAXIS_OK);
    // The paths are copied before the list is given back, as its strings go with it.
    std::vector<std::string> paths(list, list + count);
    free_enumerate_devices(count, list);
    std::vector<std::string> expected;
    for (const char* name : {"ttyACM0", "ttyS01", "ttyS1", "ttyUSB1", "ttyUSB2", "ttyUSB10"})
        expected.push_back(host.path_of(name));
    EXPECT_EQ(paths, expected);
}

// The result is the length without the terminator: 5 for "/dev/" and 7 for the name make 12. The
// buffer therefore needs 13 bytes, and one of 12 is refused.
TEST(posix_device_list, paths_are_dev_followed_by_the_name) {
    char path[32];
    EXPECT_EQ(platform::device_path_for("ttyUSB0", path, sizeof path), 12);
    EXPECT_STREQ(path, "/dev/ttyUSB0");
    EXPECT_EQ(platform::device_path_for("ttyUSB0", path, 12), -1) << "no room for the terminator";
}

// Failing to list differs from finding nothing: an empty host gets a zero count and a null list,
// while here both outputs keep the values they had before the call.
TEST(posix_device_list, a_host_without_the_tty_class_cannot_be_listed) {
    platform::set_device_root("/nonexistent-dcaxis-root");
    int32_t count = -7;
    char** list = reinterpret_cast<char**>(&count);
    EXPECT_EQ(enumerate_devices(&count, &list, 0), DCAXIS_FAILED);
    platform::set_device_root("");
    EXPECT_EQ(count, -7);
    EXPECT_EQ(list, reinterpret_cast<char**>(&count));
}

// "ttyUSB0" takes 8 bytes with its terminator. A buffer of 7 gives no_name, not end_of_set, so a
// caller can tell an unusable entry from the end. Asking for index 0 again with room succeeds, so
// the failed call used nothing up.
TEST(posix_device_list, a_name_longer_than_the_buffer_is_no_name) {
    fake_host host;
    host.add_port("ttyUSB0");
    platform::device_set* set = platform::device_set_open();
    ASSERT_NE(set, nullptr);
    char name[8];
    EXPECT_EQ(platform::device_port_name(set, 0, name, 7), platform::port_name_result::no_name);
    EXPECT_EQ(platform::device_port_name(set, 0, name, 8), platform::port_name_result::name);
    EXPECT_STREQ(name, "ttyUSB0");
    EXPECT_EQ(platform::device_port_name(set, 1, name, 8), platform::port_name_result::end_of_set);
    platform::device_set_close(set);
}

// ---- the kernel console -----------------------------------------------------

struct console_case {
    const char* name;
    const char* active;  // the console list; null: the host has none
    // Also the ports expected in the list, as a controller that answers sits behind each.
    std::vector<std::string> probed;
};

std::ostream& operator<<(std::ostream& out, const console_case& c) { return out << c.name; }

class console_port : public ::testing::TestWithParam<console_case> {};

// Three ports with a controller of this make behind each: the console's are
// listed without probing and never probed, whatever else the list holds.
TEST_P(console_port, is_not_probed) {
    const console_case& c = GetParam();
    // ttyS1 is a prefix of ttyS10, so a comparison that stops at the shorter name would leave out
    // the wrong port.
    const std::vector<std::string> names{"ttyS0", "ttyS1", "ttyS10"};
    controller_session controllers[3];
    fake_host host;
    for (std::size_t i = 0; i < names.size(); ++i) host.add_port(names[i], controllers[i]);
    if (c.active) host.set_active_console(c.active);

    std::vector<std::string> expected;
    for (const std::string& name : c.probed) expected.push_back(host.path_of(name));
    int32_t count = -7;
    char** list = nullptr;
    // When every port is a console nothing remains to list, and that counts as a failure although
    // the ports exist.
    EXPECT_EQ(enumerate_devices(&count, &list, 1), expected.empty() ? DCAXIS_FAILED : DCAXIS_OK);
    // After a failure the list is null and the count 0, which makes an empty range here.
    EXPECT_EQ(std::vector<std::string>(list, list + count), expected);
    free_enumerate_devices(count, list);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool probed = std::find(c.probed.begin(), c.probed.end(), names[i]) != c.probed.end();
        // One frame is the single probe. The counts are read before the second listing, so they
        // belong to the probing one alone.
        EXPECT_EQ(controllers[i].frames().size(), probed ? 1u : 0u) << names[i];
    }
    ASSERT_EQ(enumerate_devices(&count, &list, 0), DCAXIS_OK);
    EXPECT_EQ(count, 3) << "listing without probing is unchanged";
    free_enumerate_devices(count, list);
}

// Names in the console list are separated by spaces, and the closing line feed may be missing, as
// in the last case. "ttyS1\n" keeps back ttyS1 and leaves ttyS10 to be probed.
INSTANTIATE_TEST_SUITE_P(
    consoles, console_port,
    ::testing::Values(console_case{"no_console_list", nullptr, {"ttyS0", "ttyS1", "ttyS10"}},
                      console_case{"a_virtual_console", "tty0\n", {"ttyS0", "ttyS1", "ttyS10"}},
                      console_case{"the_first_uart", "ttyS0\n", {"ttyS1", "ttyS10"}},
                      console_case{"a_name_that_begins_another", "ttyS1\n", {"ttyS0", "ttyS10"}},
                      console_case{"the_second_of_two", "tty0 ttyS10\n", {"ttyS0", "ttyS1"}},
                      console_case{"every_port", "ttyS0 ttyS1 ttyS10", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct name_case {
    const char* name;
    bool qualifies;
};

// The quotes keep the empty name visible in a failure message.
std::ostream& operator<<(std::ostream& out, const name_case& c) { return out << '"' << c.name << '"'; }

class port_name_form : public ::testing::TestWithParam<name_case> {};

// Both parts are required and nothing may follow: "ttyS" has no digits, "1" no letters, and
// "ttyS1a" goes on after its digits.
TEST_P(port_name_form, is_letters_then_digits) {
    EXPECT_EQ(platform::port_name_qualifies(GetParam().name), GetParam().qualifies) << GetParam().name;
}

// Letters means ASCII letters: the last name holds a two-byte UTF-8 letter and is refused. Its
// literal is split because a hexadecimal escape takes in every hex digit that follows, and would
// swallow the 1.
INSTANTIATE_TEST_SUITE_P(names, port_name_form,
                         ::testing::Values(name_case{"ttyUSB0", true}, name_case{"ttyACM3", true},
                                           name_case{"ttyS1", true}, name_case{"rfcomm12", true},
                                           name_case{"ttyS", false}, name_case{"ttyS1a", false},
                                           name_case{"1", false}, name_case{"", false},
                                           name_case{"tty-1", false}, name_case{"ttyS 1", false},
                                           name_case{"tty\xC3\xA9" "1", false}));

}  // namespace
}  // namespace dcaxis::test
