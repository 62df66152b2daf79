// A controller's settings as a file: JSON with a format version, the serial
// number and firmware version of the controller it was read from, and the ten
// settings groups by field name:
//
//   {
//     "format_version": 1,
//     "serial_number": 1234,
//     "firmware_version": "1.4.7",
//     "settings": {
//       "calibration": {"coeffs_a[0]": 0, ...},
//       "pwm": {"freq": 20000},
//       ...
//     }
//   }
//
// A file may hold fewer groups (only those are applied), but every group it
// holds has all of its fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/core/records.h"

namespace dcaxis::cli {

inline constexpr int settings_format_version = 1;

struct group_values {
    const record_group* group;
    std::vector<int32_t> values;  // one per field of the group, in its order
};

struct settings_snapshot {
    int32_t serial_number = 0;
    std::string firmware_version;  // "major.minor.release"
    std::vector<group_values> groups;
};

// Reads the serial number, the firmware version and all ten groups. Returns
// the first failing result; `failed` then names what could not be read.
dcaxis_result read_settings(dcaxis_controller* device, settings_snapshot& out, std::string* failed = nullptr);

// A group as a JSON object of field name to value.
nlohmann::ordered_json group_json(const group_values& values);
nlohmann::ordered_json settings_json(const settings_snapshot& snapshot);
// The file's text: settings_json, indented, ending in a line feed.
std::string settings_text(const settings_snapshot& snapshot);

// What parse_settings reads at most: a saved file is about 3 KiB and three
// levels deep.
inline constexpr std::size_t settings_file_max_bytes = 1024 * 1024;
inline constexpr std::size_t settings_file_max_depth = 32;

struct file_error {
    int line;  // 1-based; 0 when the problem has no line (an empty file)
    std::string reason;
    std::string text() const;  // "line 7: unknown field \"setting9\" in group \"move\""
};

// Checks a whole file: at most settings_file_max_bytes and
// settings_file_max_depth levels, well-formed JSON, the known format version,
// known groups and fields, every field of a group present, every value a
// whole number within 32 bits. Nothing is sent.
std::variant<settings_snapshot, file_error> parse_settings(std::string_view text);

// The line of the key at `path` ("settings/pwm/freq") in a text that
// parse_settings has accepted; 0 when it has no such key.
int settings_key_line(std::string_view text, const std::string& path);

struct field_difference {
    std::string field;
    int32_t asked;
    int32_t held;
};

struct group_outcome {
    const record_group* group;
    dcaxis_result write_result = DCAXIS_DONE;  // the write's result
    dcaxis_result read_result = DCAXIS_DONE;   // the read-back's result (when the write succeeded)
    std::vector<field_difference> differences;  // fields the controller holds otherwise
    bool ok() const { return write_result == 0 && read_result == 0 && differences.empty(); }
};

// Writes one group, reads it back and compares field by field.
group_outcome apply_group(dcaxis_controller* device, const group_values& values);

// Applies the groups in order, each with its read-back. A group that cannot be
// written or read ends the run (the remaining groups are not sent); groups that
// read back differently do not.
std::vector<group_outcome> apply_settings(dcaxis_controller* device, const std::vector<group_values>& groups);

// Empty when the file was read from this controller (or its serial number
// cannot be asked); otherwise "the file was read from serial number 5, this
// controller is 20261222". Such a file is applied all the same: copying one
// controller's settings to another is a use of it.
std::string other_controller_note(dcaxis_controller* device, const settings_snapshot& file);

// A field the controller holds otherwise than a file does (`settings diff`).
struct setting_difference {
    const record_group* group;
    std::string field;
    int32_t file;
    int32_t controller;
    std::string text() const;  // "move setting1: file 5, controller 4464"
};

// Reads each group the file holds and compares it field by field; sends no
// write. Returns the first failing read's result, with `failed` naming the
// group's summary, or DCAXIS_DONE with every difference in `out`.
dcaxis_result compare_settings(dcaxis_controller* device, const settings_snapshot& file,
                               std::vector<setting_difference>& out, std::string* failed = nullptr);

// "the controller holds what FILE holds", or "2 fields differ from FILE".
std::string differences_summary(std::size_t count, const std::string& file);

// "dcaxis-backup-SERIAL-YYYYMMDD-HHMMSS.json" (UTC): where the settings go
// before a firmware update unless the user names a file.
std::string backup_file_name(int32_t serial_number);

}  // namespace dcaxis::cli
