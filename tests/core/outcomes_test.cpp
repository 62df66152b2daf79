// Every outcome of the core, each produced by what the virtual controller
// does (or by what the caller gives), with the detail that goes with it.
#include <cerrno>
#include <cstring>
#include <string>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {
namespace {

using core_outcomes = core_test;

// One row of the table: the fault the virtual controller is told to make, and what the core must
// then report for a status reading.
struct reply_fault_case {
    const char* fault;
    dcaxis_result result;
    uint32_t received;  // of the 24 bytes of the status reply
};

// WithParamInterface is mixed into core_test rather than taking TestWithParam, which would bring
// in a second ::testing::Test base.
class status_reply_faults : public core_test, public ::testing::WithParamInterface<reply_fault_case> {};

TEST_P(status_reply_faults, say_what_came_back) {
    const reply_fault_case& c = GetParam();
    sim.fault(c.fault);
    // Filled with a pattern that a zeroed or partly written array would not match, so the check at
    // the end can tell that nothing was stored.
    int32_t values[9];
    for (int32_t& v : values) v = 0x5A5A5A5A;
    EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9), c.result);
    const dcaxis_outcome detail = last();
    EXPECT_EQ(detail.result, c.result);
    EXPECT_EQ(detail.received, c.received);
    // The expected length does not shrink with what came: with "partial 5" the detail reads 5 of
    // 24.
    EXPECT_EQ(detail.expected, 24u);
    // A checksum mismatch is the one failure that still hands out values. No case below has that
    // result, so the check runs for all of them.
    if (c.result != DCAXIS_CHECKSUM_MISMATCH)
        for (int32_t v : values) EXPECT_EQ(v, 0x5A5A5A5A) << "a failed reading leaves the values alone";
}

// The lengths cover nothing, a part and one byte too few (23 of 24). The wrong echo comes at full
// length, so only its content can fail it.
INSTANTIATE_TEST_SUITE_P(faults, status_reply_faults,
                         ::testing::Values(reply_fault_case{"silence", DCAXIS_NO_REPLY, 0},
                                           reply_fault_case{"partial 5", DCAXIS_SHORT_REPLY, 5},
                                           reply_fault_case{"partial 23", DCAXIS_SHORT_REPLY, 23},
                                           reply_fault_case{"wrong-echo", DCAXIS_WRONG_ECHO, 24}),
                         [](const auto& info) {
                             // GoogleTest takes no blanks or hyphens in a test name, so "partial
                             // 5" becomes "partial_5" and "wrong-echo" becomes "wrong_echo".
                             std::string name = info.param.fault;
                             for (char& ch : name)
                                 if (ch == ' ' || ch == '-') ch = '_';
                             return name;
                         });

TEST_F(core_outcomes, a_wrong_echo_keeps_the_bytes_that_came_in_its_place) {
    sim.fault("wrong-case");
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_WRONG_ECHO);
    // The echo came in upper case, which shows that the comparison heeds case. The text is built
    // with its length of 4, so it needs no zero byte after it.
    const dcaxis_outcome detail = last();
    ASSERT_EQ(detail.came_length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(detail.came), 4), "STOP");
}

TEST_F(core_outcomes, a_checksum_mismatch_keeps_both_checksums_and_the_unverified_values) {
    sim.fault("bad-crc");
    int32_t values[3] = {};
    EXPECT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_MOVE, values, 3), DCAXIS_CHECKSUM_MISMATCH);
    // Taken before the second reading, so that the detail is that of the failed one.
    const dcaxis_outcome detail = last();
    // The fault inverts the checksum's bytes.
    EXPECT_EQ(detail.checksum_read, detail.checksum_computed ^ 0xFFFFu);
    // The fault is not switched off here, so this reading can only succeed because the fault
    // struck a single reply. Its values passed the checksum and serve as the measure for the
    // unverified ones.
    int32_t verified[3] = {};
    ASSERT_EQ(dcaxis_read_group(controller, DCAXIS_GROUP_MOVE, verified, 3), DCAXIS_DONE);
    EXPECT_EQ(std::vector<int32_t>(values, values + 3), std::vector<int32_t>(verified, verified + 3));
}

TEST_F(core_outcomes, a_line_that_goes_away_is_a_lost_device_with_the_systems_code) {
    sim.fault("hang-up");
    EXPECT_EQ(dcaxis_command(controller, DCAXIS_STOP), DCAXIS_LOST);
    const dcaxis_outcome detail = last();
    // Wine ends the read that waits as the pty hangs up with a broken pipe (109).
    EXPECT_EQ(detail.system_code, running_under_wine() ? 109u : static_cast<uint32_t>(EIO));
    EXPECT_STRNE(detail.system_text, "");
}

