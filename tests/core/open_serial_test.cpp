// dcaxis_open_serial over a fake host: the controller with the number asked
// for is found among the host's ports and opened with its handshake, the
// others are closed again, and a number that no controller has opens nothing.
// The same cases run on Linux and under wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcaxis_core.h"
#include "tests/support/fake_host.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

const bytes geti = {'g', 'e', 't', 'i'};
const bytes gser = {'g', 's', 'e', 'r'};
const bytes gets = {'g', 'e', 't', 's'};

struct open_serial_case {
    const char* name;
    uint32_t serial_number;
    dcaxis_result result;
    int port;  // of the host's serial port names; -1 for none
};
void PrintTo(const open_serial_case& c, std::ostream* out) { *out << c.name; }

// A host with four serial ports: serial[0] leads nowhere (the open fails),
// serial[1] to a controller of another make, serial[2] and serial[3] to
// controllers of this make with the numbers 1111 and 2222.
class open_serial : public ::testing::TestWithParam<open_serial_case> {
protected:
    void SetUp() override {
        const sample_names& names = host_names();
        other_make.control("identity ACME 01 DCAX0001");
        first.payload("gser", "57 04 00 00");   // 1111
        second.payload("gser", "AE 08 00 00");  // 2222
        host.add_port(names.serial[0]);
        host.add_port(names.serial[1], other_make);
        host.add_port(names.serial[2], first);
        host.add_port(names.serial[3], second);
    }

    std::string path(int index) { return host.path_of(host_names().serial[static_cast<std::size_t>(index)]); }

    controller_session other_make, first, second;
    fake_host host;
};

TEST_P(open_serial, finds_the_controller_by_its_number_and_leaves_the_other_ports_free) {
    const open_serial_case& c = GetParam();
    dcaxis_controller* controller = reinterpret_cast<dcaxis_controller*>(1);
    dcaxis_outcome detail{};
    ASSERT_EQ(dcaxis_open_serial(c.serial_number, &controller, &detail), c.result);
    EXPECT_EQ(detail.result, c.result);
    controller_session* const numbered[] = {&first, &second};
    if (c.port < 0) {
        EXPECT_EQ(controller, nullptr);
        EXPECT_STRNE(detail.reason, "");
    } else {
        ASSERT_NE(controller, nullptr);
        EXPECT_EQ(std::string(dcaxis_path(controller)), path(c.port));
        // Probed, asked for its number, then its handshake.
        const std::vector<bytes> frames = numbered[c.port - 2]->frames();
        ASSERT_GE(frames.size(), 3u);
        EXPECT_EQ(frames[0], geti);
        EXPECT_EQ(frames[1], gser);
        EXPECT_EQ(frames[2], gets);
        int32_t number = 0;
        EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_SERIAL_NUMBER, &number, 1), DCAXIS_DONE);
        EXPECT_EQ(static_cast<uint32_t>(number), c.serial_number) << "the object is open and answers";
    }
    for (int index : {2, 3}) {
        if (index == c.port) continue;
        // Ports after the one found are only probed; those before are asked their number too.
        const bool asked = c.port < 0 || index < c.port;
        EXPECT_EQ(numbered[index - 2]->frames(), asked ? (std::vector<bytes>{geti, gser}) : std::vector<bytes>{geti});
        dcaxis_controller* again = nullptr;
        EXPECT_EQ(dcaxis_open(path(index).c_str(), 1, &again, nullptr), DCAXIS_DONE) << "closed again: " << path(index);
        dcaxis_close(again);
    }
    EXPECT_EQ(other_make.frames(), std::vector<bytes>{geti}) << "another make is passed over at the probe";
    dcaxis_close(controller);
}

const open_serial_case open_serial_cases[] = {
    {"the_first_of_two_controllers", 1111, DCAXIS_DONE, 2},
    {"the_second_of_two_controllers", 2222, DCAXIS_DONE, 3},
    {"a_number_that_no_controller_has", 3333, DCAXIS_NOT_THIS_MAKE, -1},
};

INSTANTIATE_TEST_SUITE_P(numbers, open_serial, ::testing::ValuesIn(open_serial_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(open_serial_refuses, a_null_output) {
    dcaxis_outcome detail{};
    EXPECT_EQ(dcaxis_open_serial(1111, nullptr, &detail), DCAXIS_BAD_ARGUMENT);
    EXPECT_EQ(detail.result, DCAXIS_BAD_ARGUMENT);
}

}  // namespace
}  // namespace dcaxis::test
