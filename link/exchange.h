// The serial link: opening a port for the controller and one request/reply
// exchange on it. Knows nothing of command codes or checksums.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace dcaxis {

constexpr uint32_t working_timeout_ms = 1000;  // per byte, ports opened for work
constexpr uint32_t probe_timeout_ms = 100;     // per byte, the short-lived probe port

// Results of `exchange`.
constexpr int32_t exchange_done = 0;
constexpr int32_t exchange_failed = -1;
constexpr int32_t exchange_device_lost = -2;

// Opens and configures a port; the handle, or -1 with the failure logged.
// With `found`, the port's settings from before are kept there first.
int32_t open_port(const char* path, uint32_t timeout_multiplier_ms, platform::port_state* found = nullptr);

// Purges the port, writes the request, reads up to `reply_count` bytes.
// Returns exchange_done also for a short or missing reply: only the caller's
// echo and checksum checks can tell. The caller holds the library lock.
int32_t exchange(int32_t device, const uint8_t* request, uint32_t request_count, uint8_t* reply,
                 uint32_t reply_count);

}  // namespace dcaxis
