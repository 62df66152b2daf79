#include "cli/core/records.h"

#include <dcaxis.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>

namespace dcaxis::cli {
namespace {

constexpr int64_t i32_low = std::numeric_limits<int32_t>::min();
constexpr int64_t i32_high = std::numeric_limits<int32_t>::max();

field u8(std::string_view name) { return {name, 0, 255}; }
field u16(std::string_view name) { return {name, 0, 65535}; }
field s8(std::string_view name) { return {name, -128, 127}; }
field s16(std::string_view name) { return {name, -32768, 32767}; }
field s32(std::string_view name) { return {name, i32_low, i32_high}; }

// The library's records are plain runs of int32_t, so a record and the value
// list convert by copying.
template <typename Record>
void to_values(const Record& record, std::vector<int32_t>& values, std::size_t count = sizeof(Record) / 4) {
    static_assert(sizeof(Record) % sizeof(int32_t) == 0);
    values.resize(count);
    std::memcpy(values.data(), &record, count * sizeof(int32_t));
}

template <typename Record>
Record from_values(const std::vector<int32_t>& values) {
    Record record{};
    std::memcpy(&record, values.data(), sizeof(Record));
    return record;
}

template <typename Record, int32_t (*Get)(int32_t, Record*)>
int32_t read_record(int32_t device, std::vector<int32_t>& values) {
    Record record{};
    const int32_t result = Get(device, &record);
    if (result == DCAXIS_OK) to_values(record, values);
    return result;
}

template <typename Record, int32_t (*Set)(int32_t, const Record*)>
int32_t write_record(int32_t device, const std::vector<int32_t>& values) {
    const Record record = from_values<Record>(values);
    return Set(device, &record);
}

int32_t read_pwm(int32_t device, std::vector<int32_t>& values) {
    int32_t freq = 0;
    const int32_t result = get_pwm_freq(device, &freq);
    if (result == DCAXIS_OK) values = {freq};
    return result;
}
int32_t write_pwm(int32_t device, const std::vector<int32_t>& values) { return set_pwm_freq(device, values[0]); }

int32_t read_feedback(int32_t device, std::vector<int32_t>& values) {
    int32_t a = 0, b = 0;
    const int32_t result = get_feedback_settings(device, &a, &b);
    if (result == DCAXIS_OK) values = {a, b};
    return result;
}
int32_t write_feedback(int32_t device, const std::vector<int32_t>& values) {
    return set_feedback_settings(device, values[0], values[1]);
}

template <int32_t (*Get)(int32_t, int32_t*, int32_t*, int32_t*)>
int32_t read_three(int32_t device, std::vector<int32_t>& values) {
    int32_t a = 0, b = 0, c = 0;
    const int32_t result = Get(device, &a, &b, &c);
    if (result == DCAXIS_OK) values = {a, b, c};
    return result;
}
template <int32_t (*Set)(int32_t, int32_t, int32_t, int32_t)>
int32_t write_three(int32_t device, const std::vector<int32_t>& values) {
    return Set(device, values[0], values[1], values[2]);
}

int32_t read_edges(int32_t device, std::vector<int32_t>& values) {
    int32_t a = 0, b = 0, c = 0, d = 0;
    const int32_t result = get_edges_settings(device, &a, &b, &c, &d);
    if (result == DCAXIS_OK) values = {a, b, c, d};
    return result;
}
int32_t write_edges(int32_t device, const std::vector<int32_t>& values) {
    return set_edges_settings(device, values[0], values[1], values[2], values[3]);
}

// The home settings are read as a record but written as four arguments.
int32_t write_home(int32_t device, const std::vector<int32_t>& values) {
    return set_home_settings(device, values[0], values[1], values[2], values[3]);
}

// The status record's last member is reserved (always 0) and not shown.
int32_t read_status_fields(int32_t device, std::vector<int32_t>& values) {
    status_t status{};
    const int32_t result = get_status(device, &status);
    if (result == DCAXIS_OK) to_values(status, values, 8);
    return result;
}

// Fields named by position: prefix + first ... prefix + last.
std::vector<field> numbered(std::string_view prefix, int first, int last, field (*kind)(std::string_view)) {
    // The tables are static and keep views of these names; a deque never moves them.
    static std::deque<std::string> names;
    std::vector<field> fields;
    for (int i = first; i <= last; ++i) {
        names.push_back(std::string(prefix) + std::to_string(i));
        fields.push_back(kind(names.back()));
    }
    return fields;
}

std::vector<field> calibration_fields() {
    static const char* const names[] = {"coeffs_a[0]", "coeffs_a[1]", "coeffs_a[2]", "coeffs_a[3]",
                                        "coeffs_a[4]", "coeffs_a[5]", "coeffs_b[0]", "coeffs_b[1]",
                                        "coeffs_b[2]", "coeffs_b[3]", "coeffs_b[4]", "coeffs_b[5]"};
    std::vector<field> fields;
    for (const char* name : names) fields.push_back(s16(name));
    return fields;
}

std::vector<field> joined(std::vector<field> a, const std::vector<field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

std::optional<std::size_t> record_group::field_index(std::string_view field_name) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field_name) return i;
    return std::nullopt;
}

const std::vector<record_group>& settings_groups() {
    static const std::vector<record_group> groups = {
        {"calibration", "calibration coefficients (gcal/scal)", calibration_fields(),
         read_record<calibration_coeffs_t, get_calibration_coeffs>,
         write_record<calibration_coeffs_t, set_calibration_coeffs>},
        {"pwm", "PWM frequency (gpwm/spwm)", {u16("freq")}, read_pwm, write_pwm},
        {"feedback", "feedback settings (gfbs/sfbs)", {u16("setting1"), u8("setting2")}, read_feedback,
         write_feedback},
        {"move", "move settings (gmov/smov)", numbered("setting", 1, 3, u16), read_three<get_move_settings>,
         write_three<set_move_settings>},
        {"engine", "engine settings (geng/seng)",
         joined(numbered("setting", 1, 4, u16), {s16("setting5"), s8("setting6"), s8("setting7")}),
         read_record<engine_settings_t, get_engine_settings>, write_record<engine_settings_t, set_engine_settings>},
        {"secure", "secure settings (gsec/ssec)", numbered("setting", 1, 3, u16), read_three<get_secure_settings>,
         write_three<set_secure_settings>},
        {"edges", "edges settings (geds/seds)", {u8("setting1"), u8("setting2"), s32("setting3"), s32("setting4")},
         read_edges, write_edges},
        {"pid", "PID settings (gpid/spid)", numbered("setting", 1, 21, u16), read_record<pid_settings_t, get_pid_settings>,
         write_record<pid_settings_t, set_pid_settings>},
        // setting4 travels in bits 2-3 of setting1's byte, and the controller
        // forces bit 1 of setting2 while its bit 2 is clear: a read-back can
        // differ from what was written even within the ranges below.
        {"sync", "sync settings (gsyn/ssyn)",
         {u8("setting1"), u8("setting2"), u8("setting3"), {"setting4", 0, 3}, u16("setting5"), u16("setting6")},
         read_record<sync_settings_t, get_sync_settings>, write_record<sync_settings_t, set_sync_settings>},
        {"home", "home settings (ghom/shom)", {s16("setting1"), s16("setting2"), s32("setting3"), u8("setting4")},
         read_record<home_settings_t, get_home_settings>, write_home},
    };
    return groups;
}

const std::vector<record_group>& reading_records() {
    static const std::vector<record_group> records = {
        {"status", "status record (gets)",
         joined({u8("state"), u8("status1"), u16("status2"), s32("status3")}, numbered("status", 4, 7, s16)),
         read_status_fields, nullptr},
        {"analog", "analog telemetry (rdan)", joined(numbered("value", 1, 10, u16), numbered("value", 11, 20, s16)),
         read_record<analog_data_t, get_analog_data>, nullptr},
        {"chart", "chart telemetry (getc)", numbered("value", 1, 7, s16), read_record<chart_data_t, get_chart_data>,
         nullptr},
    };
    return records;
}

const record_group* find_settings_group(std::string_view name) {
    for (const record_group& group : settings_groups())
        if (group.name == name) return &group;
    return nullptr;
}

std::string identity::firmware_version() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

int32_t read_serial_and_firmware(int32_t device, identity& out) {
    int32_t result = get_serial_number(device, &out.serial_number);
    if (result != DCAXIS_OK) return result;
    return get_firmware_version(device, &out.major, &out.minor, &out.release);
}

int32_t read_identity(int32_t device, identity& out) {
    char manufacturer[5] = {}, short_text[3] = {}, long_text[9] = {};
    const int32_t result = get_device_information(device, manufacturer, short_text, long_text);
    if (result != DCAXIS_OK) return result;
    out.manufacturer = manufacturer;
    out.short_text = short_text;
    out.long_text = long_text;
    return read_serial_and_firmware(device, out);
}

std::optional<int64_t> parse_number(std::string_view text, std::string* reason) {
    const auto fail = [&](const char* why) -> std::optional<int64_t> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    bool negative = false;
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    const auto digit = static_cast<unsigned char>(digits.empty() ? 0 : digits[0]);
    if (!(base == 16 ? std::isxdigit(digit) : std::isdigit(digit))) return fail("not a number");
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error == std::errc::result_out_of_range) return fail("outside 32 bits (-2147483648 to 4294967295)");
    if (error != std::errc() || end != digits.data() + digits.size()) return fail("not a whole number");
    if (negative ? magnitude > 2147483648ull : magnitude > 4294967295ull)
        return fail("outside 32 bits (-2147483648 to 4294967295)");
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<int32_t> parse_value(std::string_view text, std::string* reason) {
    const auto number = parse_number(text, reason);
    if (!number) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(*number));
}

std::optional<int32_t> parse_position(std::string_view text, std::string* reason) {
    const auto number = parse_number(text, reason);
    if (!number) return std::nullopt;
    if (*number < i32_low || *number > i32_high) {
        if (reason) *reason = "outside 32 bits signed (-2147483648 to 2147483647); a position does not wrap";
        return std::nullopt;
    }
    return static_cast<int32_t>(*number);
}

std::optional<int32_t> field_value(const field& f, int64_t value, bool raw, std::string* reason) {
    if (value < i32_low || value > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
        if (reason) *reason = std::to_string(value) + " is outside 32 bits (-2147483648 to 4294967295)";
        return std::nullopt;
    }
    if (!raw && (value < f.low || value > f.high)) {
        if (reason)
            *reason = std::to_string(value) + " is outside " + std::to_string(f.low) + " to " + std::to_string(f.high) +
                      ", what the field holds";
        return std::nullopt;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

}  // namespace dcaxis::cli
