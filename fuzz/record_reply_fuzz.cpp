// The normal protocol's replies as the library decodes them: every GET record
// and the echo of every SET and action command, arriving in any pieces,
// cut short or followed by a lost device. The result must be the one the
// reply's echo and checksum call for, outputs must stay untouched on -1 and
// -4, and decoded values must lie in their documented ranges.
#include <cstdlib>
#include <cstring>

#include "dcaxis.h"
#include "fuzz/fake_host.h"

namespace {

using namespace dcaxis::fuzzing;

// Far outside the 8-bit and 16-bit ranges checked below, so a field that a successful call forgot
// to write fails its range check.
constexpr int32_t sentinel = 0x5A5A5A5A;

// A record of up to 24 values, filled with the sentinel before each call.
struct outputs {
    // The calls below cast this array to the public structs, so it must be at least as large as
    // the largest of them.
    int32_t values[24];
    // Three buffers back to back, starting at offsets 0, 5 and 8.
    char texts[5 + 3 + 9];
    outputs() {
        for (int32_t& v : values) v = sentinel;
        std::memset(texts, 0x5A, sizeof texts);
    }
    // Looks at both arrays whichever call was made, so a write into the wrong one is noticed too.
    bool untouched() const {
        for (int32_t v : values)
            if (v != sentinel) return false;
        for (char c : texts)
            if (c != 0x5A) return false;
        return true;
    }
};

void check(bool condition) {
    // libFuzzer reports an abort as a crash and keeps the input that led to it.
    if (!condition) std::abort();
}
void in_range(int32_t value, int32_t low, int32_t high) { check(value >= low && value <= high); }

struct get_case {
    const char* code;
    // The last 6 bytes are 2 of CRC and 4 of echo: a reply of 8 for "gpwm" leaves a payload of 2.
    std::size_t reply;  // payload, CRC and echo
    int32_t (*call)(outputs&);
    void (*ranges)(const outputs&);  // checked whenever the outputs were written
};

// For "gser", whose 4 payload bytes may form any 32-bit value, so there is nothing to narrow down.
void no_ranges(const outputs&) {}
void status_ranges(const outputs& o) {
    in_range(o.values[0], 0, 255);
    in_range(o.values[1], 0, 255);
    in_range(o.values[2], 0, 65535);
    for (int i = 4; i < 8; ++i) in_range(o.values[i], -32768, 32767);
    // This value has to be zero whatever bytes the reply holds.
    check(o.values[8] == 0);
}
void u16_ranges(const outputs& o, int count) {
    for (int i = 0; i < count; ++i) in_range(o.values[i], 0, 65535);
}
// The indices are 4, 7 and 16, the last character of each buffer. The terminators must be there
// even when the checksum was wrong.
void texts_terminated(const outputs& o) { check(o.texts[4] == 0 && o.texts[5 + 2] == 0 && o.texts[8 + 8] == 0); }

// The position in this table is what the first input byte selects, and the number of rows enters
// the modulo. Adding or moving a row therefore changes which call a stored input exercises. The
// lambdas capture nothing, which is what lets them convert to plain function pointers.
const get_case get_cases[] = {
    {"gets", 24, [](outputs& o) { return get_status(dcaxis::fuzzing::fake_port, reinterpret_cast<status_t*>(o.values)); },
     status_ranges},
    {"geti", 20,
     [](outputs& o) { return get_device_information(fake_port, o.texts, o.texts + 5, o.texts + 8); }, texts_terminated},
    {"gfwv", 10, [](outputs& o) { return get_firmware_version(fake_port, o.values, o.values + 1, o.values + 2); },
     [](const outputs& o) {
         in_range(o.values[0], 0, 255);
         in_range(o.values[1], 0, 255);
         in_range(o.values[2], 0, 65535);
     }},
    {"gser", 10, [](outputs& o) { return get_serial_number(fake_port, o.values); }, no_ranges},
    {"gcal", 86, [](outputs& o) { return get_calibration_coeffs(fake_port, reinterpret_cast<calibration_coeffs_t*>(o.values)); },
     [](const outputs& o) {
         for (int i = 0; i < 12; ++i) in_range(o.values[i], -32768, 32767);
     }},
    {"gpwm", 8, [](outputs& o) { return get_pwm_freq(fake_port, o.values); }, [](const outputs& o) { u16_ranges(o, 1); }},
    {"gfbs", 9, [](outputs& o) { return get_feedback_settings(fake_port, o.values, o.values + 1); },
     [](const outputs& o) {
         in_range(o.values[0], 0, 65535);
         in_range(o.values[1], 0, 255);
     }},
    {"gmov", 12, [](outputs& o) { return get_move_settings(fake_port, o.values, o.values + 1, o.values + 2); },
     [](const outputs& o) { u16_ranges(o, 3); }},
    {"geng", 19, [](outputs& o) { return get_engine_settings(fake_port, reinterpret_cast<engine_settings_t*>(o.values)); },
     [](const outputs& o) {
         u16_ranges(o, 4);
         in_range(o.values[4], -32768, 32767);
         in_range(o.values[5], -128, 127);
         in_range(o.values[6], -128, 127);
     }},
    {"gsec", 12, [](outputs& o) { return get_secure_settings(fake_port, o.values, o.values + 1, o.values + 2); },
     [](const outputs& o) { u16_ranges(o, 3); }},
    {"geds", 16,
     [](outputs& o) { return get_edges_settings(fake_port, o.values, o.values + 1, o.values + 2, o.values + 3); },
     [](const outputs& o) {
         in_range(o.values[0], 0, 255);
         in_range(o.values[1], 0, 255);
     }},
    {"gpid", 48, [](outputs& o) { return get_pid_settings(fake_port, reinterpret_cast<pid_settings_t*>(o.values)); },
     [](const outputs& o) { u16_ranges(o, 21); }},
    {"gsyn", 13, [](outputs& o) { return get_sync_settings(fake_port, reinterpret_cast<sync_settings_t*>(o.values)); },
     [](const outputs& o) {
         in_range(o.values[0], 0, 255);
         in_range(o.values[1], 0, 255);
         // At least one of bits 2 and 4 must be set in the delivered value, even if the reply byte
         // has neither.
         check(o.values[1] & 4 || o.values[1] & 2);  // the flag rule
         in_range(o.values[2], 0, 255);
         in_range(o.values[3], 0, 3);
         in_range(o.values[4], 0, 65535);
         in_range(o.values[5], 0, 65535);
     }},
    {"ghom", 15, [](outputs& o) { return get_home_settings(fake_port, reinterpret_cast<home_settings_t*>(o.values)); },
     [](const outputs& o) {
         in_range(o.values[0], -32768, 32767);
         in_range(o.values[1], -32768, 32767);
         in_range(o.values[3], 0, 255);
     }},
    {"rdan", 54, [](outputs& o) { return get_analog_data(fake_port, reinterpret_cast<analog_data_t*>(o.values)); },
     [](const outputs& o) {
         u16_ranges(o, 10);
         for (int i = 10; i < 20; ++i) in_range(o.values[i], -32768, 32767);
     }},
    {"getc", 32, [](outputs& o) { return get_chart_data(fake_port, reinterpret_cast<chart_data_t*>(o.values)); },
     [](const outputs& o) {
         for (int i = 0; i < 7; ++i) in_range(o.values[i], -32768, 32767);
     }},
};

// These replies are the 4 echo bytes alone, with no payload or CRC, so the case needs neither a
// length nor a range check.
struct echo_case {
    const char* code;
    int32_t (*call)();
};

// The arguments do not enter the expected result, which rests on the echo alone. That holds also
// for 70000, which does not fit in 16 bits, and for the negative position.
const echo_case echo_cases[] = {
    {"stop", [] { return command_stop(fake_port); }},
    {"move", [] { return command_move(fake_port, -5); }},
    {"sser", [] { return set_serial_number(fake_port, 1, 2); }},
    {"spwm", [] { return set_pwm_freq(fake_port, 70000); }},
    {"shom", [] { return set_home_settings(fake_port, 1, 2, 3, 4); }},
    {"ssyn", [] {
         const sync_settings_t settings{1, 2, 3, 4, 5, 6};
         return set_sync_settings(fake_port, &settings);
     }},
};

// Works out the result from the raw bytes, in the order of precedence the library must keep: a
// lost device first, then the echo, then the checksum. A reply with both a wrong echo and a wrong
// checksum is thus DCAXIS_FAILED.
int32_t expected_get(const get_case& c, reply_stream& stream) {
    // Has to hold the longest reply in the table, the 86 bytes of "gcal".
    uint8_t reply[96];
    if (!stream.next(reply, c.reply)) return DCAXIS_DEVICE_LOST;
    const std::size_t payload = c.reply - 6;
    // For "gpwm" the payload is bytes 0 and 1, the CRC bytes 2 and 3, and the echo bytes 4 to 7. A
    // reply cut short on a silent line has zeros at its end and fails here.
    if (std::memcmp(reply + payload + 2, c.code, 4) != 0) return DCAXIS_FAILED;
    return le16(reply + payload) == modbus_crc(reply, payload) ? DCAXIS_OK : DCAXIS_BAD_DATA;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0];
    // serve_input takes a delivery byte of its own, so the replies start at the third byte of the
    // input. An input of one byte leaves it empty, which means silence.
    const fuzz_input input = serve_input(data + 1, size - 1);
    reply_stream stream(input.replies, input.size, input.lost_at_end);
    constexpr std::size_t gets = sizeof get_cases / sizeof get_cases[0];
    constexpr std::size_t echoes = sizeof echo_cases / sizeof echo_cases[0];
    // With 16 readings and 6 echo cases, a first byte of 40 gives 40 % 22 = 18, the echo case at
    // index 2, "sser".
    const std::size_t index = which % (gets + echoes);
    if (index < gets) {
        const get_case& c = get_cases[index];
        outputs out;
        const int32_t result = c.call(out);
        // The call has used up the served bytes by now, but the stream keeps its own position and
        // still starts at the first one.
        check(result == expected_get(c, stream));
        // DCAXIS_BAD_DATA goes to the range checks together with DCAXIS_OK, because a reading with
        // a right echo and a wrong checksum still delivers its values.
        if (result == DCAXIS_FAILED || result == DCAXIS_DEVICE_LOST) check(out.untouched());
        else c.ranges(out);
    } else {
        const echo_case& c = echo_cases[index - gets];
        uint8_t echo[4];
        // A missing echo byte reads as zero and so counts as a wrong echo, unless the device was
        // lost, which takes precedence.
        const int32_t expected = !stream.next(echo, 4)               ? DCAXIS_DEVICE_LOST
                                 : std::memcmp(echo, c.code, 4) == 0 ? DCAXIS_OK
                                                                     : DCAXIS_FAILED;
        check(c.call() == expected);
    }
    return 0;
}
