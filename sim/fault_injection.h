// Faults the virtual controller puts on its replies: queued one by one by
// tests and the control language, or drawn at random for a share of all
// replies (the simulator's --fault). Content faults change the frame,
// delivery faults change how (or whether) it reaches the host.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/wire.h"

namespace dcaxis::sim {

// The longest pause of a split reply that the control language takes: long
// past any host's time-out, short of a controller that never answers again.
constexpr uint32_t max_split_pause_ms = 10'000;

// What happens to one reply.
struct reply_fault {
    enum kind_t {
        none,        // the reply goes out as it is (to aim a later fault past this one)
        wrong_echo,  // another code (or command word) in the echo, checksum kept right
        wrong_case,  // the echo in upper case
        bad_crc,     // the checksum bytes inverted
        replace,     // `data` instead of the reply
        silence,     // nothing at all
        partial,     // only the first `count` bytes
        split,       // pieces of `count` bytes with pauses of `pause_ms` between them
        hang_up,     // the line goes away instead of the reply
    } kind = none;
    std::size_t count = 0;
    uint32_t pause_ms = 0;
    bytes data;
};

// The faults' names in the control language and on the command line.
struct fault_name {
    const char* name;
    reply_fault::kind_t kind;
};
const std::vector<fault_name>& fault_names();
std::optional<reply_fault::kind_t> fault_named(const std::string& name);

class fault_injector {
public:
    void queue(reply_fault fault) { queued_.push_back(std::move(fault)); }
    // The same for the next reply to a service or short frame with this command word.
    void queue_for(uint16_t word, reply_fault fault) { aimed_[word].push_back(std::move(fault)); }

    // Each reply gets `kind` with probability `rate` (0-1), drawn from a
    // generator seeded with `seed`, when no queued fault claims it.
    void add_random(reply_fault::kind_t kind, double rate) { random_.push_back({kind, rate}); }
    void seed(uint64_t seed) { generator_.seed(seed); }

    // The fault for the next reply of `size` bytes. A fault aimed at the
    // command word of a service reply comes before the queue of all replies.
    reply_fault next(bool service_reply, uint16_t word, std::size_t size);

    // Changes `reply` as a content fault says; delivery faults leave it alone.
    static void apply_content(bytes& reply, const reply_fault& fault, bool service_reply);

private:
    struct random_fault {
        reply_fault::kind_t kind;
        double rate;
    };
    reply_fault drawn(reply_fault::kind_t kind, std::size_t size);

    std::deque<reply_fault> queued_;
    std::map<uint16_t, std::deque<reply_fault>> aimed_;
    std::vector<random_fault> random_;
    std::mt19937_64 generator_{1};
};

}  // namespace dcaxis::sim
