// Calibration coefficients and PWM frequency. The calibration payload is two
// blocks of twenty words of which only the first six of each carry values;
// the other words are reserved, so no field covers them and they go out as
// zero whatever the controller last reported there.
#include "include/dcaxis.h"
#include "link/records.h"

namespace dcaxis {
namespace {

constexpr uint8_t block_a = 0, block_b = 40;

constexpr field calibration_fields[] = {
    {block_a + 0, wire::s16},  {block_a + 2, wire::s16},  {block_a + 4, wire::s16},   // coeffs_a[0..2]
    {block_a + 6, wire::s16},  {block_a + 8, wire::s16},  {block_a + 10, wire::s16},  // coeffs_a[3..5]
    {block_b + 0, wire::s16},  {block_b + 2, wire::s16},  {block_b + 4, wire::s16},   // coeffs_b[0..2]
    {block_b + 6, wire::s16},  {block_b + 8, wire::s16},  {block_b + 10, wire::s16},  // coeffs_b[3..5]
};
static_assert(std::size(calibration_fields) * sizeof(int32_t) == sizeof(calibration_coeffs_t));
constexpr record_group calibration_group{"gcal", "scal", 80, calibration_fields};
static_assert(well_formed(calibration_group));

constexpr field pwm_fields[] = {{0, wire::u16}};
constexpr record_group pwm_group{"gpwm", "spwm", 2, pwm_fields};
static_assert(well_formed(pwm_group));

}  // namespace
}  // namespace dcaxis

using namespace dcaxis;

DCAXIS_API int32_t get_calibration_coeffs(int32_t device, calibration_coeffs_t* coeffs) {
    return get_record(device, calibration_group, coeffs);
}
DCAXIS_API int32_t set_calibration_coeffs(int32_t device, const calibration_coeffs_t* coeffs) {
    return set_record(device, calibration_group, coeffs);
}

DCAXIS_API int32_t get_pwm_freq(int32_t device, int32_t* freq) { return get_scalars(device, pwm_group, {freq}); }
DCAXIS_API int32_t set_pwm_freq(int32_t device, int32_t freq) { return set_scalars(device, pwm_group, {freq}); }
