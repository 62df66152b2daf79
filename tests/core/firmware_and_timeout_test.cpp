// The core's firmware update (its progress, and a cancel honoured only before
// the reset) and its time-out, which bounds a whole exchange however the
// reply trickles in.
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

const std::string image = "@0000C000\n31 40 00 C0\n@0000FFFE\n00 C0\nq\n";

struct progress_log {
    std::vector<uint32_t> sent;
    uint32_t total = 0;
    int32_t answer = 0;  // what the report returns: non-zero cancels
};

extern "C" int32_t note_progress(void* context, uint32_t sent, uint32_t total) {
    auto* log = static_cast<progress_log*>(context);
    log->sent.push_back(sent);
    log->total = total;
    return log->answer;
}

using core_update = core_test;

TEST_F(core_update, reports_its_progress_from_nothing_to_the_whole_image) {
    progress_log log;
    ASSERT_EQ(dcaxis_update_firmware(controller, image.data(), static_cast<uint32_t>(image.size()), note_progress, &log),
              DCAXIS_DONE);
    EXPECT_EQ(log.total, image.size());
    ASSERT_GE(log.sent.size(), 2u);
    EXPECT_EQ(log.sent.front(), 0u);
    EXPECT_EQ(log.sent.back(), image.size());
    EXPECT_TRUE(std::is_sorted(log.sent.begin(), log.sent.end()));
    EXPECT_EQ(sim.control("mode"), "firmware");
}

TEST_F(core_update, a_cancel_before_the_reset_sends_nothing) {
    progress_log log;
    log.answer = 1;
    sim.clear();
    EXPECT_EQ(dcaxis_update_firmware(controller, image.data(), static_cast<uint32_t>(image.size()), note_progress, &log),
              DCAXIS_CANCELLED);
    EXPECT_EQ(log.sent, std::vector<uint32_t>{0});
    EXPECT_TRUE(sim.frames().empty());
}

TEST_F(core_update, a_stop_after_the_reset_waits_for_the_update_to_end) {
    sim.clear();
    auto update = std::async(std::launch::async, [this] {
        return dcaxis_update_firmware(controller, image.data(), static_cast<uint32_t>(image.size()), nullptr, nullptr);
    });
    sim.await_frames(3);  // reset, connect, the first section: in its 500 ms pause
    dcaxis_stop_now(controller);
    EXPECT_EQ(update.get(), DCAXIS_DONE) << "the controller is not left in its boot loader";
    EXPECT_EQ(sim.control("mode"), "firmware");
    const std::vector<bytes> frames = sim.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (bytes{'s', 't', 'o', 'p'})) << "the stop comes once the update is done";
}

TEST_F(core_update, a_trickling_reply_ends_at_the_exchanges_time_out) {
    // One byte every 200 ms: the 24 bytes of the status would take 4.8 s,
    // and the 50 functions' rules (one second per byte, one between two)
    // would read them all.
    ASSERT_EQ(dcaxis_set_timeout(controller, 1000), DCAXIS_DONE);
    sim.fault("split 1 200");
    int32_t values[9];
    const auto start = steady::now();
    EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9), DCAXIS_SHORT_REPLY);
    EXPECT_LT(seconds_since(start), 2.0);
    const dcaxis_outcome detail = last();
    EXPECT_GE(detail.received, 3u);
    EXPECT_LE(detail.received, 7u);
}

}  // namespace
}  // namespace dcaxis::test
