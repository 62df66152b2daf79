// The core's lookups of the command tables, by the interface's enums.
#pragma once

#include "include/dcaxis_core.h"
#include "link/records.h"

namespace dcaxis::core {

// Null for a value outside the enum.
const record_group* group_table(dcaxis_group group);
const dcaxis_group_info* describe_group(dcaxis_group group);

}  // namespace dcaxis::core
