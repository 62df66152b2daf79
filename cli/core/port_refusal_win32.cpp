#include <windows.h>

#include "cli/core/port_refusal.h"

namespace dcaxis::cli {

port_refusal port_refusal_kind(uint32_t system_code) {
    switch (system_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return port_refusal::missing;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER: return port_refusal::not_a_port;
    case ERROR_SHARING_VIOLATION: return port_refusal::busy;
    case ERROR_ACCESS_DENIED: return port_refusal::denied;
    default: return port_refusal::other;
    }
}

}  // namespace dcaxis::cli
