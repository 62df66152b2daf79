/*
 * Builds command frames, runs them through the exchange and judges the replies. Commands without
 * data and those that send a payload expect just the code echoed back; reads expect payload,
 * checksum and then the code. The exchange reports success even for a short or missing reply, so
 * the byte count and echo are checked here before a command counts as done. The stop-like path
 * skips the exchange and leaves its echo as debt for a later one.
 */
#include "link/frames.h"

#include <cstring>

#include "link/exchange.h"
#include "platform/platform.h"

namespace dcaxis {
namespace {

bool echo_matches(const uint8_t* echo, command_code code) { return std::memcmp(echo, code, code_length) == 0; }

// The echo at the end of a reply of `expected` bytes, of which `received` came.
dcaxis_result check_echo(link_context& context, command_code code, const uint8_t* echo, uint32_t received,
                         uint32_t expected) {
    // The count is judged before the echo: 0 bytes gives no reply, 3 of 10 a short reply, and
    // neither is mistaken for a wrong echo.
    if (received < expected) return note_missing(context, received, expected);
    if (echo_matches(echo, code)) return DCAXIS_DONE;
    note_came(context, echo, code_length, received, expected);
    return note(context, DCAXIS_WRONG_ECHO);
}

dcaxis_result echoed_exchange(link_context& context, command_code code, const uint8_t* request,
                              uint32_t request_count) {
    uint8_t echo[code_length] = {};
    uint32_t received = 0;
    const dcaxis_result outcome = exchange(context, request, request_count, echo, code_length, &received);
    if (outcome != DCAXIS_DONE) return outcome;
    return note(context, check_echo(context, code, echo, received, code_length));
}

}  // namespace

dcaxis_result simple_command(link_context& context, command_code code) {
    return echoed_exchange(context, code, reinterpret_cast<const uint8_t*>(code), code_length);
}

// Writes the code without reading its echo. The debt changes only once the whole code is written:
// its bytes add to those already owed, the due time only moves later, and this code becomes the
// last request.
bool simple_command_at_once(int32_t port, command_code code, line_debt& debt, uint32_t timeout_ms) {
    uint32_t written = 0;
    if (!platform::port_write_at_once(port, reinterpret_cast<const uint8_t*>(code), code_length, &written) ||
        written != code_length)
        return false;
    const uint64_t due = platform::monotonic_ms() + timeout_ms;
    debt.bytes += code_length;
    if (due > debt.due_ms) debt.due_ms = due;
    std::memcpy(debt.last_request, code, code_length);
    return true;
}

dcaxis_result set_command(link_context& context, command_code code, const uint8_t* payload,
                          std::size_t payload_length) {
    uint8_t request[max_payload + frame_overhead];
    std::memcpy(request, code, code_length);
    std::memcpy(request + code_length, payload, payload_length);
    // The checksum covers the payload alone, not the code before it. The caller keeps the payload
    // within max_payload, which sizes the buffer.
    write_u16(request + code_length + payload_length, crc16(payload, static_cast<uint32_t>(payload_length)));
    return echoed_exchange(context, code, request, static_cast<uint32_t>(payload_length + frame_overhead));
}

dcaxis_result get_command(link_context& context, command_code code, std::size_t payload_length, payload_sink& sink) {
    // Cleared so that the unwritten tail of a short reply can never pass as an echo.
    uint8_t reply[max_payload + frame_overhead] = {};
    const uint32_t reply_count = static_cast<uint32_t>(payload_length + frame_overhead);
    uint32_t received = 0;
    const dcaxis_result outcome =
        exchange(context, reinterpret_cast<const uint8_t*>(code), code_length, reply, reply_count, &received);
    if (outcome != DCAXIS_DONE) return outcome;
    // With a 10-byte payload, bytes 0 to 9 are data, 10 and 11 the checksum, and the echo starts
    // at 12.
    if (const dcaxis_result echo = check_echo(context, code, reply + payload_length + 2, received, reply_count);
        echo != DCAXIS_DONE)
        return note(context, echo);
    // The sink is given the payload before the checksum is compared, so on a mismatch it has
    // already been called; only the result tells whether the data holds.
    sink.deposit(reply);
    const uint16_t expected = crc16(reply, static_cast<uint32_t>(payload_length));
    const uint16_t read = read_u16(reply + payload_length);
    if (read == expected) return note(context, DCAXIS_DONE);
    context.detail.checksum_read = read;
    context.detail.checksum_computed = expected;
    return note(context, DCAXIS_CHECKSUM_MISMATCH);
}

}  // namespace dcaxis
