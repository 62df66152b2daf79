// Calibration coefficients and PWM frequency. The calibration payload is two
// blocks of twenty words of which only the first six of each carry values;
// the other words are reserved, so no field covers them and they go out as
// zero whatever the controller last reported there.
#include "commands/groups.h"
#include "include/dcaxis.h"

namespace dcaxis {

constexpr uint8_t block_a = 0, block_b = 40;

constexpr field calibration_fields[] = {
    {block_a + 0, wire::s16, "coeffs_a[0]"}, {block_a + 2, wire::s16, "coeffs_a[1]"},
    {block_a + 4, wire::s16, "coeffs_a[2]"}, {block_a + 6, wire::s16, "coeffs_a[3]"},
    {block_a + 8, wire::s16, "coeffs_a[4]"}, {block_a + 10, wire::s16, "coeffs_a[5]"},
    {block_b + 0, wire::s16, "coeffs_b[0]"}, {block_b + 2, wire::s16, "coeffs_b[1]"},
    {block_b + 4, wire::s16, "coeffs_b[2]"}, {block_b + 6, wire::s16, "coeffs_b[3]"},
    {block_b + 8, wire::s16, "coeffs_b[4]"}, {block_b + 10, wire::s16, "coeffs_b[5]"},
};
static_assert(std::size(calibration_fields) * sizeof(int32_t) == sizeof(calibration_coeffs_t));
constexpr record_group calibration_group{"gcal", "scal", 80, calibration_fields};
static_assert(well_formed(calibration_group));

constexpr field pwm_fields[] = {{0, wire::u16, "freq"}};
constexpr record_group pwm_group{"gpwm", "spwm", 2, pwm_fields};
static_assert(well_formed(pwm_group));

}  // namespace dcaxis
