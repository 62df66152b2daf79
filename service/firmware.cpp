// Writing firmware through the boot loader, writing its key, and asking it
// whether it holds a firmware. Each call keeps the library lock from its first
// frame to its return, waits included, so no other caller can slip a frame in
// between the reset and the boot loader session that follows it.
#include "service/firmware.h"

#include <cstdio>

#include "include/dcaxis.h"
#include "link/exchange.h"
#include "link/frames.h"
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

void report(const update_progress* progress, std::size_t sent) {
    if (progress && progress->report) progress->report(progress->context, static_cast<uint32_t>(sent), progress->total);
}

// Sends the image's lines up to its closing line. The controller has been
// reset and connected; a failure leaves it in its boot loader without a
// disconnect, and the next update starts again with the reset.
dcaxis_result send_image(link_context& context, const uint8_t* image, std::size_t size,
                         const update_progress* progress) {
    std::size_t at = 0;
    for (;;) {
        const image_line line = read_image_line(image, size, at);
        switch (line.kind) {
        case image_line_kind::damaged:
            log_line("updater: firmware file damaged");
            return note(context, DCAXIS_DAMAGED_IMAGE);
        case image_line_kind::closing:
            if (const dcaxis_result result = service_disconnect(context); result != DCAXIS_DONE) {
                log_line("updater: can't disconnect");
                return result;
            }
            report(progress, size);
            return note(context, DCAXIS_DONE);
        case image_line_kind::section:
            if (const dcaxis_result result = send_service_command(context, service_word::start_section,
                                                                  image + line.start,
                                                                  static_cast<uint32_t>(line.length));
                result != DCAXIS_DONE) {
                log_line("updater: can't start new section");
                return result;
            }
            pause(context, after_section_ms);
            break;
        case image_line_kind::data:
            if (line.length > max_service_payload) {
                log_line("write_data failed");
                return note(context, DCAXIS_DAMAGED_IMAGE);
            }
            if (const dcaxis_result result = send_service_command(context, service_word::write_data,
                                                                  image + line.start,
                                                                  static_cast<uint32_t>(line.length));
                result != DCAXIS_DONE) {
                log_line("write_data failed");
                return result;
            }
            break;
        }
        at = line.next;
        report(progress, at);
    }
}

}  // namespace

dcaxis_result refuse_damaged_image(link_context& context, const uint8_t* image, std::size_t size) {
    // The reset leaves the controller in its boot loader without a firmware
    // until an image has gone through: an image that would fail half-way is
    // refused before it, with the line it would have failed with.
    const image_verdict verdict = check_image(image, size, max_service_payload);
    if (verdict.check == image_check::whole) return DCAXIS_DONE;
    log_line(verdict.check == image_check::data_line_too_long ? "write_data failed" : "updater: firmware file damaged");
    context.detail.image_line = verdict.line;
    std::snprintf(context.detail.reason, sizeof context.detail.reason, "%s", verdict.reason);
    return note(context, DCAXIS_DAMAGED_IMAGE);
}

dcaxis_result update_firmware(link_context& context, const uint8_t* image, std::size_t size,
                              const update_progress* progress) {
    if (progress && progress->report &&
        progress->report(progress->context, 0, progress->total) != 0)
        return note(context, DCAXIS_CANCELLED);
    if (context.cut_now()) return note(context, DCAXIS_CANCELLED);
    // From the reset on, the controller has no firmware until the image has
    // gone through: nothing cuts the update short.
    const uncut_scope whole_update(context);
    if (const dcaxis_result result = send_reset_frame(context); result != DCAXIS_DONE) {
        log_line("updater: can't reset");
        return result;
    }
    pause(context, after_reset_ms);
    if (const dcaxis_result result = send_service_command(context, service_word::connect, nullptr, 0);
        result != DCAXIS_DONE) {
        log_line("updater: can't connect");
        return result;
    }
    return send_image(context, image, size, progress);
}

dcaxis_result send_key(link_context& context, uint32_t key) {
    if (const dcaxis_result result = send_reset_frame(context); result != DCAXIS_DONE) return result;
    if (const dcaxis_result paused = pause(context, after_reset_ms); paused != DCAXIS_DONE) return paused;
    uint8_t payload[4];
    write_u32(payload, key);
    return send_service_command(context, service_word::key_write, payload, sizeof payload);
}

dcaxis_result query_firmware(link_context& context, uint8_t* present) {
    uint8_t frame[short_frame_length];
    build_short_frame(frame, service_word::presence_query);
    uint8_t reply[presence_reply_length] = {};
    uint32_t received = 0;
    const dcaxis_result outcome = exchange(context, frame, sizeof frame, reply, sizeof reply, &received);
    if (outcome != DCAXIS_DONE) return outcome;

    // The query word stands in the reply's second word; its first is not examined.
    if (read_u16(reply + 2) != service_word::presence_query) {
        // Nothing at all came: the words "received 0:0" would be the cleared
        // buffer's, not the controller's, and a sink hears "no reply" anyway.
        if (received > 0 || !log_goes_to_sink())
            log_line("service command G1 expected %x, received %x:%x\n",
                     static_cast<unsigned>(service_word::presence_query), static_cast<unsigned>(read_u32(reply)),
                     static_cast<unsigned>(read_u16(reply + 4)));
        if (received < presence_reply_length) return note_missing(context, received, presence_reply_length);
        note_came(context, reply, 4, received, presence_reply_length);
        return note(context, DCAXIS_WRONG_ECHO);
    }
    if (received < presence_reply_length) return note_missing(context, received, presence_reply_length);
    if (const uint16_t computed = crc16(reply, 6); read_u16(reply + 6) != computed) {
        context.detail.checksum_read = read_u16(reply + 6);
        context.detail.checksum_computed = computed;
        return note(context, DCAXIS_CHECKSUM_MISMATCH);
    }
    if (reply[4] == 'y' && reply[5] == 'y') {
        *present = 1;
        return note(context, DCAXIS_DONE);
    }
    if (reply[4] == 'n' && reply[5] == 'n') {
        *present = 0;
        return note(context, DCAXIS_DONE);
    }
    note_came(context, reply + 4, 2, received, presence_reply_length);
    return note(context, DCAXIS_WRONG_ECHO);
}

}  // namespace dcaxis
