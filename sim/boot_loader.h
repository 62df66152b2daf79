// The controller's boot loader as the virtual controller plays it: the service
// frames (command word, length, payload, CRC over all of it) and the two short
// frames, reset and presence query.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/wire.h"

namespace dcaxis::sim {

namespace service_word {
constexpr uint16_t reset = 0xF000;
constexpr uint16_t connect = 0x1234;
constexpr uint16_t start_section = 0x4411;
constexpr uint16_t write_data = 0x1144;
constexpr uint16_t disconnect = 0x4321;
constexpr uint16_t key_write = 0x1155;
constexpr uint16_t presence_query = 0x6731;
}  // namespace service_word

class boot_loader {
public:
    // Called when a reset frame arrives: the boot loader starts afresh.
    void enter();

    // Takes one frame from the start of `data`. Returns the bytes it used, 0 when
    // the frame is not complete yet; `reply` receives the answer (none for a reset).
    std::size_t take_frame(const uint8_t* data, std::size_t count, bytes& reply);

    // The presence query's 8-byte answer, valid in either protocol.
    bytes presence_reply() const;

    bool has_firmware() const { return has_firmware_; }
    void set_has_firmware(bool present) { has_firmware_ = present; }

private:
    bytes service_reply(uint16_t word) const;
    bool has_firmware_ = false;
};

}  // namespace dcaxis::sim
