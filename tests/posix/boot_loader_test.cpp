// The virtual controller's boot loader on its own, fed frames the library
// never sends: damaged ones, ones out of sequence, data that is no
// hexadecimal, images it must not keep. The firmware update tests rely on it
// refusing these the way its header describes.
#include <gtest/gtest.h>

#include "sim/protocol_engine.h"
#include "tests/support/image_forms.h"
#include "tests/support/session.h"

namespace dcaxis::test {
namespace {

// Both texts are hexadecimal bytes. A checksummed request holds a word and a payload length, each
// low byte first, then the payload and the checksum. Its answer repeats the word and carries a
// status where the length was: 11 44 03 00 45 FD answers word 0x4411 with status 3.
struct exchange_step {
    const char* frame;
    const char* reply;  // "" for no answer
};

struct boot_loader_case {
    const char* name;
    std::vector<exchange_step> steps;
    bool in_boot_loader_after;
};
void PrintTo(const boot_loader_case& c, std::ostream* out) { *out << c.name; }

// Reset carries no checksum and gets no answer. The service frames go unanswered until it has been
// received, as the last case shows.
constexpr exchange_step reset_step{"00 F0 00 00", ""};
constexpr exchange_step connect_step{"34 12 00 00 AE 11", "34 12 00 00 AE 11"};
// The address travels as eight ASCII digits: 30 30 30 30 31 30 30 30 is "00001000", hence the
// length 08.
constexpr exchange_step section_1000{"11 44 08 00 30 30 30 30 31 30 30 30 F5 21", "11 44 00 00 45 0D"};
constexpr exchange_step data_0102{"44 11 05 00 30 31 20 30 32 46 D4", "44 11 00 00 44 D1"};
constexpr exchange_step image_rejected{"21 43 00 00 FB CC", "21 43 04 00 F9 0C"};

// Overlap and overrun come out late: the sections and their data are still answered with status 0,
// and only the check of the whole image fails. "01 02" at 0x1000 fills 0x1000 and 0x1001, but the
// next section starts at 0x1001. At 0xFFFFFFFF the second byte would need address 0x100000000.
// After the overlap the disconnect is answered with 6E 6E, not 79 79, and the boot loader keeps
// running.
const boot_loader_case cases[] = {
    {"a_damaged_frame_is_answered_and_ignored",
     {reset_step, {"34 12 00 00 AE 12", "34 12 01 00 AF 81"}, connect_step, section_1000},
     true},
    {"data_needs_a_session", {reset_step, {"44 11 05 00 30 31 20 30 32 46 D4", "44 11 02 00 45 B1"}}, true},
    {"data_needs_a_section", {reset_step, connect_step, {"44 11 05 00 30 31 20 30 32 46 D4", "44 11 02 00 45 B1"}},
     true},
    {"data_that_is_no_hexadecimal_spoils_the_image",
     {reset_step, connect_step, section_1000, {"44 11 02 00 5A 5A 48 7F", "44 11 03 00 44 21"}, image_rejected},
     true},
    {"an_address_that_is_no_hexadecimal",
     {reset_step, connect_step, {"11 44 08 00 30 30 30 30 31 30 30 47 B5 07", "11 44 03 00 45 FD"}},
     true},
    {"overlapping_sections_are_not_kept",
     {reset_step, connect_step, section_1000, data_0102,
      {"11 44 08 00 30 30 30 30 31 30 30 31 34 E1", "11 44 00 00 45 0D"}, data_0102, image_rejected,
      {"31 67 00 00", "00 00 31 67 6E 6E 12 B4"}},
     true},
    {"a_section_past_the_address_space",
     {reset_step, connect_step, {"11 44 08 00 46 46 46 46 46 46 46 46 FA 9D", "11 44 00 00 45 0D"}, data_0102,
      image_rejected},
     true},
    {"an_unknown_word", {reset_step, {"77 77 00 00 AB 8A", "77 77 05 00 A8 DA"}}, true},
    {"a_header_longer_than_any_frame_is_dropped", {reset_step, {"44 11 81 00 30 31", ""}, connect_step}, true},
    {"an_accepted_disconnect_hands_over_to_the_firmware",
     {reset_step, connect_step, section_1000, data_0102, {"21 43 00 00 FB CC", "21 43 00 00 FB CC"},
      {"31 67 00 00", "00 00 31 67 79 79 5D 4A"}},
     false},
    {"service_frames_need_the_boot_loader", {{"34 12 00 00 AE 11", ""}}, false},
};

class boot_loader_frames : public ::testing::TestWithParam<boot_loader_case> {};

TEST_P(boot_loader_frames, are_answered) {
    sim::protocol_engine engine;
    for (const exchange_step& step : GetParam().steps) {
        const bytes frame = hex(step.frame);
        const auto answers = engine.receive(frame.data(), frame.size(), sim::sim_clock::now());
        std::string reply;
        // Joining the answers lets one comparison cover silence, which leaves the text empty, and
        // a surplus answer, which makes it too long.
        for (const auto& answer : answers) reply += hex(answer.reply);
        EXPECT_EQ(reply, step.reply) << "to " << step.frame;
    }
    EXPECT_EQ(engine.in_boot_loader(), GetParam().in_boot_loader_after);
}

INSTANTIATE_TEST_SUITE_P(cases, boot_loader_frames, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The boot loader takes a section or data line exactly when the library's
// check before an update lets it through (the update tests' half of the table).
class boot_loader_lines : public ::testing::TestWithParam<image_form> {};

TEST_P(boot_loader_lines, are_refused_as_the_library_refuses_them) {
    const image_form& form = GetParam();
    sim::protocol_engine engine;
    const auto answer_to = [&](uint16_t word, const std::string& payload) {
        bytes frame;
        sim::append_le16(frame, word);
        sim::append_le16(frame, static_cast<uint16_t>(payload.size()));
        frame.insert(frame.end(), payload.begin(), payload.end());
        // The checksum covers word, length and payload, so it is computed before its own two bytes
        // are added.
        sim::append_le16(frame, sim::modbus_crc(frame));
        std::string reply;
        for (const auto& answer : engine.receive(frame.data(), frame.size(), sim::sim_clock::now()))
            reply += hex(answer.reply);
        return reply;
    };
    // Reset goes in directly because answer_to would append a checksum, which this frame does not
    // have.
    const bytes reset = hex(reset_step.frame);
    engine.receive(reset.data(), reset.size(), sim::sim_clock::now());
    ASSERT_EQ(answer_to(sim::service_word::connect, ""), connect_step.reply);
    const bool section = form.line[0] == '@';
    // Without an open section a data line would get status 2 whatever it contains.
    if (!section) ASSERT_EQ(answer_to(sim::service_word::start_section, "00001000"), section_1000.reply);
    // The '@' marks an address line in the image text and is not sent.
    const std::string reply = section ? answer_to(sim::service_word::start_section, form.line.substr(1))
                                      : answer_to(sim::service_word::write_data, form.line);
    // The reply's status word: 0 taken, 3 bad data.
    ASSERT_EQ(reply.size(), std::string("11 44 00 00 45 0D").size()) << reply;
    // Each byte takes three characters in the text, so the status after the two word bytes starts
    // at character 6 and is five long. An empty held stands for a line the library refuses, which
    // must give 03 00 here.
    EXPECT_EQ(reply.substr(6, 5), form.held.empty() ? "03 00" : "00 00") << reply;
}

INSTANTIATE_TEST_SUITE_P(forms, boot_loader_lines, ::testing::ValuesIn(image_forms()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dcaxis::test
