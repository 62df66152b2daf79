// Where one frame ends and the next begins, in both directions and both
// protocols: the controller's command table with its payload and reply sizes,
// and the cutting of a byte stream into frames. The protocol engine, the
// trace and the spy all cut frames here, so that they agree on them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/wire.h"

namespace dcaxis::sim {

using sim_clock = std::chrono::steady_clock;

enum class command_kind { simple, set, get };

// One four-letter code of the normal protocol. `payload` is what a SET
// request carries or what a GET reply carries before its CRC and echo.
struct command {
    const char* code;
    command_kind kind;
    std::size_t payload;

    std::size_t request_length() const { return 4 + (kind == command_kind::set ? payload + 2 : 0); }
    std::size_t reply_length() const { return kind == command_kind::get ? payload + 6 : 4; }
};

// One settings group the controller keeps: written by its SET code, read by
// its GET code, as raw payload bytes.
struct settings_group {
    const char* get_code;
    const char* set_code;
    std::size_t length;
};

const std::vector<command>& command_table();
const std::vector<settings_group>& settings_groups();
// The command whose code starts `code` (four bytes), or null.
const command* find_command(const uint8_t* code);
const command* find_command(const char* code);

// Whether four bytes are one of the boot loader's two short frames (reset,
// presence query), which it takes in either protocol.
bool is_short_service_frame(const uint8_t* header);

// Service frames: a command word, a payload length, the payload and a CRC.
constexpr std::size_t max_service_payload = 128;
constexpr std::size_t service_reply_length = 6;
constexpr std::size_t presence_reply_length = 8;

// A host that stops mid-frame for this long has given up on it.
constexpr auto frame_gap = std::chrono::milliseconds(50);

// How long the frame at the start of `data` is, as a controller in the given
// protocol cuts it: 0 while it is incomplete; for bytes that start no frame,
// all of them. A service header announcing more than max_service_payload
// bytes belongs to no frame either.
std::size_t request_frame_length(const uint8_t* data, std::size_t count, bool service_protocol);

// How long the reply to `request` is, as a host expects it; none for a reset
// (which is not answered) and for bytes that are no request.
std::optional<std::size_t> reply_frame_length(const bytes& request, bool service_protocol);

}  // namespace dcaxis::sim
