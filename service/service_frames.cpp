// Service frames, their acknowledgement, and the reset into the boot loader.
#include "service/service_frames.h"

#include <cstring>

#include "include/dcaxis.h"
#include "link/exchange.h"
#include "link/frames.h"
#include "link/lock.h"
#include "link/log.h"

namespace dcaxis {
namespace {

constexpr uint32_t crc_length = 2;
constexpr uint32_t max_service_frame = service_header_length + max_service_payload + crc_length;

// Word 0 must echo the request's word and word 1 be zero; the CRC covers both.
// The boot loader's own texts end in a line feed, hence the blank line after them.
int32_t check_service_reply(uint16_t word, const uint8_t (&reply)[service_reply_length]) {
    const uint16_t echoed = read_u16(reply);
    const uint16_t status = read_u16(reply + 2);
    if (echoed != word || status != 0) {
        log_line("service command %d expected %x:%x, received %x:%x\n", word, static_cast<unsigned>(word), 0u,
                 static_cast<unsigned>(echoed), static_cast<unsigned>(status));
        return DCAXIS_BAD_DATA;
    }
    const uint16_t received_crc = read_u16(reply + 4);
    const uint16_t computed_crc = crc16(reply, 4);
    if (received_crc != computed_crc) {
        log_line("service command %d crc mismatch: %d and %d\n", word, received_crc, computed_crc);
        return DCAXIS_BAD_DATA;
    }
    return DCAXIS_OK;
}

}  // namespace

void build_short_frame(uint8_t (&frame)[short_frame_length], uint16_t word) {
    write_u16(frame, word);
    write_u16(frame + 2, 0);
}

int32_t send_service_command(int32_t device, uint16_t word, const uint8_t* payload, uint32_t length) {
    if (length > max_service_payload) return DCAXIS_BAD_DATA;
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
    const int32_t outcome = exchange(device, frame, covered + crc_length, reply, service_reply_length);
    if (outcome != exchange_done) return result_of_exchange(outcome);
    return check_service_reply(word, reply);
}

int32_t service_disconnect(int32_t device) {
    return send_service_command(device, service_word::disconnect, nullptr, 0);
}

int32_t send_reset_frame(int32_t device) {
    uint8_t frame[short_frame_length];
    build_short_frame(frame, service_word::reset);
    const int32_t outcome = exchange(device, frame, sizeof frame, nullptr, 0);
    return result_of_exchange(outcome);
}

}  // namespace dcaxis

DCAXIS_API int32_t command_reset(int32_t device) {
    const dcaxis::lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return dcaxis::send_reset_frame(device);
}
