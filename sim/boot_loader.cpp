/*
 * Plays the receiving side of a firmware update as a state machine fed one frame at a time.
 * take_frame splits a frame off the input, answers the short frames itself and passes intact
 * service frames to execute, whose status word becomes the reply. Sections gather in received_ and
 * move to firmware_ only when finish_session accepts the whole image, so a half-sent image is
 * never reported as the one held. A connect must come before sections and data; the key needs
 * none.
 */
#include "sim/boot_loader.h"

#include <algorithm>

namespace dcaxis::sim {
namespace {

constexpr std::size_t max_payload = 128;
constexpr std::size_t address_digits = 8;

int hex_value(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "31 40 00 04 " -> bytes: pairs of digits, one or more spaces between them.
std::optional<bytes> parse_data_line(const uint8_t* text, std::size_t length) {
    // Blanks alone give an empty vector, which is a good line with no bytes; only nullopt means a
    // malformed one.
    bytes out;
    std::size_t at = 0;
    while (at < length) {
        if (text[at] == ' ') {
            ++at;
            continue;
        }
        if (at + 1 >= length) return std::nullopt;
        const int high = hex_value(text[at]);
        const int low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // A pair must end at a blank or at the end of the line, so "3140" is refused rather than
        // read as two bytes.
        if (at + 2 < length && text[at + 2] != ' ') return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
        at += 2;
    }
    return out;
}

}  // namespace

// The firmware held, the key and the queued refusals outlive a reset; only the session is dropped.
void boot_loader::enter() {
    active_ = true;
    connected_ = false;
    image_spoiled_ = false;
    received_.clear();
}

void boot_loader::set_has_firmware(bool present) {
    has_firmware_ = present;
    if (!present) firmware_.clear();
}

// An image passed along with `has_firmware` false is discarded, so the loader never holds sections
// while reporting no firmware.
void boot_loader::restore(bool has_firmware, std::vector<firmware_section> image, std::optional<uint32_t> key) {
    has_firmware_ = has_firmware;
    firmware_ = has_firmware ? std::move(image) : std::vector<firmware_section>{};
    key_ = key;
}

void boot_loader::refuse_next(uint16_t word, uint16_t status) { refusals_[word].push_back(status); }

bytes boot_loader::service_reply(uint16_t word, uint16_t status) const {
    bytes reply;
    append_le16(reply, word);
    append_le16(reply, status);
    append_le16(reply, modbus_crc(reply));
    return reply;
}

// The words stand the other way round from a service reply: zero first, then the command word. The
// answer letter follows twice, and the CRC covers those six bytes.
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
    // Using up all the input keeps a wild length, up to 65535, from leaving the loader waiting for
    // a frame that may never fill.
    if (length > max_payload) return count;
    const std::size_t frame_length = std::size_t{4} + length + 2;
    if (count < frame_length) return 0;

    if (le16(data + 4 + length) != modbus_crc(data, 4 + length)) {
        reply = service_reply(word, boot_status::damaged_frame);
        return frame_length;
    }
    // This comes after the CRC check, so a damaged frame uses up no refusal. Refusals for one word
    // are spent in the order they were queued, one per frame.
    if (auto refusal = refusals_.find(word); refusal != refusals_.end() && !refusal->second.empty()) {
        reply = service_reply(word, refusal->second.front());
        refusal->second.pop_front();
        return frame_length;
    }
    reply = service_reply(word, execute(word, data + 4, length));
    return frame_length;
}

uint16_t boot_loader::execute(uint16_t word, const uint8_t* payload, std::size_t length) {
    switch (word) {
    case service_word::connect:
        if (length != 0) return boot_status::bad_data;
        // A connect inside an open session starts it over. Firmware already erased by an earlier
        // section stays erased.
        connected_ = true;
        image_spoiled_ = false;
        received_.clear();
        return boot_status::accepted;
    case service_word::start_section:
        return start_section(payload, length);
    case service_word::write_data:
        return write_data(payload, length);
    case service_word::disconnect:
        if (length != 0) return boot_status::bad_data;
        return finish_session();
    case service_word::key_write:
        if (length != 4) return boot_status::bad_data;
        key_ = le32(payload);
        return boot_status::accepted;
    default:
        return boot_status::unknown_command;
    }
}

uint16_t boot_loader::start_section(const uint8_t* payload, std::size_t length) {
    if (!connected_) return boot_status::out_of_sequence;
    uint32_t address = 0;
    bool good = length == address_digits;
    for (std::size_t i = 0; good && i < length; ++i) {
        const int digit = hex_value(payload[i]);
        if (digit < 0) good = false;
        else address = address * 16 + static_cast<uint32_t>(digit);
    }
    // Later good frames do not clear the mark, so once a section has been taken the disconnect
    // will reject the image; only a new connect or a reset clears it.
    if (!good) {
        image_spoiled_ = true;
        return boot_status::bad_data;
    }
    // The first section of a session overwrites what the controller held.
    if (received_.empty()) set_has_firmware(false);
    received_.push_back({address, {}});
    return boot_status::accepted;
}

uint16_t boot_loader::write_data(const uint8_t* payload, std::size_t length) {
    if (!connected_) return boot_status::out_of_sequence;
    if (length == 0) return boot_status::accepted;  // a blank line carries nothing
    if (received_.empty()) return boot_status::out_of_sequence;
    // The line is parsed whole before anything is appended, so a bad one leaves no partial bytes
    // in the section.
    std::optional<bytes> values = parse_data_line(payload, length);
    if (!values) {
        image_spoiled_ = true;
        return boot_status::bad_data;
    }
    bytes& section = received_.back().data;
    section.insert(section.end(), values->begin(), values->end());
    return boot_status::accepted;
}

uint16_t boot_loader::finish_session() {
    if (!connected_) return boot_status::out_of_sequence;
    // The session ends even when the image is rejected below; active_ then stays set, and a retry
    // has to connect again.
    connected_ = false;
    if (received_.empty()) {
        // Nothing was written: the firmware held runs again.
        active_ = false;
        return boot_status::accepted;
    }
    std::vector<firmware_section> image = std::move(received_);
    received_.clear();
    std::stable_sort(image.begin(), image.end(),
                     [](const firmware_section& a, const firmware_section& b) { return a.address < b.address; });
    bool good = !image_spoiled_;
    uint64_t free_from = 0;
    for (const firmware_section& section : image) {
        // Computed in 64 bits so that a section may end exactly at 2^32: 0xFFFFFFFE with 2 bytes
        // passes, where 32 bits would wrap to 0. After 4 bytes at 0x4400 the next section may
        // start at 0x4404, but one at 0x4402 overlaps.
        const uint64_t end = uint64_t{section.address} + section.data.size();
        good = good && section.address >= free_from && end <= (uint64_t{1} << 32);
        free_from = end;
    }
    if (!good) return boot_status::image_rejected;
    firmware_ = std::move(image);
    has_firmware_ = true;
    active_ = false;
    return boot_status::accepted;
}

}  // namespace dcaxis::sim
