// dcaxis_reopen against virtual controllers whose line hangs up, as an
// unplugged cable does: the same controller (by its serial number) is found
// again on the pty it has now, through the search path; one of another number
// on the old path is never taken for it; one that never comes back ends the
// wait as lost. After a reopen the status is read first and nothing is resent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dcaxis_core.h"
#include "dcaxis_core.hpp"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

const bytes geti = {'g', 'e', 't', 'i'};
const bytes gser = {'g', 's', 'e', 'r'};
const bytes gets = {'g', 'e', 't', 's'};

// A number of this test process's own: a pty that a controller leaves may
// come to another test's controller at once, which must not be this one.
const uint32_t serial_number = 0x40000000u | static_cast<uint32_t>(::getpid());

std::string hex_le32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X", value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF,
                  value >> 24);
    return text;
}
const std::string serial_hex = hex_le32(serial_number);
constexpr uint32_t long_wait_ms = 60000;  // a bound for what must come much sooner

// A status payload of `state` at `position` (status3, bytes 2-5), the rest 0.
std::string status_payload(int state, uint32_t position) {
    char text[64];
    std::snprintf(text, sizeof text, "%02X 00 %02X %02X %02X %02X 00 00 00 00 00 00 00 00 00 00 00 00", state,
                  position & 0xFF, (position >> 8) & 0xFF, (position >> 16) & 0xFF, position >> 24);
    return text;
}

class reopen : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dcaxis-reopen-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        const std::string search_path = folder.string();
        dcaxis_set_port_search_path(search_path.c_str());
        before = std::make_unique<controller_session>();
        before->payload("gser", serial_hex);
    }
    void TearDown() override {
        dcaxis_close(controller);
        dcaxis_set_port_search_path(nullptr);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // Opened by its serial number, the controller's pty linked as "axis".
    void open_by_serial() {
        fs::create_symlink(before->path(), folder / "axis");
        dcaxis_outcome detail{};
        ASSERT_EQ(dcaxis_open_serial(serial_number, &controller, &detail), DCAXIS_DONE) << detail.reason;
        ASSERT_EQ(dcaxis_set_timeout(controller, 500), DCAXIS_DONE);
    }

    // The controller comes back on a new pty with the same number, linked
    // under `name`; started before the old one hangs up, so that the kernel
    // cannot hand it the old pty's number.
    controller_session& plug_back(const std::string& name = "axis-again") {
        after = std::make_unique<controller_session>();
        after->payload("gser", serial_hex);
        fs::create_symlink(after->path(), folder / name);
        return *after;
    }

    std::vector<int32_t> status() {
        std::vector<int32_t> values(9);
        EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values.data(), 9), DCAXIS_DONE);
        return values;
    }

    fs::path folder;
    std::unique_ptr<controller_session> before, after;
    dcaxis_controller* controller = nullptr;
};

TEST_F(reopen, finds_the_controller_on_its_new_port_and_reads_its_status_before_anything_else) {
    open_by_serial();
    const std::string old_path = dcaxis_path(controller);
    before->payload("gets", status_payload(2, 1200));
    EXPECT_EQ(status()[3], 1200);
    controller_session& back = plug_back();
    back.payload("gets", status_payload(2, 1200));
    before->control("hangup");
    int32_t values[9];
    EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9), DCAXIS_LOST);
    EXPECT_STREQ(dcaxis_result_text(DCAXIS_LOST), "device lost");

    dcaxis_reopen_report report{};
    ASSERT_EQ(dcaxis_reopen(controller, long_wait_ms, &report), DCAXIS_DONE);
    const std::string new_path = (folder / "axis-again").string();
    EXPECT_EQ(std::string(dcaxis_path(controller)), new_path);
    EXPECT_EQ(std::string(report.path_before), old_path);
    EXPECT_EQ(std::string(report.path_now), new_path);
    EXPECT_EQ(report.port_changed, 1);
    EXPECT_EQ(report.status_known, 1);
    EXPECT_EQ(report.position_before, 1200);
    EXPECT_EQ(report.position_now, 1200);
    EXPECT_EQ(report.position_jumped, 0);
    EXPECT_EQ(report.restarted, 0);
    EXPECT_EQ(report.status[3], 1200);
    EXPECT_EQ(back.frames(), (std::vector<bytes>{geti, gser, gets})) << "asked who it is, then its status, no more";
    char text[512];
    dcaxis_reopen_text(&report, text, sizeof text);
    EXPECT_EQ(std::string(text), "back on " + new_path + " (was " + old_path + "); state and position as before");
    EXPECT_EQ(status()[3], 1200) << "the object works on its new port";
}

