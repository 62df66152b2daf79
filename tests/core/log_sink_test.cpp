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

// The lines of one level, in order.
std::vector<std::string> of_level(const collected& into, dcaxis_log_level level) {
    std::vector<std::string> lines;
    for (const captured_line& line : into.lines)
        if (line.level == level) lines.push_back(line.text);
    return lines;
}

class log_sink : public ::testing::Test {
protected:
    void TearDown() override { dcaxis_set_log(nullptr, DCAXIS_LOG_NONE, nullptr); }

    // A controller opened without its handshake, quick to time out.
    static dcaxis_controller* open_quick(controller_session& sim) {
        dcaxis_controller* controller = nullptr;
        EXPECT_EQ(dcaxis_open(sim.path().c_str(), 1, &controller, nullptr), DCAXIS_DONE);
        if (controller) EXPECT_EQ(dcaxis_set_timeout(controller, 300), DCAXIS_DONE);
        return controller;
    }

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

// The boot loader's warnings reach a sink as whole lines, without the line
// feed the 50 functions' standard error carries after them; when nothing at
// all came there is no warning of words nobody sent, only the call's "no reply".
TEST_F(log_sink, hears_the_boot_loaders_warnings_as_lines_and_silence_as_no_reply) {
    controller_session sim;
    dcaxis_controller* controller = open_quick(sim);
    ASSERT_NE(controller, nullptr);
    const std::string outcome_prefix = sim.path() + ": ask for firmware: ";
    struct {
        const char* reply;  // to the presence query; null: none at all
        std::vector<std::string> warnings;
        std::string outcome;
    } const cases[] = {
        {"00 00 00 00 00 00 00 00", {"service command G1 expected 6731, received 0:0"}, "wrong echo (00 00 00 00 came)"},
        {"12 34 56 78 79 79 C1 4E", {"service command G1 expected 6731, received 78563412:7979"},
         "wrong echo (12 34 56 78 came)"},
        {nullptr, {}, "no reply (0 of 8 bytes)"},
    };
    for (const auto& c : cases) {
        collected into;
        dcaxis_set_log(collect, DCAXIS_LOG_OUTCOME, &into);
        sim.control(c.reply ? std::string("fault-on presence reply ") + c.reply : std::string("fault-on presence silence"));
        int32_t present = 0;
        EXPECT_NE(dcaxis_has_firmware(controller, &present), DCAXIS_DONE);
        dcaxis_set_log(nullptr, DCAXIS_LOG_NONE, nullptr);
        EXPECT_EQ(of_level(into, DCAXIS_LOG_WARNING), c.warnings) << (c.reply ? c.reply : "silence");
        EXPECT_EQ(of_level(into, DCAXIS_LOG_OUTCOME), std::vector<std::string>{outcome_prefix + c.outcome});
    }
    dcaxis_close(controller);
}

// At the frame level each exchange's request and reply, byte by byte, as
// the port carried them: a reply that came in part or not at all says so.
TEST_F(log_sink, at_the_frame_level_shows_each_frame_sent_and_received) {
    controller_session sim;
    dcaxis_controller* controller = open_quick(sim);
    ASSERT_NE(controller, nullptr);
    struct {
        const char* fault;  // for the reply to "stop"; empty: none
        dcaxis_result result;
        const char* received;
    } const cases[] = {
        {"", DCAXIS_DONE, "received 4 bytes: 73 74 6F 70"},
        {"partial 3", DCAXIS_SHORT_REPLY, "received 3 of 4 bytes: 73 74 6F"},
        {"silence", DCAXIS_NO_REPLY, "received 0 of 4 bytes"},
        {"wrong-echo", DCAXIS_WRONG_ECHO, nullptr},  // whatever came, all 4 of 4
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        collected into;
        dcaxis_set_log(collect, DCAXIS_LOG_FRAME, &into);
        if (*c.fault) sim.fault(c.fault);
        sim.clear();
        EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), c.result);
        const std::vector<std::string> frames = of_level(into, DCAXIS_LOG_FRAME);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], "sent 4 bytes: " + hex(sim.last_frame()));
        if (c.received) {
            EXPECT_EQ(frames[1], c.received);
        } else {
            EXPECT_EQ(frames[1].rfind("received 4 bytes: ", 0), 0u) << frames[1];
            EXPECT_NE(frames[1], "received 4 bytes: 73 74 6F 70");
        }
    }
    // A reading: the request as the controller got it, then the whole reply,
    // which ends with the code's echo.
    collected into;
    dcaxis_set_log(collect, DCAXIS_LOG_FRAME, &into);
    sim.clear();
    int32_t status[9] = {};
    ASSERT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, status, 9), DCAXIS_DONE);
    const std::vector<std::string> frames = of_level(into, DCAXIS_LOG_FRAME);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], "sent 4 bytes: " + hex(sim.last_frame()));
    const std::string& reply = frames[1];
    EXPECT_EQ(reply.rfind("received ", 0), 0u) << reply;
    EXPECT_EQ(reply.find(" of "), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 11), hex(sim.last_frame())) << reply;
    dcaxis_close(controller);
}

