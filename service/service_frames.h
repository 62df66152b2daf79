// The boot loader's service protocol: 16-bit command words instead of the
// normal protocol's four letters. A service frame carries a payload and a
// CRC-16 over the whole frame and is answered by a fixed six-byte reply; a
// short frame is four bytes without a checksum. Every caller holds the library
// lock across its whole sequence of frames.
#pragma once

#include <cstdint>

#include "link/context.h"

namespace dcaxis {

namespace service_word {
constexpr uint16_t reset = 0xF000;           // short frame, answered by nothing
constexpr uint16_t connect = 0x1234;         // no payload
constexpr uint16_t start_section = 0x4411;   // the section's 8 address characters
constexpr uint16_t write_data = 0x1144;      // one data line, 0 to 128 characters
constexpr uint16_t disconnect = 0x4321;      // no payload
constexpr uint16_t key_write = 0x1155;       // the key's 4 bytes
constexpr uint16_t presence_query = 0x6731;  // short frame, answered by 8 bytes
}  // namespace service_word

constexpr uint32_t max_service_payload = 128;
constexpr uint32_t service_header_length = 4;  // command word, payload length
constexpr uint32_t service_reply_length = 6;   // echoed word, zero word, CRC
constexpr uint32_t short_frame_length = 4;     // command word, zero word

// Sends one service frame and checks the controller's acknowledgement: done;
// the exchange's failure; no reply, a short reply, a wrong word (the boot
// loader refused the frame) or a checksum mismatch, each logged with the words
// as read. `payload` may be null when `length` is 0; a length above
// max_service_payload is a bad argument, refused before anything is sent.
dcaxis_result send_service_command(link_context& context, uint16_t word, const uint8_t* payload, uint32_t length);

// Ends a boot loader session: the disconnect word, no payload.
dcaxis_result service_disconnect(link_context& context);

// Writes the reset short frame and awaits nothing: 0, or -1/-4 when the
// exchange itself failed. A controller that ignored it cannot be told apart.
dcaxis_result send_reset_frame(link_context& context);

// The four bytes of a short frame for `word`.
void build_short_frame(uint8_t (&frame)[short_frame_length], uint16_t word);

}  // namespace dcaxis
