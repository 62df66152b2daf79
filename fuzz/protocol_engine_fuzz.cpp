// The virtual controller takes whatever a host sends, in any pieces: frames of
// both protocols, garbage, frames cut anywhere. It must never crash (nor throw:
// its own GET payloads are checked against its command table), and no reply
// is longer than its longest, the calibration record's 80 bytes with their
// checksum and echo.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/protocol_engine.h"

namespace {
constexpr std::size_t longest_reply = 80 + 2 + 4;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    dcaxis::sim::protocol_engine engine;
    auto now = dcaxis::sim::sim_clock::now();
    std::size_t at = 0;
    while (at < size) {
        // Each piece starts with a byte giving its length (1-64) and whether a
        // pause long enough to end a frame follows it.
        const uint8_t control = data[at++];
        const std::size_t count = std::min<std::size_t>(control % 64 + 1, size - at);
        for (const auto& answer : engine.receive(data + at, count, now))
            if (answer.reply.size() > longest_reply) std::abort();
        at += count;
        now += std::chrono::milliseconds(control & 0x80 ? 60 : 1);
    }
    return 0;
}
