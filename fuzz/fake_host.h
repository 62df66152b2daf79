// The host as the reply-decoding fuzz targets see it: one port whose reads are
// served from the fuzzer's bytes, writes that always go out, and waits that
// cost no time. Only these targets link it; every test talks to the virtual
// controller over a real port.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dcaxis::fuzzing {

constexpr int32_t fake_port = 7;

// What the next calls on the fake port receive: `data` read back to back,
// `piece` bytes per read at most. Once it is used up a read either finds a
// silent line or, with `lost_at_end`, fails as an unplugged device does.
void serve(const uint8_t* data, std::size_t size, std::size_t piece, bool lost_at_end);

// An independent reading of the same bytes for the fuzz target's own
// expectations: the reply buffer of an exchange that asks for `count` bytes
// (what did not arrive stays zero); false when the device was lost before
// they all came.
class reply_stream {
public:
    reply_stream(const uint8_t* data, std::size_t size, bool lost_at_end)
        : data_(data), size_(size), lost_at_end_(lost_at_end) {}
    bool next(uint8_t* reply, std::size_t count);

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool lost_at_end_;
};

// CRC-16/MODBUS written apart from the library's, bit by bit.
uint16_t modbus_crc(const uint8_t* data, std::size_t count);
inline uint16_t le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }

// Splits an input into its delivery byte and the reply bytes, and serves them.
struct fuzz_input {
    const uint8_t* replies;
    std::size_t size;
    bool lost_at_end;
};
fuzz_input serve_input(const uint8_t* data, std::size_t size);

}  // namespace dcaxis::fuzzing
