#include <errno.h>

#include "cli/core/port_refusal.h"

namespace dcaxis::cli {

port_refusal port_refusal_kind(uint32_t system_code) {
    switch (static_cast<int>(system_code)) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return port_refusal::missing;
    case ENOTTY:
    case EISDIR:
    case EINVAL: return port_refusal::not_a_port;
    case EBUSY:
    case EWOULDBLOCK: return port_refusal::busy;
    default: return port_refusal::other;
    }
}

}  // namespace dcaxis::cli
