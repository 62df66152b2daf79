// The controller's settings groups as the panel shows them: a name, the field
// names in payload order, and the library's get and set for the group.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dcaxis::ui {

struct settings_group {
    const char* name;                 // as in the settings file: "move", "pid", ...
    std::vector<std::string> fields;  // the record's field names, in payload order
    int32_t (*read)(int32_t device, std::vector<int32_t>& values);
    int32_t (*write)(int32_t device, const std::vector<int32_t>& values);
};

const std::vector<settings_group>& settings_groups();
const settings_group* find_group(const std::string& name);

// The library's result codes in words, for banners and replies.
std::string result_words(int32_t result);

}  // namespace dcaxis::ui
