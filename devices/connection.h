// The connection lifecycle's internal operations, shared with discovery. Both
// run under their caller's hold of the library lock.
#pragma once

#include <cstdint>

#include "link/lock.h"

namespace dcaxis {

// Whether a controller of this make answers at `path`: the port is opened with
// the probe's short time-outs, asked for its device information and closed
// again on every path, so nothing is left open.
bool probe_port(const char* path) DCAXIS_REQUIRES(library_lock);

// Brings the controller on an open port into a ready state, sending "init" at
// most twice. 0 once a status read shows a ready state, -1 otherwise.
int32_t init_handshake(int32_t device) DCAXIS_REQUIRES(library_lock);

}  // namespace dcaxis
