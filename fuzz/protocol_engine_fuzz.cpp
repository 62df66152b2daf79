// The virtual controller takes whatever a host sends, in any pieces: frames of
// both protocols, garbage, frames cut anywhere. It must never crash, and every
// reply it gives has the length a host expects for the frame it answers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sim/protocol_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    dcaxis::sim::protocol_engine engine;
    auto now = dcaxis::sim::sim_clock::now();
    std::size_t at = 0;
    while (at < size) {
        // Each piece starts with a byte giving its length (1-64) and whether a
        // pause long enough to end a frame follows it.
        const uint8_t control = data[at++];
        const std::size_t count = std::min<std::size_t>(control % 64 + 1, size - at);
        for (const auto& answer : engine.receive(data + at, count, now)) {
            if (answer.reply.empty()) continue;
            const auto expected = dcaxis::sim::reply_frame_length(answer.request, answer.service);
            if (!expected || answer.reply.size() != *expected) std::abort();
        }
        at += count;
        now += std::chrono::milliseconds(control & 0x80 ? 60 : 1);
    }
    return 0;
}
