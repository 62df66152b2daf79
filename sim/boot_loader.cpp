#include "sim/boot_loader.h"

namespace dcaxis::sim {

void boot_loader::enter() {}

bytes boot_loader::service_reply(uint16_t word) const {
    bytes reply;
    append_le16(reply, word);
    append_le16(reply, 0);
    append_le16(reply, modbus_crc(reply));
    return reply;
}

bytes boot_loader::presence_reply() const {
    bytes reply;
    append_le16(reply, 0);
    append_le16(reply, service_word::presence_query);
    const char answer = has_firmware_ ? 'y' : 'n';
    reply.push_back(static_cast<uint8_t>(answer));
    reply.push_back(static_cast<uint8_t>(answer));
    append_le16(reply, modbus_crc(reply));
    return reply;
}

std::size_t boot_loader::take_frame(const uint8_t* data, std::size_t count, bytes& reply) {
    reply.clear();
    if (count < 4) return 0;
    const uint16_t word = le16(data);
    const uint16_t length = le16(data + 2);
    if (word == service_word::reset && length == 0) {
        enter();
        return 4;
    }
    if (word == service_word::presence_query && length == 0) {
        reply = presence_reply();
        return 4;
    }
    const std::size_t frame_length = std::size_t{4} + length + 2;
    if (count < frame_length) return 0;
    reply = service_reply(word);
    return frame_length;
}

}  // namespace dcaxis::sim
