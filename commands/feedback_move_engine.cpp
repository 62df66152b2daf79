// Feedback, move and engine settings. The engine payload ends in a reserved
// byte that no field covers: sent as zero, never read, still under the CRC.
#include "commands/groups.h"
#include "include/dcaxis.h"

namespace dcaxis {

constexpr field feedback_fields[] = {{0, wire::u16, "setting1"}, {2, wire::u8, "setting2"}};
constexpr record_group feedback_group{"gfbs", "sfbs", 3, feedback_fields};
static_assert(well_formed(feedback_group));

constexpr field move_fields[] = {{0, wire::u16, "setting1"}, {2, wire::u16, "setting2"}, {4, wire::u16, "setting3"}};
constexpr record_group move_group{"gmov", "smov", 6, move_fields};
static_assert(well_formed(move_group));

constexpr field engine_fields[] = {
    {0, wire::u16, "setting1"}, {2, wire::u16, "setting2"}, {4, wire::u16, "setting3"}, {6, wire::u16, "setting4"},
    {8, wire::s16, "setting5"},
    {10, wire::s8, "setting6"}, {11, wire::s8, "setting7"},  // byte 12 reserved
};
static_assert(std::size(engine_fields) * sizeof(int32_t) == sizeof(engine_settings_t));
constexpr record_group engine_group{"geng", "seng", 13, engine_fields};
static_assert(well_formed(engine_group));

}  // namespace dcaxis
