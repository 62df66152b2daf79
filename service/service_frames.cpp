// Service frames, their acknowledgement, and the reset into the boot loader.
#include "service/service_frames.h"

#include <cstring>

#include "link/exchange.h"
#include "link/frames.h"
#include "link/log.h"

namespace dcaxis {
namespace {

constexpr uint32_t crc_length = 2;
constexpr uint32_t max_service_frame = service_header_length + max_service_payload + crc_length;

// Word 0 must echo the request's word and word 1 be zero; the CRC covers both.
// The boot loader's own texts end in a line feed, hence the blank line after
// them. The lines are the same whatever came: a missing byte reads as zero.
dcaxis_result check_service_reply(link_context& context, uint16_t word, const uint8_t (&reply)[service_reply_length],
                                  uint32_t received) {
    const uint16_t echoed = read_u16(reply);
    const uint16_t status = read_u16(reply + 2);
    if (echoed != word || status != 0) {
        // Nothing at all came: the words would be the cleared buffer's, and a
        // sink hears "no reply" in the call's outcome.
        if (received > 0 || !log_goes_to_sink())
            log_line("service command %d expected %x:%x, received %x:%x\n", word, static_cast<unsigned>(word), 0u,
                     static_cast<unsigned>(echoed), static_cast<unsigned>(status));
        if (received < service_reply_length) return note_missing(context, received, service_reply_length);
        note_came(context, reply, 4, received, service_reply_length);
        return note(context, DCAXIS_WRONG_ECHO);
    }
    const uint16_t received_crc = read_u16(reply + 4);
    const uint16_t computed_crc = crc16(reply, 4);
    if (received_crc != computed_crc) {
        log_line("service command %d crc mismatch: %d and %d\n", word, received_crc, computed_crc);
        if (received < service_reply_length) return note_missing(context, received, service_reply_length);
        context.detail.checksum_read = received_crc;
        context.detail.checksum_computed = computed_crc;
        return note(context, DCAXIS_CHECKSUM_MISMATCH);
    }
    return note(context, DCAXIS_DONE);
}

}  // namespace

void build_short_frame(uint8_t (&frame)[short_frame_length], uint16_t word) {
    write_u16(frame, word);
    write_u16(frame + 2, 0);
}

dcaxis_result send_service_command(link_context& context, uint16_t word, const uint8_t* payload, uint32_t length) {
    if (length > max_service_payload) return note(context, DCAXIS_BAD_ARGUMENT);
    uint8_t frame[max_service_frame];
    write_u16(frame, word);
    write_u16(frame + 2, length);
    if (length > 0) std::memcpy(frame + service_header_length, payload, length);
    // Unlike the normal protocol, the checksum also covers the header.
    const uint32_t covered = service_header_length + length;
    write_u16(frame + covered, crc16(frame, covered));

    // Cleared so that a silent controller reads as the words 0:0, which no
    // command word matches.
    uint8_t reply[service_reply_length] = {};
    uint32_t received = 0;
    const dcaxis_result outcome = exchange(context, frame, covered + crc_length, reply, service_reply_length, &received);
    if (outcome != DCAXIS_DONE) return outcome;
    return check_service_reply(context, word, reply, received);
}

dcaxis_result service_disconnect(link_context& context) {
    return send_service_command(context, service_word::disconnect, nullptr, 0);
}

dcaxis_result send_reset_frame(link_context& context) {
    uint8_t frame[short_frame_length];
    build_short_frame(frame, service_word::reset);
    uint32_t received = 0;
    return exchange(context, frame, sizeof frame, nullptr, 0, &received);
}

}  // namespace dcaxis
