// Readings that other parts of the library run inside their own calls (the
// init handshake, the probe).
#pragma once

#include <cstdint>

#include "include/dcaxis.h"
#include "link/context.h"
#include "link/lock.h"

namespace dcaxis {

dcaxis_result read_status(link_context& context, status_t* status);
dcaxis_result read_device_information(link_context& context, char* manufacturer, char* short_text, char* long_text);

// The status reading on a bare handle, as the 50 functions make it: the
// port's per-byte time-outs, under the library lock; their result codes.
int32_t read_status(int32_t device, status_t* status) DCAXIS_REQUIRES(library_lock);

}  // namespace dcaxis
