// Whether the values of a settings file fit their fields. The file's own
// check (parse_settings) takes any 32-bit value, as the library's fields are
// 32 bits wide; the controller's are narrower, and a value beyond one is
// refused before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/core/settings_file.h"

namespace dcaxis::cli {

// `file` is what parse_settings made of `text`. Returns the first value, in
// the file's group order, that its field cannot hold
// with its line ("line 12: move setting1: 70000 is outside 0 to 65535"), or
// nullopt when every value fits.
std::optional<std::string> first_value_beyond_its_field(std::string_view text, const settings_snapshot& file);

}  // namespace dcaxis::cli
