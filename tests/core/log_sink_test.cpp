// The core writes nothing unless the program gives it a sink, and then every
// line it has, at its level; the sink is the process's, not the facade's.
#include <mutex>
#include <string>
#include <vector>

#include "dcaxis.h"
#include "tests/core/core_fixture.h"
#include "tests/support/stderr_capture.h"

namespace dcaxis::test {
namespace {

struct captured_line {
    dcaxis_log_level level;
    std::string text;
};

struct collected {
    std::mutex guard;
    std::vector<captured_line> lines;
};

extern "C" void collect(void* context, dcaxis_log_level level, const char* line) {
    auto* into = static_cast<collected*>(context);
    const std::lock_guard<std::mutex> lock(into->guard);
    into->lines.push_back({level, line});
}

class log_sink : public ::testing::Test {
protected:
    void TearDown() override { dcaxis_set_log(nullptr, DCAXIS_LOG_NONE, nullptr); }

    static dcaxis_result open_missing() {
        dcaxis_controller* controller = nullptr;
        return dcaxis_open(missing_port_path().c_str(), 0, &controller, nullptr);
    }
};

TEST_F(log_sink, without_one_the_core_writes_nothing) {
    stderr_capture log;
    EXPECT_EQ(open_missing(), DCAXIS_PORT_ERROR);
    EXPECT_EQ(log.text(), "");
}

TEST_F(log_sink, receives_the_line_the_facade_would_write_without_its_line_feed) {
    collected into;
    dcaxis_set_log(collect, DCAXIS_LOG_WARNING, &into);
    stderr_capture log;
    EXPECT_EQ(open_missing(), DCAXIS_PORT_ERROR);
    EXPECT_EQ(log.text(), "") << "lines go to the sink, not to standard error";
    ASSERT_EQ(into.lines.size(), 1u);
    EXPECT_EQ(into.lines[0].level, DCAXIS_LOG_ERROR);
    std::string expected = "can't open device " + missing_port_path() + " due to: " + system_text(host_error::missing_file);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    EXPECT_EQ(into.lines[0].text, expected);
}

TEST_F(log_sink, keeps_lines_below_its_level_out) {
    controller_session sim;
    dcaxis_controller* controller = nullptr;
    ASSERT_EQ(dcaxis_open(sim.path().c_str(), 1, &controller, nullptr), DCAXIS_DONE);
    collected errors_only, warnings;
    const char refused_line[] = "service command 4437 expected 1155:0, received 1155:6";
    struct {
        collected* into;
        dcaxis_log_level level;
        std::size_t lines;
    } const cases[] = {{&errors_only, DCAXIS_LOG_ERROR, 0}, {&warnings, DCAXIS_LOG_WARNING, 1}};
    for (const auto& c : cases) {
        dcaxis_set_log(collect, c.level, c.into);
        sim.control("refuse key");
        EXPECT_EQ(dcaxis_write_key(controller, 1), DCAXIS_WRONG_ECHO);
        ASSERT_EQ(c.into->lines.size(), c.lines);
        if (c.lines) EXPECT_EQ(c.into->lines[0].text, refused_line);
    }
    dcaxis_close(controller);
}

TEST_F(log_sink, leaves_the_facades_lines_on_standard_error) {
    collected into;
    dcaxis_set_log(collect, DCAXIS_LOG_WARNING, &into);
    stderr_capture log;
    EXPECT_EQ(open_raw_device(missing_port_path().c_str()), DCAXIS_NO_DEVICE);
    EXPECT_EQ(log.text(), "can't open device " + missing_port_path() + " due to: " +
                              system_text(host_error::missing_file) + "\n");
    EXPECT_TRUE(into.lines.empty());
}

}  // namespace
}  // namespace dcaxis::test
