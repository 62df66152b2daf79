/*
 * Computes the Modbus checksum a byte at a time from a table, and converts between bytes and hex
 * text.
 */
#include "sim/wire.h"

#include <cctype>

namespace dcaxis::sim {
namespace {

// Entry n is the CRC register after shifting byte n through eight steps, low bit first; entry 1 is
// 0xC0C1.
std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        uint16_t value = static_cast<uint16_t>(byte);
        for (int i = 0; i < 8; ++i) value = (value & 1) ? static_cast<uint16_t>((value >> 1) ^ 0xA001) : value >> 1;
        table[byte] = value;
    }
    return table;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

// The table is built on the first call. No bytes at all give 0xFFFF, the start value.
uint16_t modbus_crc(const uint8_t* data, std::size_t count) {
    static const std::array<uint16_t, 256> table = make_crc_table();
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]);
    return crc;
}

// A bad character stops the parse, and the bytes before it are still returned, so callers that
// care must pass `ok`.
bytes from_hex(std::string_view text, bool* ok) {
    bytes out;
    int high = -1;
    bool good = true;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A space inside a pair is an error, yet parsing goes on: "6 D" yields 6D with `ok`
            // false.
            if (high >= 0) good = false;
            continue;
        }
        const int digit = hex_digit(c);
        if (digit < 0) {
            good = false;
            break;
        }
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    // An odd digit left over is dropped and reported.
    if (high >= 0) good = false;
    if (ok) *ok = good;
    return out;
}

std::string to_hex(const uint8_t* data, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace dcaxis::sim
