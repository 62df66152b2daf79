// Feedback, move and engine settings. The engine payload ends in a reserved
// byte that no field covers: sent as zero, never read, still under the CRC.
#include "include/dcaxis.h"
#include "link/records.h"

namespace dcaxis {
namespace {

constexpr field feedback_fields[] = {{0, wire::u16}, {2, wire::u8}};
constexpr record_group feedback_group{"gfbs", "sfbs", 3, feedback_fields};
static_assert(well_formed(feedback_group));

constexpr field move_fields[] = {{0, wire::u16}, {2, wire::u16}, {4, wire::u16}};
constexpr record_group move_group{"gmov", "smov", 6, move_fields};
static_assert(well_formed(move_group));

constexpr field engine_fields[] = {
    {0, wire::u16}, {2, wire::u16}, {4, wire::u16}, {6, wire::u16},  // setting1-4
    {8, wire::s16},                                                  // setting5
    {10, wire::s8}, {11, wire::s8},                                  // setting6-7; byte 12 reserved
};
static_assert(std::size(engine_fields) * sizeof(int32_t) == sizeof(engine_settings_t));
constexpr record_group engine_group{"geng", "seng", 13, engine_fields};
static_assert(well_formed(engine_group));

}  // namespace
}  // namespace dcaxis

using namespace dcaxis;

DCAXIS_API int32_t get_feedback_settings(int32_t device, int32_t* setting1, int32_t* setting2) {
    return get_scalars(device, feedback_group, {setting1, setting2});
}
DCAXIS_API int32_t set_feedback_settings(int32_t device, int32_t setting1, int32_t setting2) {
    return set_scalars(device, feedback_group, {setting1, setting2});
}

DCAXIS_API int32_t get_move_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3) {
    return get_scalars(device, move_group, {setting1, setting2, setting3});
}
DCAXIS_API int32_t set_move_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3) {
    return set_scalars(device, move_group, {setting1, setting2, setting3});
}

DCAXIS_API int32_t get_engine_settings(int32_t device, engine_settings_t* settings) {
    return get_record(device, engine_group, settings);
}
DCAXIS_API int32_t set_engine_settings(int32_t device, const engine_settings_t* settings) {
    return set_record(device, engine_group, settings);
}
