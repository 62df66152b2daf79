// Readings that other parts of the library run while they already hold the
// library lock (the init handshake, the probe).
#pragma once

#include <cstdint>

#include "include/dcaxis.h"
#include "link/lock.h"

namespace dcaxis {

int32_t read_status(int32_t device, status_t* status) DCAXIS_REQUIRES(library_lock);
int32_t read_device_information(int32_t device, char* manufacturer, char* short_text, char* long_text)
    DCAXIS_REQUIRES(library_lock);

}  // namespace dcaxis
