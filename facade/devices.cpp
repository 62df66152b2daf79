// Discovery and the connection lifecycle of dcaxis.h.
#include "devices/connection.h"
#include "devices/discovery.h"
#include "facade/handle_call.h"
#include "link/exchange.h"

using namespace dcaxis;
using namespace dcaxis::facade;

DCAXIS_API int32_t enumerate_devices(int32_t* count, char*** list, int32_t probe) {
    if (!count || !list) return DCAXIS_FAILED;
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return enumerate_host_ports(count, list, probe != 0);
}

DCAXIS_API int32_t free_enumerate_devices(int32_t count, char** list) {
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    free_port_list(count, list);
    return DCAXIS_OK;
}

DCAXIS_API int32_t open_raw_device(const char* path) {
    if (!path) return DCAXIS_NO_DEVICE;
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_NO_DEVICE;
    return open_port(path, working_timeout_ms);
}

DCAXIS_API int32_t open_device(const char* path) {
    const int32_t device = open_raw_device(path);
    if (device == DCAXIS_NO_DEVICE) return DCAXIS_NO_DEVICE;
    // init_device takes the lock itself: other callers may run in between.
    if (init_device(device) != DCAXIS_OK) {
        close_device(device);
        return DCAXIS_NO_DEVICE;
    }
    return device;
}

DCAXIS_API int32_t close_device(int32_t device) {
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return close_port(device) ? DCAXIS_OK : DCAXIS_FAILED;
}

DCAXIS_API int32_t probe_device(const char* path) {
    if (!path) return DCAXIS_DEVICE_LOST;
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return probe_port(path) ? DCAXIS_OK : DCAXIS_DEVICE_LOST;
}

DCAXIS_API int32_t init_device(int32_t device) {
    // get_status takes and gives back the lock on its own; the handshake then
    // runs under one hold of it, waits included.
    status_t status{};
    if (get_status(device, &status) != DCAXIS_OK) return DCAXIS_FAILED;
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return init_handshake(device);
}

DCAXIS_API int32_t deinit_device(int32_t device) { return init_device(device); }
