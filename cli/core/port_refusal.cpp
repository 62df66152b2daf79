#include "cli/core/port_refusal.h"

#include "cli/core/results.h"

namespace dcaxis::cli {

std::string port_refusal_words(const std::string& path, const dcaxis_outcome& detail) {
    const std::string why = outcome_words(detail, path, 1000);
    switch (port_refusal_kind(detail.system_code)) {
    case port_refusal::missing: return "no such device: " + why;
    case port_refusal::not_a_port: return path + ": no serial port there (" + std::string(detail.system_text) + ")";
    case port_refusal::busy: return why + " (another program holds the port)";
    case port_refusal::denied: return why + " (another program may hold the port, or it is no port)";
    case port_refusal::other: break;
    }
    return why;
}

}  // namespace dcaxis::cli
