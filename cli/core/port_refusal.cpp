/*
 * Words a failed open for a person, adding to the system's own text what its error code suggests
 * about the port.
 */
#include "cli/core/port_refusal.h"

#include <algorithm>

#include "cli/core/results.h"

namespace dcaxis::cli {

std::string port_refusal_words(const std::string& path, const dcaxis_outcome& detail) {
    const std::string why = outcome_words(detail, path, 1000);
    // For a missing port, "COM7: " is cut off by skipping the path's 4 characters and 2 more; the
    // min keeps substr from throwing.
    switch (port_refusal_kind(detail.system_code)) {
    // `why` is "PATH: the system's words".
    case port_refusal::missing: return path + ": no such device (" + why.substr(std::min(why.size(), path.size() + 2)) + ")";
    case port_refusal::not_a_port: return path + ": no serial port there (" + std::string(detail.system_text) + ")";
    case port_refusal::busy: return why + " (another program holds the port)";
    case port_refusal::denied: return why + " (another program may hold the port, or it is no port)";
    case port_refusal::other: break;
    }
    return why;
}

}  // namespace dcaxis::cli
