// The action commands, status, identity, the ten settings groups and the
// telemetry of dcaxis.h.
#include "commands/groups.h"
#include "commands/internal.h"
#include "commands/motion.h"
#include "facade/handle_call.h"

using namespace dcaxis;
using namespace dcaxis::facade;

namespace {

// The context that locked() builds lives for this one call. What send_action returns goes through
// result_code with the normal family; a refused hold returns DCAXIS_FAILED before send_action is
// reached.
int32_t action(int32_t device, dcaxis_action what) {
    return locked(device, code_family::normal, [&](link_context& context) { return send_action(context, what); });
}

// Works as action() does, but the meaning of the argument hangs on the kind: a target position for
// absolute, a distance for relative. No range is checked at this level.
int32_t move(int32_t device, move_kind kind, int32_t argument) {
    return locked(device, code_family::normal,
                  [&](link_context& context) { return send_move(context, kind, argument); });
}

}  // namespace

// Stop takes the same machine-wide lock as the other commands, so it does not overtake a call that
// holds it, and it too returns DCAXIS_FAILED on a refused hold.
DCAXIS_API int32_t command_stop(int32_t device) { return action(device, DCAXIS_STOP); }
DCAXIS_API int32_t command_zero(int32_t device) { return action(device, DCAXIS_ZERO); }
DCAXIS_API int32_t command_home(int32_t device) { return action(device, DCAXIS_HOME); }
DCAXIS_API int32_t command_left(int32_t device) { return action(device, DCAXIS_LEFT); }
DCAXIS_API int32_t command_right(int32_t device) { return action(device, DCAXIS_RIGHT); }
DCAXIS_API int32_t command_read_settings(int32_t device) { return action(device, DCAXIS_READ_SETTINGS); }
DCAXIS_API int32_t command_save_settings(int32_t device) { return action(device, DCAXIS_SAVE_SETTINGS); }
DCAXIS_API int32_t command_calibrate(int32_t device) { return action(device, DCAXIS_CALIBRATE); }

DCAXIS_API int32_t command_move(int32_t device, int32_t position) { return move(device, move_kind::absolute, position); }
DCAXIS_API int32_t command_movr(int32_t device, int32_t offset) { return move(device, move_kind::relative, offset); }

DCAXIS_API int32_t get_status(int32_t device, status_t* status) {
    // Tested before the lock, so a null pointer is answered without touching the lock or the port.
    if (!status) return DCAXIS_BAD_DATA;
    // The named local keeps the lock until read_status has finished. init_device relies on this
    // function giving the lock back before it takes its own hold.
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    // read_status gets the bare handle instead of a link_context, and its value goes to the caller
    // as it is, with no result_code step in between.
    return read_status(device, status);
}

DCAXIS_API int32_t get_device_information(int32_t device, char* manufacturer, char* short_text, char* long_text) {
    // One null buffer refuses the whole call. No sizes are passed on, so the caller's buffers must
    // have room for the texts and their terminators; the record fuzz target gives them 5, 3 and 9
    // characters.
    if (!manufacturer || !short_text || !long_text) return DCAXIS_BAD_DATA;
    return locked(device, code_family::normal, [&](link_context& context) {
        return read_device_information(context, manufacturer, short_text, long_text);
    });
}

DCAXIS_API int32_t get_firmware_version(int32_t device, int32_t* major, int32_t* minor, int32_t* release) {
    // The pointers must stand in the order of the group's fields, because get_scalars fills them
    // by position. It checks only their number and that none is null, so two swapped pointers
    // would go unnoticed.
    return get_scalars(device, firmware_version_group, {major, minor, release});
}
DCAXIS_API int32_t get_serial_number(int32_t device, int32_t* serial_number) {
    return get_scalars(device, serial_number_group, {serial_number});
}
DCAXIS_API int32_t set_serial_number(int32_t device, int32_t serial1, int32_t serial2) {
    // Writing uses a group of its own with two values, while the reading above fills one integer
    // from serial_number_group. Swapping the groups would fail the count test with
    // DCAXIS_BAD_DATA.
    return set_scalars(device, serial_setting_group, {serial1, serial2});
}

DCAXIS_API int32_t get_calibration_coeffs(int32_t device, calibration_coeffs_t* coeffs) {
    // The record is filled by a plain copy of int32_t values, so the struct must hold int32_t
    // members in the order of the group's fields. A checksum mismatch still fills it, although the
    // call then returns DCAXIS_BAD_DATA.
    return get_record(device, calibration_group, coeffs);
}
DCAXIS_API int32_t set_calibration_coeffs(int32_t device, const calibration_coeffs_t* coeffs) {
    // set_record copies the caller's record before it takes the lock, so the exchange works on
    // that copy.
    return set_record(device, calibration_group, coeffs);
}
DCAXIS_API int32_t get_pwm_freq(int32_t device, int32_t* freq) { return get_scalars(device, pwm_group, {freq}); }
DCAXIS_API int32_t set_pwm_freq(int32_t device, int32_t freq) { return set_scalars(device, pwm_group, {freq}); }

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

DCAXIS_API int32_t get_secure_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3) {
    return get_scalars(device, secure_group, {setting1, setting2, setting3});
}
DCAXIS_API int32_t set_secure_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3) {
    return set_scalars(device, secure_group, {setting1, setting2, setting3});
}
DCAXIS_API int32_t get_edges_settings(int32_t device, int32_t* setting1, int32_t* setting2, int32_t* setting3,
                                      int32_t* setting4) {
    return get_scalars(device, edges_group, {setting1, setting2, setting3, setting4});
}
DCAXIS_API int32_t set_edges_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3,
                                      int32_t setting4) {
    return set_scalars(device, edges_group, {setting1, setting2, setting3, setting4});
}

DCAXIS_API int32_t get_pid_settings(int32_t device, pid_settings_t* settings) {
    return get_record(device, pid_group, settings);
}
DCAXIS_API int32_t set_pid_settings(int32_t device, const pid_settings_t* settings) {
    return set_record(device, pid_group, settings);
}
DCAXIS_API int32_t get_sync_settings(int32_t device, sync_settings_t* settings) {
    return get_record(device, sync_group, settings);
}
DCAXIS_API int32_t set_sync_settings(int32_t device, const sync_settings_t* settings) {
    return set_record(device, sync_group, settings);
}
DCAXIS_API int32_t get_home_settings(int32_t device, home_settings_t* settings) {
    return get_record(device, home_group, settings);
}
DCAXIS_API int32_t set_home_settings(int32_t device, int32_t setting1, int32_t setting2, int32_t setting3,
                                     int32_t setting4) {
    // The reading fills a home_settings_t, but the write takes separate values through the same
    // home_group. Their order must therefore match the members of that struct.
    return set_scalars(device, home_group, {setting1, setting2, setting3, setting4});
}

// Like the chart data below, this is a reading with no matching set function here.
DCAXIS_API int32_t get_analog_data(int32_t device, analog_data_t* data) { return get_record(device, analog_group, data); }
DCAXIS_API int32_t get_chart_data(int32_t device, chart_data_t* data) { return get_record(device, chart_group, data); }
