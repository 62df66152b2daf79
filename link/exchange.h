// The serial link: opening a port for the controller and one request/reply
// exchange on it. Knows nothing of command codes or checksums.
#pragma once

#include <cstdint>

#include "link/lock.h"
#include "platform/platform.h"

namespace dcaxis {

constexpr uint32_t working_timeout_ms = 1000;  // per byte, ports opened for work
constexpr uint32_t probe_timeout_ms = 100;     // per byte, the short-lived probe port

// Results of `exchange`: its own, apart from the interface's result codes,
// which result_of_exchange alone translates them to.
constexpr int32_t exchange_done = 0;
constexpr int32_t exchange_failed = -1;
constexpr int32_t exchange_device_lost = -2;

// 0, -1, or -4 for a lost device.
int32_t result_of_exchange(int32_t exchange_result);

// Opens and configures a port; the handle, or -1 with the failure logged.
// With `found`, the port's settings from before are kept there first. Runs
// under the lock, as every use of a port does.
int32_t open_port(const char* path, uint32_t timeout_multiplier_ms, platform::port_state* found = nullptr)
    DCAXIS_REQUIRES(library_lock);

// Purges the port, writes the request, reads up to `reply_count` bytes.
// Returns exchange_done also for a short or missing reply: only the caller's
// echo and checksum checks can tell.
int32_t exchange(int32_t device, const uint8_t* request, uint32_t request_count, uint8_t* reply,
                 uint32_t reply_count) DCAXIS_REQUIRES(library_lock);

}  // namespace dcaxis
