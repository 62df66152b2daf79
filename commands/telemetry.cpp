// Analog and chart telemetry, read-only. The analog record skips payload
// words 3, 14, 22 and 23 and takes words 9 and 10 the other way round; the
// chart record takes only the first seven of its thirteen words. The CRC
// still covers every word.
#include "commands/groups.h"
#include "include/dcaxis.h"

namespace dcaxis {

constexpr uint8_t word(int n) { return static_cast<uint8_t>(2 * n); }

constexpr field analog_fields[] = {
    {word(0), wire::u16, "value1"}, {word(1), wire::u16, "value2"}, {word(2), wire::u16, "value3"}, {word(4), wire::u16, "value4"},
    {word(5), wire::u16, "value5"}, {word(6), wire::u16, "value6"}, {word(7), wire::u16, "value7"}, {word(8), wire::u16, "value8"},
    {word(10), wire::u16, "value9"}, {word(9), wire::u16, "value10"}, {word(11), wire::s16, "value11"}, {word(12), wire::s16, "value12"},
    {word(13), wire::s16, "value13"}, {word(15), wire::s16, "value14"}, {word(16), wire::s16, "value15"}, {word(17), wire::s16, "value16"},
    {word(18), wire::s16, "value17"}, {word(19), wire::s16, "value18"}, {word(20), wire::s16, "value19"}, {word(21), wire::s16, "value20"},
};
static_assert(std::size(analog_fields) * sizeof(int32_t) == sizeof(analog_data_t));
constexpr record_group analog_group{"rdan", "", 48, analog_fields};
static_assert(well_formed(analog_group));

constexpr auto chart_fields = packed_fields<7>(wire::s16, numbered_values);
static_assert(chart_fields.size() * sizeof(int32_t) == sizeof(chart_data_t));
constexpr record_group chart_group{"getc", "", 26, chart_fields};
static_assert(well_formed(chart_group));

}  // namespace dcaxis
