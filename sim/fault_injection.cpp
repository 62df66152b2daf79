/*
 * Picks the fault for each reply and makes the changes that touch its bytes. A reply takes the
 * oldest fault aimed at its command word, else the oldest in the common queue, else a random draw,
 * so queued faults are used up while random ones stay in force. The caller passes the result to
 * apply_content for content faults and acts on delivery faults itself, using count and pause_ms.
 */
#include "sim/fault_injection.h"

#include <cctype>

namespace dcaxis::sim {

const std::vector<fault_name>& fault_names() {
    static const std::vector<fault_name> names = {
        {"wrong-echo", reply_fault::wrong_echo}, {"wrong-case", reply_fault::wrong_case},
        {"bad-crc", reply_fault::bad_crc},       {"silence", reply_fault::silence},
        {"partial", reply_fault::partial},       {"split", reply_fault::split},
        {"hang-up", reply_fault::hang_up},       {"none", reply_fault::none},
    };
    return names;
}

std::optional<reply_fault::kind_t> fault_named(const std::string& name) {
    for (const fault_name& entry : fault_names())
        if (name == entry.name) return entry.kind;
    return std::nullopt;
}

reply_fault fault_injector::next(bool service_reply, uint16_t word, std::size_t size) {
    std::deque<reply_fault>* queue = &queued_;
    // A word with no aimed faults left falls back to the common queue.
    if (service_reply)
        if (auto aimed = aimed_.find(word); aimed != aimed_.end() && !aimed->second.empty()) queue = &aimed->second;
    if (!queue->empty()) {
        reply_fault fault = std::move(queue->front());
        queue->pop_front();
        return fault;
    }
    // The first hit wins, so order matters: two kinds at 0.5 each get 0.5 and 0.25 of the replies.
    for (const random_fault& candidate : random_)
        if (std::bernoulli_distribution(candidate.rate)(generator_)) return drawn(candidate.kind, size);
    return {};
}

// A random partial or split reply cuts the reply somewhere inside it, so
// that the host always sees a short or late frame rather than a whole one.
reply_fault fault_injector::drawn(reply_fault::kind_t kind, std::size_t size) {
    reply_fault fault;
    fault.kind = kind;
    // An 8-byte reply is cut after 1 to 7 bytes; sizes 0 and 1 give 1, which keeps the
    // distribution's range valid.
    const std::size_t inside = size > 1 ? size - 1 : 1;
    if (kind == reply_fault::partial) fault.count = std::uniform_int_distribution<std::size_t>(1, inside)(generator_);
    if (kind == reply_fault::split) {
        fault.count = std::uniform_int_distribution<std::size_t>(1, inside)(generator_);
        fault.pause_ms = std::uniform_int_distribution<uint32_t>(1, 20)(generator_);
    }
    return fault;
}

void fault_injector::apply_content(bytes& reply, const reply_fault& fault, bool service_reply) {
    const std::size_t size = reply.size();
    switch (fault.kind) {
    case reply_fault::wrong_echo:
        if (service_reply) {
            // The echo word leads a service reply; that of the presence query is its second word.
            reply[size == 8 ? 2 : 0] ^= 0x01;
            const std::size_t crc_at = size - 2;
            const uint16_t crc = modbus_crc(reply.data(), crc_at);
            reply[crc_at] = static_cast<uint8_t>(crc & 0xFF);
            reply[crc_at + 1] = static_cast<uint8_t>(crc >> 8);
        } else {
            // Turns the last echo letter into its neighbour, "gets" into "getr"; the CRC stands
            // before the echo and stays as it was.
            reply[size - 1] ^= 0x01;
        }
        break;
    case reply_fault::wrong_case:
        if (!service_reply)
            for (std::size_t i = size - 4; i < size; ++i) reply[i] = static_cast<uint8_t>(std::toupper(reply[i]));
        break;
    case reply_fault::bad_crc:
        if (service_reply) {
            reply[size - 2] ^= 0xFF;
            reply[size - 1] ^= 0xFF;
        } else if (size > 4) {
            // A GET reply ends in two CRC bytes and four echo bytes. A four-byte reply is all echo
            // and has no CRC to spoil.
            reply[size - 6] ^= 0xFF;
            reply[size - 5] ^= 0xFF;
        }
        break;
    case reply_fault::replace:
        reply = fault.data;
        break;
    default:
        break;
    }
}

}  // namespace dcaxis::sim
