// The core's outcomes in words, for the tool's and the panel's messages.
#pragma once

#include <dcaxis_core.h>

#include <cstdint>
#include <string>

namespace dcaxis::cli {

// What happened, with its detail: "no reply from the controller on
// /dev/ttyUSB0 after 1.0 s", "short reply: 12 of 24 bytes", "device lost
// (Input/output error)", "/dev/null: Inappropriate ioctl for device", ...
// `path` and `timeout_ms` are those of the exchange.
std::string outcome_words(const dcaxis_outcome& outcome, const std::string& path, uint32_t timeout_ms);

// The last outcome of `device` in words (see above).
std::string last_outcome_words(const dcaxis_controller* device);

}  // namespace dcaxis::cli
