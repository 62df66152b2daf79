// The connection lifecycle's internal operations, shared with discovery. Both
// run without taking the library lock: their callers hold it.
#pragma once

#include <cstdint>

namespace dcaxis {

// Whether a controller of this make answers at `path`: the port is opened with
// the probe's short time-outs, asked for its device information and closed
// again on every path, so nothing is left open.
bool probe_port(const char* path);

// Brings the controller on an open port into a ready state, sending "init" at
// most twice. 0 once a status read shows a ready state, -1 otherwise.
int32_t init_handshake(int32_t device);

}  // namespace dcaxis
