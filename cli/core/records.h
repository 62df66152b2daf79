// The controller's records as the tool and the panel see them: every settings
// group and every reading record as a list of named 32-bit fields, taken from
// the core's own record tables (dcaxis_group_describe), with the range each
// field's width gives it.
#pragma once

#include <dcaxis_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dcaxis::cli {

struct field {
    std::string_view name;  // as the core's table names it: "setting1", "coeffs_a[0]", "status3", "value9"
    int64_t low;            // the range the controller holds it in (its width and sign)
    int64_t high;
    std::size_t value_index;  // its place among the group's values in the core's table
};

struct record_group {
    dcaxis_group id;
    std::string_view name;     // "engine", "pid", ..., "status", "analog"
    std::string summary;       // a few words and the codes, for help texts: "PID settings (gpid/spid)"
    std::vector<field> fields; // those shown: the table's, without the status' reserved value
    bool writable;

    // Reads every field, in `fields` order, into values (resized to fit).
    // Values are usable only on DCAXIS_DONE.
    dcaxis_result read(dcaxis_controller* device, std::vector<int32_t>& values) const;
    // Writes every field from values (one per field, in order); the reading
    // records refuse with DCAXIS_BAD_ARGUMENT.
    dcaxis_result write(dcaxis_controller* device, const std::vector<int32_t>& values) const;

    std::optional<std::size_t> field_index(std::string_view field_name) const;
};

// The ten settings groups, in the order a settings file and `settings get` use:
// calibration pwm feedback move engine secure edges pid sync home.
const std::vector<record_group>& settings_groups();
// The reading records: status, analog, chart.
const std::vector<record_group>& reading_records();
// A settings group by name, or null.
const record_group* find_settings_group(std::string_view name);

// The controller's identity: device information, firmware version and serial
// number, read with four exchanges.
struct identity {
    std::string manufacturer, short_text, long_text;
    int32_t major = 0, minor = 0, release = 0;
    int32_t serial_number = 0;
    std::string firmware_version() const;  // "major.minor.release"
};
// Returns the first failing result (DCAXIS_DONE when all three reads succeed).
dcaxis_result read_identity(dcaxis_controller* device, identity& out);
// Serial number and firmware version only (two exchanges), as listings show them.
dcaxis_result read_serial_and_firmware(dcaxis_controller* device, identity& out);

// A number as a person or a file gives it: decimal or 0x hexadecimal, with an
// optional sign, anywhere from -2147483648 to 4294967295 (what a 32-bit field
// can be given, signed or not). On failure returns nullopt and, when `reason`
// is given, says why.
std::optional<int64_t> parse_number(std::string_view text, std::string* reason = nullptr);

// parse_number, as the 32 bits the library's fields carry (the upper half is
// the same bits as the negative numbers).
std::optional<int32_t> parse_value(std::string_view text, std::string* reason = nullptr);

// A position or an offset of the axis: a signed 32-bit number, refused (with
// the reason) outside -2147483648 to 2147483647 rather than wrapped.
std::optional<int32_t> parse_position(std::string_view text, std::string* reason = nullptr);

// The one range rule of the tool and the panel: the value a field is sent
// with. A value the field's wire type holds (f.low to f.high) is sent as it
// is; another is refused with the reason ("70000 is outside 0 to 65535"),
// unless `raw` asks for its low bits to go as the core sends them.
std::optional<int32_t> field_value(const field& f, int64_t value, bool raw, std::string* reason = nullptr);

}  // namespace dcaxis::cli
