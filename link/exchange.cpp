#include "link/exchange.h"

#include "include/dcaxis.h"
#include "link/log.h"
#include "platform/platform.h"

namespace dcaxis {

int32_t open_port(const char* path, uint32_t timeout_multiplier_ms, platform::port_state* found) {
    const int32_t port = platform::port_open(path);
    if (port == -1) {
        log_error_line("can't open device %s due to: ", path);
        return -1;
    }
    if ((found && !platform::port_save_state(port, found)) || !platform::port_configure(port, timeout_multiplier_ms)) {
        log_error_line("can't get comm state due to: ");
        platform::port_close(port);
        return -1;
    }
    return port;
}

int32_t result_of_exchange(int32_t exchange_result) {
    switch (exchange_result) {
    case exchange_done:
        return DCAXIS_OK;
    case exchange_device_lost:
        return DCAXIS_DEVICE_LOST;
    default:
        return DCAXIS_FAILED;
    }
}

namespace {

int32_t classify_failure() {
    return platform::is_device_lost(platform::last_error()) ? exchange_device_lost : exchange_failed;
}

}  // namespace

int32_t exchange(int32_t device, const uint8_t* request, uint32_t request_count, uint8_t* reply,
                 uint32_t reply_count) {
    // Whatever an earlier, late or unsolicited reply left behind must not be
    // taken for this one.
    if (!platform::port_purge(device)) return exchange_failed;

    for (uint32_t sent = 0; sent < request_count;) {
        uint32_t written = 0;
        if (!platform::port_write(device, request + sent, request_count - sent, &written)) {
            const int32_t failure = classify_failure();
            log_error_line("write to port failed due to ");
            return failure;
        }
        if (written == 0) break;  // time-out: the reply read below tells the outcome
        if (written > request_count - sent) return exchange_failed;
        sent += written;
    }

    for (uint32_t got = 0; got < reply_count;) {
        uint32_t received = 0;
        const uint32_t asked = reply_count - got;
        if (!platform::port_read(device, reply + got, asked, &received)) {
            const int32_t failure = classify_failure();
            log_error_line("read from port failed, read %d bytes, reason: ", static_cast<int>(asked));
            return failure;
        }
        if (received == 0) return exchange_done;
        if (received > asked) return exchange_failed;
        got += received;
    }
    return exchange_done;
}

}  // namespace dcaxis
