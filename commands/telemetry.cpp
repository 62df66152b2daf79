// Analog and chart telemetry, read-only. The analog record skips payload
// words 3, 14, 22 and 23 and takes words 9 and 10 the other way round; the
// chart record takes only the first seven of its thirteen words. The CRC
// still covers every word.
#include "include/dcaxis.h"
#include "link/records.h"

namespace dcaxis {
namespace {

constexpr uint8_t word(int n) { return static_cast<uint8_t>(2 * n); }

constexpr field analog_fields[] = {
    {word(0), wire::u16},  {word(1), wire::u16},  {word(2), wire::u16},                         // value1-3
    {word(4), wire::u16},  {word(5), wire::u16},  {word(6), wire::u16},  {word(7), wire::u16},  // value4-7
    {word(8), wire::u16},  {word(10), wire::u16}, {word(9), wire::u16},                         // value8-10
    {word(11), wire::s16}, {word(12), wire::s16}, {word(13), wire::s16},                        // value11-13
    {word(15), wire::s16}, {word(16), wire::s16}, {word(17), wire::s16}, {word(18), wire::s16}, // value14-17
    {word(19), wire::s16}, {word(20), wire::s16}, {word(21), wire::s16},                        // value18-20
};
static_assert(std::size(analog_fields) * sizeof(int32_t) == sizeof(analog_data_t));
constexpr record_group analog_group{"rdan", "", 48, analog_fields};
static_assert(well_formed(analog_group));

constexpr auto chart_fields = packed_fields<7>(wire::s16);
static_assert(chart_fields.size() * sizeof(int32_t) == sizeof(chart_data_t));
constexpr record_group chart_group{"getc", "", 26, chart_fields};
static_assert(well_formed(chart_group));

}  // namespace
}  // namespace dcaxis

using namespace dcaxis;

DCAXIS_API int32_t get_analog_data(int32_t device, analog_data_t* data) {
    return get_record(device, analog_group, data);
}
DCAXIS_API int32_t get_chart_data(int32_t device, chart_data_t* data) { return get_record(device, chart_group, data); }