TEST_F(reopen, says_that_the_position_jumped_and_the_controller_restarted_and_resends_nothing) {
    open_by_serial();
    before->payload("gets", status_payload(2, 500));
    status();
    ASSERT_EQ(dcaxis_move(controller, 90000), DCAXIS_DONE);
    controller_session& back = plug_back();
    back.payload("gets", status_payload(0, 0));  // powered on anew: it waits for its init
    before->control("hangup");

    dcaxis_reopen_report report{};
    ASSERT_EQ(dcaxis_reopen(controller, long_wait_ms, &report), DCAXIS_DONE);
    EXPECT_EQ(report.position_before, 500);
    EXPECT_EQ(report.position_now, 0);
    EXPECT_EQ(report.position_jumped, 1);
    EXPECT_EQ(report.state_before, 2);
    EXPECT_EQ(report.state_now, 0);
    EXPECT_EQ(report.restarted, 1);
    EXPECT_EQ(back.frames(), (std::vector<bytes>{geti, gser, gets})) << "no move, no init resent";
    char text[512];
    const std::size_t length = dcaxis_reopen_text(&report, text, sizeof text);
    EXPECT_EQ(length, std::string(text).size());
    EXPECT_NE(std::string(text).find("; the position jumped from 500 to 0; the controller restarted (state 0"),
              std::string::npos)
        << text;
    char cut[12];
    EXPECT_EQ(dcaxis_reopen_text(&report, cut, sizeof cut), length) << "the whole length, however little room";
    EXPECT_EQ(std::string(cut), std::string(text).substr(0, sizeof cut - 1));
}

TEST_F(reopen, a_controller_that_comes_back_while_it_waits_is_found) {
    open_by_serial();
    before->control("hangup");
    // The old link leads to another controller meanwhile, which shows the rounds.
    controller_session stranger;
    fs::remove(folder / "axis");
    fs::create_symlink(stranger.path(), folder / "axis");
    auto waiting = std::async(std::launch::async, [this] { return dcaxis_reopen(controller, long_wait_ms, nullptr); });
    stranger.await_frames(4);  // two rounds have found nothing
    controller_session late;
    late.payload("gser", serial_hex);
    fs::create_symlink(late.path(), folder / "axis-late");
    ASSERT_EQ(waiting.get(), DCAXIS_DONE);
    EXPECT_EQ(std::string(dcaxis_path(controller)), (folder / "axis-late").string());
    EXPECT_EQ(late.frames(), (std::vector<bytes>{geti, gser, gets}));
    dcaxis_close(controller);
    controller = nullptr;
}