// At the outcome level one line for each call once it has ended: the port,
// what the call did and what came of it, with the detail that says more.
TEST_F(log_sink, at_the_outcome_level_says_what_came_of_each_call) {
    controller_session sim;
    dcaxis_controller* controller = open_quick(sim);
    ASSERT_NE(controller, nullptr);
    const std::string port = sim.path() + ": ";
    int32_t status[9] = {}, engine[8] = {};
    struct {
        const char* fault;  // for the call's reply; empty: none
        dcaxis_result (*call)(dcaxis_controller*, int32_t*, int32_t*);
        const char* line;   // after the port; a prefix where the bytes vary
    } const cases[] = {
        {"", [](dcaxis_controller* c, int32_t*, int32_t*) { return dcaxis_command(c, DCAXIS_STOP); }, "stop: done"},
        {"silence", [](dcaxis_controller* c, int32_t*, int32_t*) { return dcaxis_command(c, DCAXIS_HOME); },
         "home: no reply (0 of 4 bytes)"},
        {"partial 3", [](dcaxis_controller* c, int32_t*, int32_t*) { return dcaxis_move(c, 10); },
         "move: short reply (3 of 4 bytes)"},
        {"wrong-echo", [](dcaxis_controller* c, int32_t*, int32_t*) { return dcaxis_movr(c, 10); },
         "move by: wrong echo ("},
        {"", [](dcaxis_controller* c, int32_t* s, int32_t*) { return dcaxis_read_group(c, DCAXIS_GROUP_STATUS, s, 9); },
         "read status: done"},
        {"", [](dcaxis_controller* c, int32_t*, int32_t* e) { return dcaxis_write_group(c, DCAXIS_GROUP_ENGINE, e, 99); },
         "write engine: bad argument (values: one per field of the group)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        collected into;
        dcaxis_set_log(collect, DCAXIS_LOG_OUTCOME, &into);
        if (*c.fault) sim.fault(c.fault);
        c.call(controller, status, engine);
        EXPECT_TRUE(of_level(into, DCAXIS_LOG_FRAME).empty()) << "frames below the frame level";
        const std::vector<std::string> outcomes = of_level(into, DCAXIS_LOG_OUTCOME);
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].rfind(port + c.line, 0), 0u) << outcomes[0];
    }
    // Setting the time-out is no call on the controller; a warning's level
    // gets no outcomes.
    collected quiet, warnings;
    dcaxis_set_log(collect, DCAXIS_LOG_OUTCOME, &quiet);
    EXPECT_EQ(dcaxis_set_timeout(controller, 500), DCAXIS_DONE);
    EXPECT_TRUE(quiet.lines.empty());
    dcaxis_set_log(collect, DCAXIS_LOG_WARNING, &warnings);
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_DONE);
    EXPECT_TRUE(warnings.lines.empty());
    dcaxis_close(controller);
}

// Below the frame level a sink gets no frame, however many exchanges run.
TEST_F(log_sink, below_the_frame_level_gets_no_frames) {
    controller_session sim;
    dcaxis_controller* controller = nullptr;
    for (const dcaxis_log_level level : {DCAXIS_LOG_ERROR, DCAXIS_LOG_WARNING}) {
        collected into;
        dcaxis_set_log(collect, level, &into);
        ASSERT_EQ(dcaxis_open(sim.path().c_str(), 0, &controller, nullptr), DCAXIS_DONE);
        EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_DONE);
        dcaxis_close(controller);
        EXPECT_TRUE(into.lines.empty()) << into.lines.front().text;
    }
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

// The 50 functions' exchanges log no frames, neither to standard error nor
// to a sink that takes them.
TEST_F(log_sink, the_facades_exchanges_log_no_frames) {
    controller_session sim;
    collected into;
    dcaxis_set_log(collect, DCAXIS_LOG_FRAME, &into);
    stderr_capture log;
    const int32_t device = open_device(sim.path().c_str());
    ASSERT_NE(device, -1);
    EXPECT_EQ(command_stop(device), 0);
    status_t status{};
    EXPECT_EQ(get_status(device, &status), 0);
    EXPECT_EQ(close_device(device), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_TRUE(into.lines.empty());
}

}  // namespace
}  // namespace dcaxis::test
