/*
 * Computes the payload checksum bit by bit, low bit first, without a table; an empty input gives
 * 0xFFFF.
 */
#include "link/frames.h"

namespace dcaxis {

uint16_t crc16(const uint8_t* data, uint32_t count) {
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < count; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool low = crc & 1u;
            crc >>= 1;
            if (low) crc ^= 0xA001;
        }
    }
    return crc;
}

}  // namespace dcaxis
