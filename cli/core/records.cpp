/*
 * Describes the controller's settings and readings as groups of named fields with ranges, and
 * moves their values to and from the device. The groups are built once from the core's tables, so
 * names, codes and field widths are not repeated here. A typed number passes through parse_number,
 * then parse_value or parse_position narrows it to 32 bits; field_value checks a number against
 * one field's range. Group values travel as vectors in the order of the group's fields, which
 * record_group::read and write map to the core's own order.
 */
#include "cli/core/records.h"

#include <cctype>
#include <charconv>
#include <limits>

namespace dcaxis::cli {
namespace {

// Kept in 64 bits so that a value beyond int32_t can be compared before it is narrowed.
constexpr int64_t i32_low = std::numeric_limits<int32_t>::min();
constexpr int64_t i32_high = std::numeric_limits<int32_t>::max();

// What a field of the core's table can hold. A value without bytes of its
// own is sync's setting4 (bits 2-3 of a byte) or the status' reserved one.
std::pair<int64_t, int64_t> field_range(const dcaxis_field_info& f) {
    switch (f.width) {
    case 0: return {0, 3};
    case 1: return f.is_signed ? std::pair<int64_t, int64_t>{-128, 127} : std::pair<int64_t, int64_t>{0, 255};
    case 2: return f.is_signed ? std::pair<int64_t, int64_t>{-32768, 32767} : std::pair<int64_t, int64_t>{0, 65535};
    // Wider fields get the signed 32-bit range whether or not the table marks them signed.
    default: return {i32_low, i32_high};
    }
}

// The words of a help text; the names, codes and fields come from the core.
struct group_words {
    dcaxis_group id;
    const char* summary;
};

// Builds one group from the core's description. An empty set code makes the group read-only, and
// its summary then names the get code alone.
record_group from_table(const group_words& words) {
    const dcaxis_group_info& info = *dcaxis_group_describe(words.id);
    record_group group{words.id, info.name, {}, {}, info.set_code[0] != '\0'};
    group.summary = std::string(words.summary) + " (" + info.get_code +
                    (group.writable ? std::string("/") + info.set_code : std::string()) + ")";
    for (uint32_t i = 0; i < info.field_count; ++i) {
        const dcaxis_field_info& f = info.fields[i];
        // The status' reserved value is always 0: not worth showing.
        if (words.id == DCAXIS_GROUP_STATUS && f.width == 0) continue;
        const auto [low, high] = field_range(f);
        // The core's index is stored with the field because a skipped field shifts the ones after
        // it: with core field 2 left out, fields[2] holds value_index 3.
        group.fields.push_back({f.name, low, high, i});
    }
    return group;
}

std::vector<record_group> from_tables(std::initializer_list<group_words> words) {
    std::vector<record_group> groups;
    for (const group_words& w : words) groups.push_back(from_table(w));
    return groups;
}

}  // namespace

// The index is a place in fields, and so in the vectors of read and write; it is not the core's
// value_index.
std::optional<std::size_t> record_group::field_index(std::string_view field_name) const {
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == field_name) return i;
    return std::nullopt;
}

// The core is handed room for its whole field count, then the shown fields are picked out by
// value_index. The vector is resized and filled even when the read fails, so check the result
// before using it.
dcaxis_result record_group::read(dcaxis_controller* device, std::vector<int32_t>& values) const {
    std::vector<int32_t> all(dcaxis_group_describe(id)->field_count);
    const dcaxis_result result = dcaxis_read_group(device, id, all.data(), static_cast<uint32_t>(all.size()));
    values.resize(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) values[i] = all[fields[i].value_index];
    return result;
}

// Takes a value for every field of the group, in the order of fields; a partial change has to
// start from a full read. A read-only group or a wrong count is refused before the device is
// touched.
dcaxis_result record_group::write(dcaxis_controller* device, const std::vector<int32_t>& values) const {
    if (!writable || values.size() != fields.size()) return DCAXIS_BAD_ARGUMENT;
    std::vector<int32_t> all(dcaxis_group_describe(id)->field_count, 0);
    for (std::size_t i = 0; i < fields.size(); ++i) all[fields[i].value_index] = values[i];
    return dcaxis_write_group(device, id, all.data(), static_cast<uint32_t>(all.size()));
}

