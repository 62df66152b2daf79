#include "fuzz/fake_host.h"

#include <cerrno>
#include <cstring>

#include "link/lock.h"
#include "platform/platform.h"

namespace dcaxis::fuzzing {
namespace {

struct served_bytes {
    const uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    // Must stay at least 1: with 0 every read would come back empty and look like a silent line.
    std::size_t piece = 1;
    bool lost_at_end = false;
} line;

}  // namespace

void serve(const uint8_t* data, std::size_t size, std::size_t piece, bool lost_at_end) {
    // Assigning the whole struct also puts the position back to 0, so nothing left over from an
    // earlier input reaches the next one.
    line = {data, size, 0, piece, lost_at_end};
}

bool reply_stream::next(uint8_t* reply, std::size_t count) {
    std::memset(reply, 0, count);
    // With 10 bytes left and 24 asked for, 10 are copied and the other 14 keep the zeros set
    // above.
    const std::size_t arrived = count < size_ - at_ ? count : size_ - at_;
    std::memcpy(reply, data_ + at_, arrived);
    at_ += arrived;
    return arrived == count || !lost_at_end_;
}

uint16_t modbus_crc(const uint8_t* data, std::size_t count) {
    uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < count; ++i) {
        crc ^= data[i];
        // Bits leave at the low end, hence the right shift and the reflected polynomial 0xA001.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

fuzz_input serve_input(const uint8_t* data, std::size_t size) {
    // The first byte says how the replies arrive: pieces of 1 to 8 bytes, and
    // whether the device is lost once they run out.
    const uint8_t delivery = size > 0 ? data[0] : 0;
    const fuzz_input input{size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0, (delivery & 8) != 0};
    // A delivery byte of 11 gives pieces of (11 & 7) + 1 = 4 bytes and, as bit 8 is set, a lost
    // device at the end.
    serve(input.replies, input.size, (delivery & 7) + 1u, input.lost_at_end);
    return input;
}

}  // namespace dcaxis::fuzzing

namespace dcaxis::platform {

int32_t port_open(const char*, bool) {
    errno = ENOENT;
    return -1;
}
bool port_configure(int32_t port, uint32_t) { return port == fuzzing::fake_port; }
bool port_purge(int32_t port) {
    if (port == fuzzing::fake_port) return true;
    errno = EBADF;
    return false;
}
bool port_write(int32_t, const uint8_t*, uint32_t count, uint32_t* written, io_limits*) {
    *written = count;
    return true;
}
bool port_write_at_once(int32_t, const uint8_t*, uint32_t count, uint32_t* written) {
    *written = count;
    return true;
}
bool port_read(int32_t, uint8_t* data, uint32_t count, uint32_t* received, io_limits*) {
    using fuzzing::line;
    std::size_t take = line.size - line.at;
    if (take > count) take = count;
    if (take > line.piece) take = line.piece;
    *received = static_cast<uint32_t>(take);
    if (take == 0 && line.lost_at_end) {
        errno = EIO;
        return false;
    }
    std::memcpy(data, line.data + line.at, take);
    line.at += take;
    return true;
}
bool port_close(int32_t port) { return port == fuzzing::fake_port; }
bool port_save_state(int32_t port, port_state*) { return port == fuzzing::fake_port; }
bool port_restore_state(int32_t port, const port_state&) { return port == fuzzing::fake_port; }
bool is_device_lost(uint32_t code) { return code == EIO; }
bool is_hang_up(uint32_t code) { return code == EIO; }

uint32_t last_error() { return static_cast<uint32_t>(errno); }
void set_last_error(uint32_t code) { errno = static_cast<int>(code); }
std::size_t append_error_text(uint32_t, char* out, std::size_t capacity) {
    if (capacity > 0) out[0] = '\0';
    return 0;
}
void sleep_ms(uint32_t) {}
// The clock stands still, so a difference between two readings is 0.
uint64_t monotonic_ms() { return 1; }
intptr_t wake_create() { return 0; }
void wake_close(intptr_t) {}
void wake_signal(intptr_t) {}
void wake_clear(intptr_t) {}
bool wake_sleep(intptr_t, uint32_t) { return false; }

}  // namespace dcaxis::platform

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer calls this once before the first input, which gets the library's lock set up
    // before any target function needs it.
    dcaxis::on_library_load();
    return 0;
}
