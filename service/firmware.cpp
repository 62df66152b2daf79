// Writing firmware through the boot loader, writing its key, and asking it
// whether it holds a firmware. Each call keeps the library lock from its first
// frame to its return, waits included, so no other caller can slip a frame in
// between the reset and the boot loader session that follows it.
#include "include/dcaxis.h"
#include "link/exchange.h"
#include "link/frames.h"
#include "link/lock.h"
#include "link/log.h"
#include "platform/platform.h"
#include "service/firmware_image.h"
#include "service/service_frames.h"

namespace dcaxis {
namespace {

// Time the controller is given to restart into its boot loader after a reset,
// and to prepare a new section before it is sent the section's data.
constexpr uint32_t after_reset_ms = 50;
constexpr uint32_t after_section_ms = 500;

constexpr uint32_t presence_reply_length = 8;

const uint8_t* bytes_of(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

// Sends the image's lines up to its closing line. The controller has been
// reset and connected; a failure leaves it in its boot loader without a
// disconnect, and the next update starts again with the reset.
int32_t send_image(int32_t device, const uint8_t* image, std::size_t size) DCAXIS_REQUIRES(library_lock) {
    std::size_t at = 0;
    for (;;) {
        const image_line line = read_image_line(image, size, at);
        switch (line.kind) {
        case image_line_kind::damaged:
            log_line("updater: firmware file damaged");
            return DCAXIS_BAD_DATA;
        case image_line_kind::closing:
            if (const int32_t result = service_disconnect(device); result != DCAXIS_OK) {
                log_line("updater: can't disconnect");
                return result;
            }
            return DCAXIS_OK;
        case image_line_kind::section:
            if (const int32_t result = send_service_command(device, service_word::start_section, image + line.start,
                                                            static_cast<uint32_t>(line.length));
                result != DCAXIS_OK) {
                log_line("updater: can't start new section");
                return result;
            }
            platform::sleep_ms(after_section_ms);
            break;
        case image_line_kind::data:
            if (line.length > max_service_payload) {
                log_line("write_data failed");
                return DCAXIS_BAD_DATA;
            }
            if (const int32_t result = send_service_command(device, service_word::write_data, image + line.start,
                                                            static_cast<uint32_t>(line.length));
                result != DCAXIS_OK) {
                log_line("write_data failed");
                return result;
            }
            break;
        }
        at = line.next;
    }
}

int32_t update_firmware(int32_t device, const uint8_t* image, std::size_t size) DCAXIS_REQUIRES(library_lock) {
    if (const int32_t result = send_reset_frame(device); result != DCAXIS_OK) {
        log_line("updater: can't reset");
        return result;
    }
    platform::sleep_ms(after_reset_ms);
    if (const int32_t result = send_service_command(device, service_word::connect, nullptr, 0);
        result != DCAXIS_OK) {
        log_line("updater: can't connect");
        return result;
    }
    return send_image(device, image, size);
}

int32_t send_key(int32_t device, uint32_t key) DCAXIS_REQUIRES(library_lock) {
    if (const int32_t result = send_reset_frame(device); result != DCAXIS_OK) return result;
    platform::sleep_ms(after_reset_ms);
    uint8_t payload[4];
    write_u32(payload, key);
    return send_service_command(device, service_word::key_write, payload, sizeof payload);
}

int32_t query_firmware(int32_t device, uint8_t* present) DCAXIS_REQUIRES(library_lock) {
    uint8_t frame[short_frame_length];
    build_short_frame(frame, service_word::presence_query);
    uint8_t reply[presence_reply_length] = {};
    const int32_t outcome = exchange(device, frame, sizeof frame, reply, sizeof reply);
    if (outcome != exchange_done) return result_of_exchange(outcome);

    // The query word stands in the reply's second word; its first is not examined.
    if (read_u16(reply + 2) != service_word::presence_query) {
        log_line("service command G1 expected %x, received %x:%x\n", static_cast<unsigned>(service_word::presence_query),
                 static_cast<unsigned>(read_u32(reply)), static_cast<unsigned>(read_u16(reply + 4)));
        return DCAXIS_BAD_DATA;
    }
    if (read_u16(reply + 6) != crc16(reply, 6)) return DCAXIS_BAD_DATA;
    if (reply[4] == 'y' && reply[5] == 'y') {
        *present = 1;
        return DCAXIS_OK;
    }
    if (reply[4] == 'n' && reply[5] == 'n') {
        *present = 0;
        return DCAXIS_OK;
    }
    return DCAXIS_BAD_DATA;
}

}  // namespace
}  // namespace dcaxis

using namespace dcaxis;

DCAXIS_API int32_t command_update_firmware(int32_t device, const char* image, int32_t length) {
    // A length the pointer cannot back would have the splitter read memory
    // that is not the image; nothing is sent then.
    if (length < 0 || (image == nullptr && length > 0)) return DCAXIS_BAD_DATA;
    // The reset leaves the controller in its boot loader without a firmware
    // until an image has gone through: an image that would fail half-way is
    // refused before it, with the line it would have failed with.
    switch (check_image(bytes_of(image), static_cast<std::size_t>(length), max_service_payload)) {
    case image_check::damaged:
        log_line("updater: firmware file damaged");
        return DCAXIS_BAD_DATA;
    case image_check::data_line_too_long:
        log_line("write_data failed");
        return DCAXIS_BAD_DATA;
    case image_check::whole:
        break;
    }
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return update_firmware(device, bytes_of(image), static_cast<std::size_t>(length));
}

DCAXIS_API int32_t write_key(int32_t device, uint32_t key) {
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return send_key(device, key);
}

DCAXIS_API int32_t has_firmware(int32_t device, uint8_t* present) {
    if (present == nullptr) return DCAXIS_BAD_DATA;
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return query_firmware(device, present);
}
