// The virtual controller's own frame helpers. Written apart from the library's
// link layer (a table-driven CRC, its own byte access) so that tests which
// pass the library's frames through the simulator check two implementations
// against each other, not one against itself.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dcaxis::sim {

using bytes = std::vector<uint8_t>;

uint16_t modbus_crc(const uint8_t* data, std::size_t count);
inline uint16_t modbus_crc(const bytes& data) { return modbus_crc(data.data(), data.size()); }

inline void append_le16(bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
inline void append_le32(bytes& out, uint32_t value) {
    append_le16(out, static_cast<uint16_t>(value & 0xFFFF));
    append_le16(out, static_cast<uint16_t>(value >> 16));
}
inline uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] + 256 * at[1]); }
inline uint32_t le32(const uint8_t* at) { return le16(at) + 65536u * le16(at + 2); }

// "6D 6F 76 65" <-> bytes; whitespace between bytes is optional.
bytes from_hex(std::string_view text, bool* ok = nullptr);
std::string to_hex(const uint8_t* data, std::size_t count);
inline std::string to_hex(const bytes& data) { return to_hex(data.data(), data.size()); }

}  // namespace dcaxis::sim
