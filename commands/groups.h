// The controller's records, one table each (the command units define them):
// what the core reads and writes, converts, and lists for front ends.
#pragma once

#include "link/records.h"

namespace dcaxis {

extern const record_group status_group;
extern const record_group calibration_group;
extern const record_group pwm_group;
extern const record_group feedback_group;
extern const record_group move_group;
extern const record_group engine_group;
extern const record_group secure_group;
extern const record_group edges_group;
extern const record_group pid_group;
extern const record_group sync_group;
extern const record_group home_group;
extern const record_group analog_group;
extern const record_group chart_group;
extern const record_group firmware_version_group;
extern const record_group serial_number_group;
extern const record_group serial_setting_group;

}  // namespace dcaxis
