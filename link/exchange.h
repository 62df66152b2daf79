// The serial link: opening a port for the controller and one request/reply
// exchange on it. Knows nothing of command codes or checksums.
#pragma once

#include <cstdint>

#include "link/context.h"
#include "link/lock.h"
#include "platform/platform.h"

namespace dcaxis {

constexpr uint32_t working_timeout_ms = 1000;  // per byte, ports opened for work
constexpr uint32_t probe_timeout_ms = 100;     // per byte, the short-lived probe port

// Opens and configures a port; the handle, or -1 with the failure logged and,
// with `detail`, kept there (a port error). With `found`, the port's settings
// from before are kept there first. `cuttable`: its waits take the limits of
// a context (the core's ports).
int32_t open_port_for(const char* path, uint32_t timeout_multiplier_ms, platform::port_state* found, bool cuttable,
                      dcaxis_outcome* detail);

// The same for the 50 functions, which open under the library lock.
inline int32_t open_port(const char* path, uint32_t timeout_multiplier_ms, platform::port_state* found = nullptr)
    DCAXIS_REQUIRES(library_lock) {
    return open_port_for(path, timeout_multiplier_ms, found, false, nullptr);
}

// Purges the port, writes the request, reads up to `reply_count` bytes and
// tells how many came in *received. DCAXIS_DONE also for a short or missing
// reply: the caller's checks judge it. Otherwise a port error, the device
// lost, or cancelled (a cut of the context before or during the exchange).
dcaxis_result exchange(link_context& context, const uint8_t* request, uint32_t request_count, uint8_t* reply,
                       uint32_t reply_count, uint32_t* received);

}  // namespace dcaxis
