#include "link/frames.h"

#include <cstring>

#include "link/exchange.h"

namespace dcaxis {
namespace {

bool echo_matches(const uint8_t* echo, command_code code) { return std::memcmp(echo, code, code_length) == 0; }

int32_t echoed_exchange(int32_t device, command_code code, const uint8_t* request, uint32_t request_count)
    DCAXIS_REQUIRES(library_lock) {
    uint8_t echo[code_length] = {};
    const int32_t outcome = exchange(device, request, request_count, echo, code_length);
    if (outcome != exchange_done) return result_of_exchange(outcome);
    return echo_matches(echo, code) ? DCAXIS_OK : DCAXIS_FAILED;
}

}  // namespace

int32_t simple_command(int32_t device, command_code code) {
    return echoed_exchange(device, code, reinterpret_cast<const uint8_t*>(code), code_length);
}

int32_t set_command(int32_t device, command_code code, const uint8_t* payload, std::size_t payload_length) {
    uint8_t request[max_payload + frame_overhead];
    std::memcpy(request, code, code_length);
    std::memcpy(request + code_length, payload, payload_length);
    write_u16(request + code_length + payload_length, crc16(payload, static_cast<uint32_t>(payload_length)));
    return echoed_exchange(device, code, request, static_cast<uint32_t>(payload_length + frame_overhead));
}

int32_t get_command(int32_t device, command_code code, std::size_t payload_length, payload_sink& sink) {
    // Cleared so that the unwritten tail of a short reply can never pass as an echo.
    uint8_t reply[max_payload + frame_overhead] = {};
    const uint32_t reply_count = static_cast<uint32_t>(payload_length + frame_overhead);
    const int32_t outcome = exchange(device, reinterpret_cast<const uint8_t*>(code), code_length, reply, reply_count);
    if (outcome != exchange_done) return result_of_exchange(outcome);
    if (!echo_matches(reply + payload_length + 2, code)) return DCAXIS_FAILED;
    sink.deposit(reply);
    const uint16_t expected = crc16(reply, static_cast<uint32_t>(payload_length));
    return read_u16(reply + payload_length) == expected ? DCAXIS_OK : DCAXIS_BAD_DATA;
}

}  // namespace dcaxis