// A line that went away between two calls is met before the next request's
// reply is awaited: by the purge (a tty refuses it with EIO), or by the write
// (wine's "not ready"). Lost either way, not a port error, whatever the call.
TEST_F(core_outcomes, a_line_gone_between_calls_is_a_lost_device_before_the_reply) {
    // Unlike the fault in the test above, which strikes while a call waits, this takes the line
    // away before any of the calls below begins.
    sim.control("hangup");
    // Lambdas without captures convert to a plain function pointer, so calls with different
    // parameters fit one table.
    struct {
        const char* what;
        dcaxis_result (*call)(dcaxis_controller*);
    } const calls[] = {
        {"an action", [](dcaxis_controller* c) { return dcaxis_command(c, DCAXIS_ZERO); }},
        {"a reading", [](dcaxis_controller* c) {
             int32_t values[9];
             return dcaxis_read_group(c, DCAXIS_GROUP_STATUS, values, 9);
         }},
        {"a move", [](dcaxis_controller* c) { return dcaxis_move(c, 10); }},
    };
    // The handle is not reopened between the calls, so the second and third also show that a line
    // already reported lost is reported lost again.
    for (const auto& c : calls) {
        const dcaxis_result result = c.call(controller);
        const dcaxis_outcome detail = last();
        EXPECT_EQ(result, DCAXIS_LOST) << c.what << ": " << detail.system_code << " " << detail.system_text;
        EXPECT_EQ(detail.result, DCAXIS_LOST) << c.what;
        // Only a code other than 0 is asked for, since the code depends on the host and on the
        // step that met the loss.
        EXPECT_NE(detail.system_code, 0u) << c.what;
        EXPECT_STRNE(detail.system_text, "") << c.what;
    }
}

TEST_F(core_outcomes, a_boot_loader_that_refuses_a_frame_is_a_wrong_echo_with_its_words) {
    sim.control("refuse key 3");  // the key word echoed with status 3 (bad data)
    EXPECT_EQ(dcaxis_write_key(controller, 0x12345678), DCAXIS_WRONG_ECHO);
    const dcaxis_outcome detail = last();
    // The third byte is the status 3 asked for above. The fourth counts towards the length but is
    // not compared.
    ASSERT_EQ(detail.came_length, 4u);
    EXPECT_EQ(detail.came[0], 0x55);
    EXPECT_EQ(detail.came[1], 0x11);
    EXPECT_EQ(detail.came[2], 0x03);
}

TEST_F(core_outcomes, a_silent_boot_loader_is_no_reply_not_a_checksum) {
    sim.control("fault-on connect silence");
    // The image is well formed, so it is not refused as damaged before the boot loader is
    // addressed. The size passed leaves out the literal's closing zero byte.
    static const char image[] = "@0000C000\n31 40\nq\n";
    EXPECT_EQ(dcaxis_update_firmware(controller, image, sizeof image - 1, nullptr, nullptr), DCAXIS_NO_REPLY);
    EXPECT_EQ(last().expected, 6u);
}

TEST_F(core_outcomes, an_answer_of_another_make_is_not_this_make) {
    sim.control("identity ABCD EF 12345678");
    dcaxis_outcome detail{};
    // Wine does not refuse a second open of a COM port.
    if (!running_under_wine())
        EXPECT_EQ(dcaxis_probe(sim.path().c_str(), &detail), DCAXIS_PORT_ERROR) << "the port is ours while it is open";
    // The probe opens the port itself, so the fixture's handle has to give it up first. The
    // pointer is then cleared so that nothing later uses or closes the old handle.
    dcaxis_close(controller);
    controller = nullptr;
    EXPECT_EQ(dcaxis_probe(sim.path().c_str(), &detail), DCAXIS_NOT_THIS_MAKE);
    EXPECT_EQ(detail.result, DCAXIS_NOT_THIS_MAKE);
}

TEST(core_open, a_missing_port_is_a_port_error_with_the_systems_code_and_text) {
    // Starts as a pointer that is not null, so the check for null proves that the failed open
    // wrote to it.
    dcaxis_controller* controller = reinterpret_cast<dcaxis_controller*>(1);
    dcaxis_outcome detail{};
    EXPECT_EQ(dcaxis_open(missing_port_path().c_str(), 0, &controller, &detail), DCAXIS_PORT_ERROR);
    EXPECT_EQ(controller, nullptr);
    EXPECT_EQ(detail.result, DCAXIS_PORT_ERROR);
    EXPECT_NE(detail.system_code, 0u);
    EXPECT_EQ(detail.system_text, system_text(host_error::missing_file));
}

