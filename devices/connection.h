// The connection lifecycle's internal operations, shared with discovery.
#pragma once

#include <cstdint>

#include "link/context.h"
#include "link/lock.h"

namespace dcaxis {

// Whether a controller of this make answers at `path`: the port is opened with
// the probe's short time-outs, asked for its device information and closed
// again on every path, so nothing is left open. DCAXIS_DONE, not this make,
// a port error (it cannot be opened), or the reading's failure.
dcaxis_result probe_port(const char* path, dcaxis_outcome* detail);
bool probe_port(const char* path);

// Brings the controller on an open port into a ready state, sending "init" at
// most twice. DCAXIS_DONE once a status read shows a ready state; the last
// failure otherwise, or not this make when every reading answered and none
// with a ready state.
dcaxis_result init_handshake(link_context& context);
// The same on a bare handle under the library lock: 0 or -1.
int32_t init_handshake(int32_t device) DCAXIS_REQUIRES(library_lock);

// Closes a port, logging a refusal of the host.
bool close_port(int32_t port);

}  // namespace dcaxis
