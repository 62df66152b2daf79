// Taking a port from its path to a device handle and back, and the handshake
// that brings a controller into a ready state.
#include "devices/connection.h"

#include <cstring>

#include "commands/internal.h"
#include "include/dcaxis.h"
#include "link/exchange.h"
#include "link/frames.h"
#include "link/lock.h"
#include "link/log.h"
#include "platform/platform.h"

namespace dcaxis {
namespace {

constexpr uint32_t settle_wait_ms = 100;  // after a successful "init" or a ready first status
constexpr uint32_t retry_wait_ms = 500;   // between two status attempts
constexpr int status_attempts = 5;        // before and after the second "init" alike

constexpr char manufacturer_of_this_make[] = "QOVR";

bool close_port(int32_t port) DCAXIS_REQUIRES(library_lock) {
    if (platform::port_close(port)) return true;
    log_error_line("error closing port: ");
    return false;
}

// The probe's port, closed on every way out of the probe.
class probe_port_hold {
public:
    explicit probe_port_hold(int32_t port) : port_(port) {}
    ~probe_port_hold() DCAXIS_REQUIRES(library_lock) { close_port(port_); }
    probe_port_hold(const probe_port_hold&) = delete;
    probe_port_hold& operator=(const probe_port_hold&) = delete;

private:
    int32_t port_;
};

bool is_ready(const status_t& status) { return status.state >= 1 && status.state <= 3; }

// Straight through the exchange: the caller already holds the lock.
bool send_init(int32_t device) DCAXIS_REQUIRES(library_lock) { return simple_command(device, "init") == DCAXIS_OK; }

}  // namespace

bool probe_port(const char* path) {
    platform::port_state found;
    const int32_t port = open_port(path, probe_timeout_ms, &found);
    if (port == DCAXIS_NO_DEVICE) return false;
    const probe_port_hold hold(port);
    char manufacturer[5], short_text[3], long_text[9];
    // On a failed reading the texts are not looked at: they may be unverified or unwritten.
    const bool accepted = read_device_information(port, manufacturer, short_text, long_text) == DCAXIS_OK &&
                          std::memcmp(manufacturer, manufacturer_of_this_make, 4) == 0;
    // Whatever is behind a port that is not a controller's keeps its own
    // settings; a port that went away meanwhile cannot take them back.
    if (!accepted) platform::port_restore_state(port, found);
    return accepted;
}

int32_t init_handshake(int32_t device) {
    status_t status{};
    // A controller that cannot even report its state gets an "init" too: it
    // may answer once it has been initialised.
    if (read_status(device, &status) != DCAXIS_OK || !is_ready(status)) {
        if (!send_init(device)) return DCAXIS_FAILED;
    }
    platform::sleep_ms(settle_wait_ms);

    bool answered = false;
    for (int attempt = 0; attempt < status_attempts && !answered; ++attempt) {
        answered = read_status(device, &status) == DCAXIS_OK;
        if (!answered) platform::sleep_ms(retry_wait_ms);
    }
    if (!answered) return DCAXIS_FAILED;
    if (is_ready(status)) return DCAXIS_OK;

    if (!send_init(device)) return DCAXIS_FAILED;
    for (int attempt = 0; attempt < status_attempts; ++attempt) {
        platform::sleep_ms(retry_wait_ms);
        if (read_status(device, &status) == DCAXIS_OK && is_ready(status)) return DCAXIS_OK;
    }
    return DCAXIS_FAILED;
}

}  // namespace dcaxis

using namespace dcaxis;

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