TEST_F(core_outcomes, refused_arguments_send_nothing_and_say_why) {
    // Drops the frames recorded so far, so that the check for no frames below counts these calls
    // alone.
    sim.clear();
    int32_t values[9] = {};
    // The calls are made while the table is initialised, from top to bottom; the loop after it
    // only compares results. The reason is therefore looked at once, after all of them.
    struct {
        const char* what;
        dcaxis_result result;
    } const cases[] = {
        {"a count that is not the group's", dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 8)},
        {"a group that is only read, written",
         dcaxis_write_group(controller, DCAXIS_GROUP_STATUS, values, 9)},
        {"a group outside the enum", dcaxis_read_group(controller, static_cast<dcaxis_group>(99), values, 9)},
        {"an action outside the enum", dcaxis_command(controller, static_cast<dcaxis_action>(42))},
        {"a time-out of 0", dcaxis_set_timeout(controller, 0)},
        {"no output", dcaxis_has_firmware(controller, nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, DCAXIS_BAD_ARGUMENT) << c.what;
    EXPECT_STRNE(last().reason, "");
    EXPECT_TRUE(sim.frames().empty());
    // The refused time-out of 0 has left the earlier one in force.
    EXPECT_EQ(dcaxis_timeout(controller), short_timeout_ms);
}

TEST_F(core_outcomes, a_damaged_image_names_its_line_and_why_and_sends_nothing) {
    // Lines as an editor counts them: a CR LF pair is one line end, a blank line is a line.
    using namespace std::string_literals;
    struct {
        std::string image;
        int32_t line;
        const char* reason;
    } const cases[] = {
        {"@0000C000\n31 40\n@00C0\n00\nq\n", 3, "a section line is \"@\" and 8 hexadecimal digits"},
        {"@0000C000\n31 40\n", 3, "no closing \"q\" line"},
        {"@0000C000\r\n31 40\r\n\r\n314000\r\nq\r\n", 4,
         "a data line is pairs of hexadecimal digits with blanks between them"},
        {"@0000C000\n31\t40\nq\n", 2, "a data line is pairs of hexadecimal digits with blanks between them"},
        {"@0000C000\n31 40\nq", 3, "the image ends inside this line, before its line end"},
        {"@0000C000\n\n\0q\n"s, 3, "a line that begins with a zero byte"},
        {"31 40\n@0000C000\nq\n", 1, "data before the first section line"},
        {"@0000C000\n31 40 50\n@0000C002\n60\nq\n", 3, "section 0000C002 overlaps the section at line 1"},
        {"@0000D000\n60\n\n@0000CFFF\n31 40\nq\n", 4, "section 0000CFFF overlaps the section at line 1"},
        {"@0000C000\n31\n@0000D000\n@0000C000\nq\n", 4, "section 0000C000 opened again (first at line 1)"},
        {"@0000C000\n31\n@FFFFFFFF\n31 40\nq\n", 3, "section FFFFFFFF ends past the 32-bit address space"},
    };
    // More sections than most images have: the last one begins inside the first.
    std::string many;
    for (int i = 0; i < 100; ++i) many += "@000" + std::to_string(10000 + i * 10) + "\n31 40\n";
    many += "@00010001\nq\n";
    sim.clear();
    EXPECT_EQ(dcaxis_update_firmware(controller, many.data(), static_cast<uint32_t>(many.size()), nullptr, nullptr),
              DCAXIS_DAMAGED_IMAGE);
    EXPECT_EQ(last().image_line, 201);
    EXPECT_STREQ(last().reason, "section 00010001 overlaps the section at line 1");
    for (const auto& c : cases) {
        // Passed by data and size, since one image holds a zero byte that would end a C string
        // early.
        EXPECT_EQ(dcaxis_update_firmware(controller, c.image.data(), static_cast<uint32_t>(c.image.size()), nullptr,
                                         nullptr),
                  DCAXIS_DAMAGED_IMAGE)
            << c.image;
        EXPECT_EQ(last().image_line, c.line) << c.image;
        EXPECT_STREQ(last().reason, c.reason) << c.image;
    }
    EXPECT_TRUE(sim.frames().empty());
}

TEST_F(core_outcomes, every_result_has_its_own_text) {
    std::vector<std::string> texts;
    // Relies on the results being numbered from 0 without gaps up to DCAXIS_RESULT_COUNT, which is
    // itself the first value without a text of its own.
    for (int r = 0; r < DCAXIS_RESULT_COUNT; ++r) texts.emplace_back(dcaxis_result_text(static_cast<dcaxis_result>(r)));
    // Each pair is compared once, and no text with itself.
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(texts[i], texts[j]);
    EXPECT_EQ(std::string(dcaxis_result_text(static_cast<dcaxis_result>(DCAXIS_RESULT_COUNT))), "unknown result");
}

}  // namespace
}  // namespace dcaxis::test
