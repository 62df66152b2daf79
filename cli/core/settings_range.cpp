#include "cli/core/settings_range.h"

#include <nlohmann/json.hpp>

namespace dcaxis::cli {
namespace {

// The number as the file gives it, before parse_settings took its 32 bits.
std::optional<int64_t> number_as_given(const nlohmann::json& value) {
    // The cast cannot overflow, as parse_settings has already refused anything above 4294967295.
    if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
    if (value.is_number_integer()) return value.get<int64_t>();
    if (value.is_string()) return parse_number(value.get<std::string>());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> first_value_beyond_its_field(std::string_view text, const settings_snapshot& file) {
    // parse_settings has accepted the text, so it parses again.
    const nlohmann::json whole = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!whole.is_object() || !whole.contains("settings")) return std::nullopt;
    const nlohmann::json& settings = whole["settings"];
    for (const group_values& values : file.groups) {
        const std::string group(values.group->name);
        if (!settings.contains(group) || !settings[group].is_object()) continue;
        for (const field& f : values.group->fields) {
            const std::string name(f.name);
            if (!settings[group].contains(name)) continue;
            const auto given = number_as_given(settings[group][name]);
            std::string reason;
            if (given && !field_value(f, *given, false, &reason))
                return file_error{settings_key_line(text, "settings/" + group + "/" + name),
                                  group + " " + name + ": " + reason}
                    .text();
        }
    }
    return std::nullopt;
}

}  // namespace dcaxis::cli
