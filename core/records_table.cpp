// The record tables as data for front ends: built on first use from the very
// tables the library converts with (commands/), never restated.
#include <array>

#include "commands/groups.h"
#include "core/tables.h"

namespace dcaxis::core {
namespace {

// Pairs each group's name with its record_group and turns the pairs into the plain structs given
// to callers. group_table reads the constant array directly, while describe_group fills a
// `described` object at its first valid call and returns pointers into it. Both take the enum
// value as the index, so the array's order has to follow dcaxis_group.
struct named_group {
    const char* name;
    const record_group* group;
};

// Indexed by dcaxis_group.
constexpr named_group groups[DCAXIS_GROUP_COUNT] = {
    {"status", &status_group},     {"calibration", &calibration_group},
    {"pwm", &pwm_group},           {"feedback", &feedback_group},
    {"move", &move_group},         {"engine", &engine_group},
    {"secure", &secure_group},     {"edges", &edges_group},
    {"pid", &pid_group},           {"sync", &sync_group},
    {"home", &home_group},         {"analog", &analog_group},
    {"chart", &chart_group},       {"firmware_version", &firmware_version_group},
    {"serial_number", &serial_number_group}, {"serial_setting", &serial_setting_group},
};

bool is_signed(wire type) { return type == wire::s8 || type == wire::s16; }

// `info` points into `fields` of the same object, so a copy would still refer to the original's
// rows.
struct described {
    std::array<dcaxis_group_info, DCAXIS_GROUP_COUNT> info{};
    std::array<std::array<dcaxis_field_info, max_record_values>, DCAXIS_GROUP_COUNT> fields{};

    described() {
        for (std::size_t g = 0; g < DCAXIS_GROUP_COUNT; ++g) {
            const record_group& group = *groups[g].group;
            // A row holds max_record_values entries, so no group may have more fields than that.
            for (std::size_t f = 0; f < group.fields.size(); ++f) {
                const field& from = group.fields[f];
                fields[g][f] = {from.name, from.offset, static_cast<uint32_t>(wire_width(from.type)),
                                is_signed(from.type) ? 1 : 0};
            }
            info[g] = {groups[g].name, group.get_code, group.set_code, group.payload_length,
                       static_cast<uint32_t>(group.fields.size()), fields[g].data()};
        }
    }
};

}  // namespace

const record_group* group_table(dcaxis_group group) {
    // A negative value becomes a large unsigned one and fails the same comparison.
    const auto index = static_cast<unsigned>(group);
    return index < DCAXIS_GROUP_COUNT ? groups[index].group : nullptr;
}

const dcaxis_group_info* describe_group(dcaxis_group group) {
    const auto index = static_cast<unsigned>(group);
    if (index >= DCAXIS_GROUP_COUNT) return nullptr;
    // The language runs this initialisation once, even when several threads arrive together.
    static const described tables;  // on first use, not at load
    return &tables.info[index];
}

}  // namespace dcaxis::core
