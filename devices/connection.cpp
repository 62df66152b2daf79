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
#include "link/result_codes.h"
#include "platform/platform.h"

namespace dcaxis {
namespace {

constexpr uint32_t settle_wait_ms = 100;  // after a successful "init" or a ready first status
constexpr uint32_t retry_wait_ms = 500;   // between two status attempts
constexpr int status_attempts = 5;        // before and after the second "init" alike

constexpr char manufacturer_of_this_make[] = "QOVR";

// The probe's port, closed on every way out of the probe.
class probe_port_hold {
public:
    explicit probe_port_hold(int32_t port) : port_(port) {}
    ~probe_port_hold() { close_port(port_); }
    probe_port_hold(const probe_port_hold&) = delete;
    probe_port_hold& operator=(const probe_port_hold&) = delete;

private:
    int32_t port_;
};

bool is_ready(const status_t& status) { return status.state >= 1 && status.state <= 3; }

}  // namespace

bool close_port(int32_t port) {
    if (platform::port_close(port)) return true;
    log_error_line("error closing port: ");
    return false;
}

dcaxis_result probe_port(const char* path, dcaxis_outcome* detail) {
    platform::port_state found;
    link_context context;
    context.port = open_port_for(path, probe_timeout_ms, &found, false, &context.detail);
    if (context.port == DCAXIS_NO_DEVICE) {
        note(context, DCAXIS_PORT_ERROR);
        if (detail) *detail = context.detail;
        return DCAXIS_PORT_ERROR;
    }
    const probe_port_hold hold(context.port);
    char manufacturer[5], short_text[3], long_text[9];
    // On a failed reading the texts are not looked at: they may be unverified or unwritten.
    dcaxis_result outcome = read_device_information(context, manufacturer, short_text, long_text);
    if (outcome == DCAXIS_DONE && std::memcmp(manufacturer, manufacturer_of_this_make, 4) != 0)
        outcome = DCAXIS_NOT_THIS_MAKE;
    // Whatever is behind a port that is not a controller's keeps its own
    // settings; a port that went away meanwhile cannot take them back.
    if (outcome != DCAXIS_DONE) platform::port_restore_state(context.port, found);
    if (detail) {
        *detail = context.detail;
        detail->result = outcome;
    }
    return outcome;
}

bool probe_port(const char* path) { return probe_port(path, nullptr) == DCAXIS_DONE; }

dcaxis_result init_handshake(link_context& context) {
    status_t status{};
    // A controller that cannot even report its state gets an "init" too: it
    // may answer once it has been initialised.
    if (const dcaxis_result first = read_status(context, &status); first != DCAXIS_DONE || !is_ready(status)) {
        if (first == DCAXIS_CANCELLED) return first;
        if (const dcaxis_result init = simple_command(context, "init"); init != DCAXIS_DONE) return init;
    }
    if (const dcaxis_result paused = pause(context, settle_wait_ms); paused != DCAXIS_DONE) return paused;

    dcaxis_result reading = DCAXIS_NO_REPLY;
    for (int attempt = 0; attempt < status_attempts && reading != DCAXIS_DONE; ++attempt) {
        reading = read_status(context, &status);
        if (reading == DCAXIS_CANCELLED) return reading;
        if (reading != DCAXIS_DONE)
            if (const dcaxis_result paused = pause(context, retry_wait_ms); paused != DCAXIS_DONE) return paused;
    }
    if (reading != DCAXIS_DONE) return reading;
    if (is_ready(status)) return note(context, DCAXIS_DONE);

    if (const dcaxis_result init = simple_command(context, "init"); init != DCAXIS_DONE) return init;
    for (int attempt = 0; attempt < status_attempts; ++attempt) {
        if (const dcaxis_result paused = pause(context, retry_wait_ms); paused != DCAXIS_DONE) return paused;
        reading = read_status(context, &status);
        if (reading == DCAXIS_CANCELLED) return reading;
        if (reading == DCAXIS_DONE && is_ready(status)) return reading;
    }
    // Every reading answered, and never with a ready state.
    return reading == DCAXIS_DONE ? note(context, DCAXIS_NOT_THIS_MAKE) : reading;
}

int32_t init_handshake(int32_t device) {
    link_context context;
    context.port = device;
    return result_code(init_handshake(context), code_family::handshake);
}

}  // namespace dcaxis
