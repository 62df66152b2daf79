// Frames of the controller's normal protocol: four-letter codes, the SIMPLE,
// SET and GET kinds and the payload checksum. Every command goes through
// here; the outcome says what came back (include/dcaxis_core.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/context.h"

namespace dcaxis {

constexpr std::size_t code_length = 4;
constexpr std::size_t max_payload = 80;  // the calibration record, the largest
constexpr std::size_t frame_overhead = code_length + 2;

// CRC-16/MODBUS: reflected 0xA001, initial 0xFFFF, no final XOR.
uint16_t crc16(const uint8_t* data, uint32_t count);

// Little-endian field access, by explicit shifts so the host's byte order and
// alignment never matter.
inline uint16_t read_u16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t read_u32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
inline void write_u16(uint8_t* at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}
inline void write_u32(uint8_t* at, uint32_t value) {
    write_u16(at, value);
    write_u16(at + 2, value >> 16);
}

// A command code is four ASCII letters, sent first letter first.
using command_code = const char (&)[code_length + 1];

// SIMPLE and SET commands: the code, the payload and its checksum go out,
// and the four-byte echo must match.
dcaxis_result simple_command(link_context& context, command_code code);
dcaxis_result set_command(link_context& context, command_code code, const uint8_t* payload,
                          std::size_t payload_length);

// A SIMPLE command written with one write that never waits, its echo left
// for the next exchange to take off the line: what a signal handler can do
// (no log line, no outcome, no lock). True when the whole frame went out; its
// echo is then added to `debt`, due within `timeout_ms`. False when the port
// took none of it, or only part (a buffer full to its brim).
bool simple_command_at_once(int32_t port, command_code code, line_debt& debt, uint32_t timeout_ms);

// A GET command. `deposit` receives the payload once the echo is right and
// before the checksum is compared, so a checksum mismatch leaves whatever it
// wrote in place. It is not called on any other failure.
class payload_sink {
public:
    virtual void deposit(const uint8_t* payload) = 0;

protected:
    ~payload_sink() = default;
};
dcaxis_result get_command(link_context& context, command_code code, std::size_t payload_length, payload_sink& sink);

}  // namespace dcaxis
