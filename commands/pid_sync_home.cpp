// PID, sync and home settings. The sync payload packs two values into its
// first byte and keeps a flag rule on its second; the home settings are read
// into a record but written from four separate arguments.
#include "commands/groups.h"
#include "include/dcaxis.h"

namespace dcaxis {

constexpr auto pid_fields = packed_fields<21>(wire::u16, numbered_settings);
static_assert(pid_fields.size() * sizeof(int32_t) == sizeof(pid_settings_t));
constexpr record_group pid_group{"gpid", "spid", 42, pid_fields};
static_assert(well_formed(pid_group));

namespace {

// Byte 0: setting4 lives in bits 2-3, and setting1 stands for the whole byte
// (bits 2-3 included when read, masked out when written).
constexpr uint8_t sync_setting4_shift = 2, sync_setting4_mask = 0x03;
// Byte 1: the controller never has bits 1 and 2 clear together; whenever bit 2
// is clear, bit 1 is set, on the way in and on the way out.
constexpr uint32_t apply_flag_rule(uint32_t byte) { return (byte & 0x04) ? byte : byte | 0x02; }

constexpr field sync_fields[] = {
    {0, wire::u8, "setting1"},
    {1, wire::u8, "setting2"},
    {2, wire::u8, "setting3"},
    {0, wire::none, "setting4"},  // bits 2-3 of byte 0, below
    {3, wire::u16, "setting5"},
    {5, wire::u16, "setting6"},
};
static_assert(std::size(sync_fields) * sizeof(int32_t) == sizeof(sync_settings_t));

void sync_after_decode(const uint8_t* payload, int32_t* values) {
    values[1] = static_cast<int32_t>(apply_flag_rule(static_cast<uint32_t>(values[1])));
    values[3] = (payload[0] >> sync_setting4_shift) & sync_setting4_mask;
}

// setting4 is not masked to two bits: a larger value spills into the bits of
// byte 0 above bit 3, as the controller expects.
void sync_after_encode(const int32_t* values, uint8_t* payload) {
    const uint32_t setting1 = static_cast<uint32_t>(values[0]);
    const uint32_t setting4 = static_cast<uint32_t>(values[3]);
    payload[0] = static_cast<uint8_t>((setting1 & ~(uint32_t{sync_setting4_mask} << sync_setting4_shift)) |
                                      (setting4 << sync_setting4_shift));
    payload[1] = static_cast<uint8_t>(apply_flag_rule(payload[1]));
}

}  // namespace

constexpr record_group sync_group{"gsyn", "ssyn", 7, sync_fields, sync_after_decode, sync_after_encode};
static_assert(well_formed(sync_group));

constexpr field home_fields[] = {
    {0, wire::s16, "setting1"}, {2, wire::s16, "setting2"}, {4, wire::bits32, "setting3"}, {8, wire::u8, "setting4"}};
static_assert(std::size(home_fields) * sizeof(int32_t) == sizeof(home_settings_t));
constexpr record_group home_group{"ghom", "shom", 9, home_fields};
static_assert(well_formed(home_group));

}  // namespace dcaxis
