// The connection lifecycle: the init handshake as a table of controller
// behaviours (counted in the frames the controller received), open_device,
// the probe, and that no path leaves a port open.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/device_fixture.h"
#include "tests/support/open_handles.h"

namespace dcaxis::test {
namespace {

// The requests, as the protocol table gives them.
const std::string gets = "67 65 74 73";  // "gets"
// Compared as text with what hex() makes of a whole frame, so spacing and upper-case digits count,
// and one extra byte in a frame would fail the match.
const std::string init = "69 6E 69 74";  // "init"
const std::string geti = "67 65 74 69";  // "geti"

// The fixed start of the line; the host's error text after it varies, so the tests use rfind(...,
// 0), which can match at position 0 alone.
const std::string missing_port_line = "can't open device /dev/dcaxis-no-such-port due to: ";

std::vector<std::string> received(controller_session& sim) {
    std::vector<std::string> out;
    for (const bytes& frame : sim.frames()) out.push_back(hex(frame));
    return out;
}

std::vector<std::string> repeated(const std::string& frame, std::size_t times) {
    return std::vector<std::string>(times, frame);
}

// Extends its own copy of the left list, so a row can be written as a start plus repeated
// requests. Both operands are std types, so argument-dependent lookup would not find this
// operator: it has to be declared here, before the table.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- the handshake --------------------------------------------------------

struct handshake_case {
    // Serves three ends: gtest builds the test's name from it, so it must be unique and made of
    // letters, digits and underscores; with() picks rows by it; and a failure prints it.
    const char* name;
    int state;                        // the controller's state at the start
    int inits_to_ready;               // "init" it needs to become ready (state 1); 0: never
    std::vector<std::string> faults;  // one per reply, in order ("none" leaves a reply whole)
    int32_t result;
    std::vector<std::string> frames;  // all the controller received, get_status's "gets" first
};

std::ostream& operator<<(std::ostream& out, const handshake_case& c) { return out << c.name; }

// How a row adds up: get_status sends "gets" and the handshake a second one. If that shows state
// 1, 2 or 3, up to five status attempts follow and one good answer ends them. Otherwise "init" and
// "gets" follow and, if the controller is still not ready, a second "init" and up to five more
// "gets". One that is never ready thus receives 2 + 2 + 1 + 5 = 10 frames. Faults count replies,
// not attempts: five "none" cover the replies up to the second "init", four "bad-crc" spoil the
// next four, and the tenth comes whole.
const std::vector<handshake_case> handshake_cases = {
    {"state_1_is_ready", 1, 1, {}, DCAXIS_OK, {gets, gets, gets}},
    {"state_2_gets_no_init", 2, 1, {}, DCAXIS_OK, {gets, gets, gets}},
    {"state_3_is_ready", 3, 1, {}, DCAXIS_OK, {gets, gets, gets}},
    {"state_0_ready_after_one_init", 0, 1, {}, DCAXIS_OK, {gets, gets, init, gets}},
    {"state_4_is_not_ready", 4, 1, {}, DCAXIS_OK, {gets, gets, init, gets}},
    {"state_255_is_not_ready", 255, 1, {}, DCAXIS_OK, {gets, gets, init, gets}},
    {"ready_after_the_second_init", 0, 2, {}, DCAXIS_OK, {gets, gets, init, gets, init, gets}},
    {"never_ready_fails_after_five_more_attempts", 0, 0, {}, DCAXIS_FAILED,
     std::vector{gets, gets, init, gets, init} + repeated(gets, 5)},
    // The last of the five attempts after the second "init" still counts.
    {"ready_at_the_fifth_attempt_after_the_second_init", 0, 2,
     {"none", "none", "none", "none", "none", "bad-crc", "bad-crc", "bad-crc", "bad-crc"}, DCAXIS_OK,
     std::vector{gets, gets, init, gets, init} + repeated(gets, 5)},
    {"no_good_status_after_the_second_init", 0, 2,
     {"none", "none", "none", "none", "none", "bad-crc", "bad-crc", "bad-crc", "bad-crc", "bad-crc"},
     DCAXIS_FAILED, std::vector{gets, gets, init, gets, init} + repeated(gets, 5)},
    // A ready controller whose first handshake status fails gets an "init" all the same.
    {"failed_first_handshake_status_sends_init", 2, 1, {"none", "bad-crc"}, DCAXIS_OK, {gets, gets, init, gets}},
    {"status_answers_at_the_fifth_attempt", 2, 1, {"none", "none", "bad-crc", "bad-crc", "bad-crc", "bad-crc"},
     DCAXIS_OK, repeated(gets, 7)},
    {"no_status_in_five_attempts", 2, 1, {"none", "none", "bad-crc", "bad-crc", "bad-crc", "bad-crc", "wrong-echo"},
     DCAXIS_FAILED, repeated(gets, 7)},
    {"failed_first_init", 0, 1, {"none", "none", "wrong-echo"}, DCAXIS_FAILED, {gets, gets, init}},
    {"failed_second_init", 0, 0, {"none", "none", "none", "none", "wrong-case"}, DCAXIS_FAILED,
     {gets, gets, init, gets, init}},
    // get_status failing ends it before the handshake, which would have sent "init".
    {"first_status_with_a_bad_checksum_sends_nothing_more", 0, 1, {"bad-crc"}, DCAXIS_FAILED, {gets}},
    {"first_status_with_a_wrong_echo_sends_nothing_more", 0, 1, {"wrong-echo"}, DCAXIS_FAILED, {gets}},
};

using entry_point = int32_t (*)(int32_t);

// The parameter pairs a function with a row, so one table serves both entry points.
// WithParamInterface adds the parameter alone, since device_test already brings the test base, the
// device handle and the simulated controller.
class handshake : public device_test, public ::testing::WithParamInterface<std::pair<entry_point, handshake_case>> {};

// The frame list is not cleared here, so a frame sent during the fixture's set-up would count
// against the row.
TEST_P(handshake, sends_what_the_controller_needs_and_no_more) {
    const auto& [function, c] = GetParam();
    sim.state(c.state);
    sim.control("inits " + std::to_string(c.inits_to_ready));
    // Queued before the call, one per reply. Once the list runs out, further replies come whole,
    // as the rows with an empty list rely on.
    for (const std::string& fault : c.faults) sim.fault(fault);
    stderr_capture log;
    EXPECT_EQ(function(device), c.result);
    EXPECT_EQ(received(sim), c.frames);
    EXPECT_EQ(log.text(), "") << "the handshake writes no line of its own";
}

std::string case_name(const ::testing::TestParamInfo<std::pair<entry_point, handshake_case>>& info) {
    return info.param.second.name;
}

// An empty list of names selects all rows. Otherwise rows come out in the table's order, not that
// of the names, and a name that matches no row adds nothing.
std::vector<std::pair<entry_point, handshake_case>> with(entry_point function, const std::vector<std::string>& names) {
    std::vector<std::pair<entry_point, handshake_case>> out;
    for (const handshake_case& c : handshake_cases)
        if (names.empty() || std::find(names.begin(), names.end(), c.name) != names.end()) out.emplace_back(function, c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(init_device, handshake, ::testing::ValuesIn(with(init_device, {})), case_name);
// The same steps under the other name: a few cases show it.
INSTANTIATE_TEST_SUITE_P(deinit_device, handshake,
                         ::testing::ValuesIn(with(deinit_device, {"state_2_gets_no_init", "state_0_ready_after_one_init",
                                                                  "never_ready_fails_after_five_more_attempts",
                                                                  "first_status_with_a_bad_checksum_sends_nothing_more"})),
                         case_name);

TEST(init_device, a_handle_that_is_no_port_fails_at_once) {
    stderr_capture log;
    EXPECT_EQ(init_device(-1), DCAXIS_FAILED);
    EXPECT_EQ(deinit_device(-1), DCAXIS_FAILED);
    EXPECT_EQ(log.text(), "");
}

// ---- opening --------------------------------------------------------------

TEST(open_device, a_ready_controller_is_opened_after_three_status_reads) {
    controller_session sim;
    const int32_t device = open_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(received(sim), (std::vector{gets, gets, gets}));
    // Comes after the frames are compared, because the stop would add a fourth frame.
    EXPECT_EQ(command_stop(device), DCAXIS_OK) << "the handle is one for work";
    EXPECT_EQ(close_device(device), DCAXIS_OK);
}

// The session's default number of "init" is enough here, so the frames are those of the row
// state_0_ready_after_one_init.
TEST(open_device, a_controller_that_needs_init_is_opened_ready) {
    controller_session sim;
    sim.state(0);
    const int32_t device = open_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_EQ(received(sim), (std::vector{gets, gets, init, gets}));
    EXPECT_EQ(close_device(device), DCAXIS_OK);
}

struct unusable_port {
    const char* name;
    std::vector<std::string> set_up;  // control lines
    std::vector<std::string> frames;
};

std::ostream& operator<<(std::ostream& out, const unusable_port& c) { return out << c.name; }

class open_device_fails : public ::testing::TestWithParam<unusable_port> {};

TEST_P(open_device_fails, and_leaves_the_port_closed) {
    controller_session sim;
    for (const std::string& line : GetParam().set_up) sim.control(line);
    // Taken once the session exists, so handles the session holds are in both counts and a
    // difference points to open_device.
    const std::size_t handles_before = open_handle_count();
    EXPECT_EQ(open_device(sim.path().c_str()), DCAXIS_NO_DEVICE);
    EXPECT_EQ(open_handle_count(), handles_before);
    EXPECT_EQ(received(sim), GetParam().frames);
    // Opened raw because that needs no answer: open_device would fail again on a controller that
    // is silent or never ready.
    const int32_t again = open_raw_device(sim.path().c_str());
    EXPECT_NE(again, DCAXIS_NO_DEVICE) << "the port can be opened again at once";
    close_device(again);
}

// The rows fail at different depths: never_ready goes through all ten frames of the handshake,
// while silent ends at the first "gets", since a failed get_status stops everything before the
// handshake.
INSTANTIATE_TEST_SUITE_P(
    ports, open_device_fails,
    ::testing::Values(
        unusable_port{"never_ready", {"state 0", "inits 0"}, std::vector{gets, gets, init, gets, init} + repeated(gets, 5)},
        // Nothing answers: the first status read waits out its 24 x 1 s time-out.
        unusable_port{"silent", {"silent on"}, {gets}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(open_device, a_missing_port_or_a_null_path_opens_nothing) {
    stderr_capture log;
    EXPECT_EQ(open_device("/dev/dcaxis-no-such-port"), DCAXIS_NO_DEVICE);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind(missing_port_line, 0), 0u) << "followed by the host's text";
    const std::size_t handles_before = open_handle_count();
    EXPECT_EQ(open_device(nullptr), DCAXIS_NO_DEVICE);
    EXPECT_EQ(open_handle_count(), handles_before);
    // The capture has covered both calls, so a count still at 1 shows that the null path wrote no
    // line.
    EXPECT_EQ(log.lines().size(), 1u);
}

// State 0 would make open_device send "init", so an empty frame list here shows that the raw open
// skips the status read as well as the handshake.
TEST(open_raw_device, a_controller_that_is_not_ready_is_opened_without_an_exchange) {
    controller_session sim;
    sim.state(0);
    const int32_t device = open_raw_device(sim.path().c_str());
    ASSERT_NE(device, DCAXIS_NO_DEVICE);
    EXPECT_TRUE(received(sim).empty());
    EXPECT_EQ(close_device(device), DCAXIS_OK);
}

// ---- probing --------------------------------------------------------------

struct probe_case {
    const char* name;
    std::vector<std::string> set_up;  // control lines
    int32_t result;
};

std::ostream& operator<<(std::ostream& out, const probe_case& c) { return out << c.name; }

class probe : public ::testing::TestWithParam<probe_case> {};

TEST_P(probe, accepts_only_this_make_and_leaves_no_port_open) {
    controller_session sim;
    for (const std::string& line : GetParam().set_up) sim.control(line);
    const std::size_t handles_before = open_handle_count();
    // The limit below follows from the probe's time-outs: 20 x 100 ms = 2 s for a silent port,
    // which leaves 2 s to spare. At the status read's 1 s per byte the same 20 bytes would take 20
    // s and fail the test.
    const auto start = std::chrono::steady_clock::now();
    {
        stderr_capture log;
        EXPECT_EQ(probe_device(sim.path().c_str()), GetParam().result);
        EXPECT_EQ(log.text(), "");
    }
    // Short time-outs: a silent port gives up after 20 bytes x 100 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(open_handle_count(), handles_before);
    // One "geti" whether the port is accepted or not: the probe neither repeats its request nor
    // goes on to the handshake.
    EXPECT_EQ(received(sim), std::vector{geti});
    const int32_t again = open_raw_device(sim.path().c_str());
    EXPECT_NE(again, DCAXIS_NO_DEVICE) << "the probe closed the port";
    close_device(again);
}

// A wrong identity, a damaged reply, a short one and silence all give the same result, so a caller
// cannot tell them apart by it. The partial reply stops at 10 of its 20 bytes.
INSTANTIATE_TEST_SUITE_P(
    controllers, probe,
    ::testing::Values(probe_case{"this_make", {}, DCAXIS_OK},
                      probe_case{"other_make_identity", {"identity ACME 01 DCAX0001"}, DCAXIS_DEVICE_LOST},
                      probe_case{"manufacturer_in_other_letter_case", {"identity qovr 01 DCAX0001"}, DCAXIS_DEVICE_LOST},
                      probe_case{"bad_checksum", {"fault bad-crc"}, DCAXIS_DEVICE_LOST},
                      probe_case{"wrong_echo", {"fault wrong-echo"}, DCAXIS_DEVICE_LOST},
                      probe_case{"short_reply", {"fault partial 10"}, DCAXIS_DEVICE_LOST},
                      probe_case{"silent", {"silent on"}, DCAXIS_DEVICE_LOST}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(probe_device, a_port_that_cannot_be_opened_is_not_accepted) {
    controller_session sim;
    stderr_capture log;
    const std::size_t handles_before = open_handle_count();
    EXPECT_EQ(probe_device("/dev/dcaxis-no-such-port"), DCAXIS_DEVICE_LOST);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind(missing_port_line, 0), 0u) << "followed by the host's text";
    EXPECT_EQ(probe_device(nullptr), DCAXIS_DEVICE_LOST);
    EXPECT_EQ(log.lines().size(), 1u) << "a null path opens nothing";
    if (!running_under_wine()) {
        // With the port held by this handle, the probe's own open must fail. The busy line is the
        // newest in the capture, hence back(), and the empty frame list shows that neither the raw
        // open nor the refused probe sent a request.
        const int32_t holder = open_raw_device(sim.path().c_str());
        ASSERT_NE(holder, DCAXIS_NO_DEVICE);
        EXPECT_EQ(probe_device(sim.path().c_str()), DCAXIS_DEVICE_LOST);
        EXPECT_EQ(log.lines().back(), "can't open device " + sim.path() + " due to: Device or resource busy");
        EXPECT_EQ(close_device(holder), DCAXIS_OK);
        EXPECT_TRUE(received(sim).empty());
    }
    EXPECT_EQ(open_handle_count(), handles_before);
}

}  // namespace
}  // namespace dcaxis::test
