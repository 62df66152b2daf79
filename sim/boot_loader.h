// The controller's boot loader as the virtual controller plays it: the service
// frames (command word, length, payload, CRC over all of it), each answered by
// the word echoed, a status word and their CRC, and the two short frames,
// reset and presence query.
//
// A session runs: reset, connect, for each section a start-section frame with
// its 8-digit hexadecimal address, write-data frames of TI-TXT data lines
// (hexadecimal bytes separated by spaces), disconnect. The first section of a
// session erases the firmware held; at the disconnect the image received is
// checked and kept, and the controller leaves its boot loader. A key write
// needs no session.
//
// A frame the boot loader does not take is answered with its word echoed and a
// non-zero status word, never with silence, so that the host sees at once that
// it was refused:
//   1 damaged frame: its CRC is wrong; the frame is ignored
//   2 out of sequence: no session, or data before the first section
//   3 bad data: a payload of the wrong length, an address or data byte that is
//     not hexadecimal; the session's image can then no longer be kept
//   4 image rejected at the disconnect: sections overlap or run past the end
//     of the address space; the firmware stays erased and the controller stays
//     in its boot loader
//   5 unknown command word
//   6 refused on request (the control language's "refuse")
// A header announcing more than 128 payload bytes belongs to no service frame:
// the boot loader drops what it has received and answers nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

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

namespace boot_status {
constexpr uint16_t accepted = 0;
constexpr uint16_t damaged_frame = 1;
constexpr uint16_t out_of_sequence = 2;
constexpr uint16_t bad_data = 3;
constexpr uint16_t image_rejected = 4;
constexpr uint16_t unknown_command = 5;
constexpr uint16_t refused = 6;
}  // namespace boot_status

struct firmware_section {
    uint32_t address;
    bytes data;
};

class boot_loader {
public:
    // Called when a reset frame arrives: the boot loader starts afresh, any
    // session and the image it was receiving are dropped.
    void enter();
    // Whether the controller speaks the service protocol: from a reset until a
    // disconnect that the boot loader accepted.
    bool active() const { return active_; }

    // Takes one frame from the start of `data`. Returns the bytes it used, 0 when
    // the frame is not complete yet; `reply` receives the answer (none for a reset).
    std::size_t take_frame(const uint8_t* data, std::size_t count, bytes& reply);

    // The presence query's 8-byte answer, valid in either protocol.
    bytes presence_reply() const;

    bool has_firmware() const { return has_firmware_; }
    // "no" also erases the image held; "yes" claims a firmware without one.
    void set_has_firmware(bool present);
    // The firmware held, section by section in address order.
    const std::vector<firmware_section>& firmware() const { return firmware_; }
    std::optional<uint32_t> key() const { return key_; }
    // The next frame with `word` is answered with `status` and not acted on.
    void refuse_next(uint16_t word, uint16_t status);
    // What the controller kept from an earlier run (its non-volatile store).
    void restore(bool has_firmware, std::vector<firmware_section> image, std::optional<uint32_t> key);

private:
    bytes service_reply(uint16_t word, uint16_t status) const;
    uint16_t execute(uint16_t word, const uint8_t* payload, std::size_t length);
    uint16_t start_section(const uint8_t* payload, std::size_t length);
    uint16_t write_data(const uint8_t* payload, std::size_t length);
    uint16_t finish_session();

    bool active_ = false;
    bool connected_ = false;
    bool image_spoiled_ = false;   // bad data arrived in this session
    std::vector<firmware_section> received_;
    std::vector<firmware_section> firmware_;
    bool has_firmware_ = false;
    std::optional<uint32_t> key_;
    std::map<uint16_t, std::deque<uint16_t>> refusals_;
};

}  // namespace dcaxis::sim