TEST_F(reopen, a_different_controller_on_the_old_path_is_refused_and_the_wait_ends_lost_at_its_time_out) {
    open_by_serial();
    ASSERT_EQ(std::string(dcaxis_path(controller)), (folder / "axis").string()) << "found through its link";
    dcaxis_outcome detail{};
    controller_session stranger;  // the simulator's own number, not this one
    before->control("hangup");
    fs::remove(folder / "axis");
    fs::create_symlink(stranger.path(), folder / "axis");

    constexpr uint32_t wait_ms = 400;
    const auto start = steady::now();
    EXPECT_EQ(dcaxis_reopen(controller, wait_ms, nullptr), DCAXIS_LOST);
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(wait_ms)) << "it looked until its time-out";
    dcaxis_last_outcome(controller, &detail);
    EXPECT_EQ(detail.result, DCAXIS_LOST);
    EXPECT_NE(std::string(detail.reason).find("serial number " + std::to_string(serial_number)), std::string::npos)
        << detail.reason;
    const std::vector<bytes> frames = stranger.frames();
    ASSERT_FALSE(frames.empty()) << "the old path was asked";
    for (std::size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], i % 2 == 0 ? geti : gser) << "only asked who it is, frame " << i;
    int32_t values[9];
    EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9), DCAXIS_PORT_ERROR)
        << "no port after a reopen that failed";
    dcaxis_controller* other = nullptr;
    EXPECT_EQ(dcaxis_open(stranger.path().c_str(), 1, &other, nullptr), DCAXIS_DONE) << "the stranger left free";
    dcaxis_close(other);
}

TEST_F(reopen, a_controller_that_never_comes_back_is_lost_once_the_wait_has_passed) {
    open_by_serial();
    before->control("hangup");
    fs::remove(folder / "axis");  // as an unplugged device's node goes
    for (const uint32_t wait_ms : {0u, 300u}) {
        SCOPED_TRACE(wait_ms);
        const auto start = steady::now();
        EXPECT_EQ(dcaxis_reopen(controller, wait_ms, nullptr), DCAXIS_LOST);
        EXPECT_GE(steady::now() - start, std::chrono::milliseconds(wait_ms));
    }
    // It may come back later still.
    plug_back();
    EXPECT_EQ(dcaxis_reopen(controller, long_wait_ms, nullptr), DCAXIS_DONE);
}

TEST_F(reopen, an_interrupt_ends_the_wait) {
    open_by_serial();
    before->control("hangup");
    auto waiting = std::async(std::launch::async, [this] { return dcaxis_reopen(controller, long_wait_ms, nullptr); });
    // An interrupt before the call has begun has no effect: again until it ends.
    while (waiting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) dcaxis_interrupt(controller);
    EXPECT_EQ(waiting.get(), DCAXIS_CANCELLED);
}

TEST_F(reopen, a_controller_whose_number_is_not_known_is_not_reopened) {
    fs::create_symlink(before->path(), folder / "axis");
    dcaxis_outcome detail{};
    ASSERT_EQ(dcaxis_open(before->path().c_str(), 0, &controller, &detail), DCAXIS_DONE);
    EXPECT_EQ(dcaxis_reopen(controller, 0, nullptr), DCAXIS_BAD_ARGUMENT);
    dcaxis_last_outcome(controller, &detail);
    EXPECT_NE(std::string(detail.reason).find("serial number"), std::string::npos);
    EXPECT_EQ(status().size(), 9u) << "refused before its port was touched";
    int32_t number = 0;
    ASSERT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_SERIAL_NUMBER, &number, 1), DCAXIS_DONE);
    EXPECT_EQ(dcaxis_reopen(controller, long_wait_ms, nullptr), DCAXIS_DONE) << "once it has read its number";
    EXPECT_EQ(std::string(dcaxis_path(controller)), before->path()) << "on its old path, which it still has";
}

TEST_F(reopen, the_cpp_object_reopens_too) {
    fs::create_symlink(before->path(), folder / "axis");
    dcaxis::controller axis;
    ASSERT_TRUE(axis.open_serial(serial_number));
    plug_back();
    before->control("hangup");
    dcaxis_reopen_report report{};
    ASSERT_TRUE(axis.reopen(long_wait_ms, &report));
    EXPECT_EQ(axis.path(), (folder / "axis-again").string());
    EXPECT_EQ(dcaxis::reopen_text(report), "back on " + axis.path() + " (was " + report.path_before + "); at position 0");
}

}  // namespace
}  // namespace dcaxis::test