// Built on the first call and kept until the program ends, so pointers into it stay valid.
const std::vector<record_group>& settings_groups() {
    static const std::vector<record_group> groups = from_tables({
        {DCAXIS_GROUP_CALIBRATION, "calibration coefficients"},
        {DCAXIS_GROUP_PWM, "PWM frequency"},
        {DCAXIS_GROUP_FEEDBACK, "feedback settings"},
        {DCAXIS_GROUP_MOVE, "move settings"},
        {DCAXIS_GROUP_ENGINE, "engine settings"},
        {DCAXIS_GROUP_SECURE, "secure settings"},
        {DCAXIS_GROUP_EDGES, "edges settings"},
        {DCAXIS_GROUP_PID, "PID settings"},
        // setting4 travels in bits 2-3 of setting1's byte, and the controller
        // forces bit 1 of setting2 while its bit 2 is clear: a read-back can
        // differ from what was written even within the fields' ranges.
        {DCAXIS_GROUP_SYNC, "sync settings"},
        {DCAXIS_GROUP_HOME, "home settings"},
    });
    return groups;
}

const std::vector<record_group>& reading_records() {
    static const std::vector<record_group> records = from_tables({
        {DCAXIS_GROUP_STATUS, "status record"},
        {DCAXIS_GROUP_ANALOG, "analog telemetry"},
        {DCAXIS_GROUP_CHART, "chart telemetry"},
    });
    return records;
}

// Searches the settings only: the name of a reading record gives null, as an unknown name does.
// The pointer is into the static list and must not be freed.
const record_group* find_settings_group(std::string_view name) {
    for (const record_group& group : settings_groups())
        if (group.name == name) return &group;
    return nullptr;
}

std::string identity::firmware_version() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(release);
}

// The serial number is stored before the version is asked for, so a failure of the second read
// leaves out half filled. Only DCAXIS_DONE means that both are there.
dcaxis_result read_serial_and_firmware(dcaxis_controller* device, identity& out) {
    int32_t serial = 0;
    dcaxis_result result = dcaxis_read_group(device, DCAXIS_GROUP_SERIAL_NUMBER, &serial, 1);
    if (result != DCAXIS_DONE) return result;
    out.serial_number = serial;
    int32_t version[3] = {};
    result = dcaxis_read_group(device, DCAXIS_GROUP_FIRMWARE_VERSION, version, 3);
    if (result != DCAXIS_DONE) return result;
    out.major = version[0];
    out.minor = version[1];
    out.release = version[2];
    return result;
}

dcaxis_result read_identity(dcaxis_controller* device, identity& out) {
    // Zeroed, with room for a terminator, because the string assignments below read up to the
    // first zero byte.
    char manufacturer[5] = {}, short_text[3] = {}, long_text[9] = {};
    const dcaxis_result result = dcaxis_device_information(device, manufacturer, short_text, long_text);
    if (result != DCAXIS_DONE) return result;
    out.manufacturer = manufacturer;
    out.short_text = short_text;
    out.long_text = long_text;
    return read_serial_and_firmware(device, out);
}

// Accepts an optional sign, then decimal or 0x digits, over the signed and unsigned 32-bit ranges
// together, which is why the result is 64 bits wide. The reason may be null, and is left as it was
// on success.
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
    // A bare "0x" stays decimal: its 0 is read, the x is left over, and it fails as not a whole
    // number.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    const auto digit = static_cast<unsigned char>(digits.empty() ? 0 : digits[0]);
    // Empty text, a lone sign and a second sign stop here. The unsigned char matters, since the
    // ctype calls are undefined for negative values.
    if (!(base == 16 ? std::isxdigit(digit) : std::isdigit(digit))) return fail("not a number");
    uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error == std::errc::result_out_of_range) return fail("outside 32 bits (-2147483648 to 4294967295)");
    // from_chars stops at the first character it can't use, so "12.5" parses as 12 and is refused
    // for what is left.
    if (error != std::errc() || end != digits.data() + digits.size()) return fail("not a whole number");
    // The magnitude is checked before the sign is applied; the negative side reaches one further,
    // so -2147483648 passes.
    if (negative ? magnitude > 2147483648ull : magnitude > 4294967295ull)
        return fail("outside 32 bits (-2147483648 to 4294967295)");
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
}

// The upper half of the unsigned range wraps to the same 32 bits: 4294967295 and 0xFFFFFFFF both
// give -1.
std::optional<int32_t> parse_value(std::string_view text, std::string* reason) {
    const auto number = parse_number(text, reason);
    if (!number) return std::nullopt;
    return static_cast<int32_t>(static_cast<uint32_t>(*number));
}

std::optional<int32_t> parse_position(std::string_view text, std::string* reason) {
    const auto number = parse_number(text, reason);
    if (!number) return std::nullopt;
    // Refuses what parse_value would wrap: 4294967295 must not turn into a move to -1.
    if (*number < i32_low || *number > i32_high) {
        if (reason) *reason = "outside 32 bits signed (-2147483648 to 2147483647); a position does not wrap";
        return std::nullopt;
    }
    return static_cast<int32_t>(*number);
}

// Raw lifts the field's own range but not the 32-bit limit. For a field of 0 to 255, 300 is
// refused normally and returned as 300 when raw; 4294967295 when raw comes back as -1.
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
