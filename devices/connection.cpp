// Taking a port from its path to a device handle and back.
#include "include/dcaxis.h"
#include "link/exchange.h"
#include "link/frames.h"
#include "link/lock.h"
#include "link/log.h"
#include "platform/platform.h"

using namespace dcaxis;

DCAXIS_API int32_t open_raw_device(const char* path) {
    if (!path) return DCAXIS_NO_DEVICE;
    acquire_lock();
    return release_lock(open_port(path, working_timeout_ms));
}

DCAXIS_API int32_t close_device(int32_t device) {
    acquire_lock();
    int32_t result = result_ok;
    if (!platform::port_close(device)) {
        log_error_line("error closing port: ");
        result = result_failed;
    }
    return release_lock(result);
}
