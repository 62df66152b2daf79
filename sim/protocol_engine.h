// The virtual controller's protocol engine: bytes from the host in, replies
// out, no I/O of its own. It answers the normal protocol (four-letter codes)
// and, after a reset frame, its boot loader's service protocol, and can be
// told to damage the content of its next replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "sim/boot_loader.h"
#include "sim/motion_model.h"
#include "sim/wire.h"

namespace dcaxis::sim {

using sim_clock = std::chrono::steady_clock;

// What happens to one reply. Content faults change the frame, delivery faults
// change how (or whether) it reaches the host.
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

// One settings group the controller keeps: written by its SET code, read by
// its GET code, as raw payload bytes.
struct settings_group {
    const char* get_code;
    const char* set_code;
    std::size_t length;
};

class protocol_engine {
public:
    protocol_engine();

    struct answer {
        bytes request;      // the frame as received
        bytes reply;        // already damaged by a content fault
        reply_fault fault;  // the fault this reply was given (delivery faults left to the transport)
    };

    // Takes bytes from the host and returns an answer for every complete frame.
    std::vector<answer> receive(const uint8_t* data, std::size_t count, sim_clock::time_point now);

    // ---- what tests and the control channel set -----------------------------------
    void queue_fault(reply_fault fault);
    // The same for the next reply to a service or short frame with this command word.
    void queue_fault_for(uint16_t word, reply_fault fault);
    void set_state(uint8_t state);
    // "init" commands a not-ready controller needs before it becomes ready (0: never).
    void set_inits_to_ready(int count);
    // A silent controller receives and records every frame but answers none,
    // until it is told to answer again.
    void set_silent(bool silent);
    // A fixed payload for a GET code instead of the controller's own values;
    // an empty payload clears it.
    void set_payload(const std::string& get_code, bytes payload);
    bool set_identity(const std::string& manufacturer, const std::string& short_text, const std::string& long_text);

    std::vector<bytes> frames() const;
    // Blocks until at least `count` frames have arrived; false at the time-out.
    bool await_frames(std::size_t count, std::chrono::milliseconds timeout) const;
    // When each answered frame arrived and when its reply was handed on, for
    // checking that exchanges never overlap.
    struct busy_interval {
        sim_clock::time_point received, replied;
    };
    void note_replied(sim_clock::time_point received, sim_clock::time_point replied);
    std::vector<busy_interval> busy_intervals() const;
    void clear_frames();
    uint8_t state() const;
    bool in_boot_loader() const;
    // Runs `use` on the boot loader while no frame is being taken.
    template <class F>
    decltype(auto) with_loader(F&& use) {
        std::lock_guard guard(mutex_);
        return use(loader_);
    }
    std::map<std::string, bytes> settings() const;

    static const std::vector<settings_group>& settings_groups();

private:
    std::optional<answer> take_frame(sim_clock::time_point now);
    bytes answer_normal(const std::string& code, const bytes& request, sim_clock::time_point now);
    bytes get_payload(const std::string& code, sim_clock::time_point now);
    void apply_content_fault(bytes& reply, const reply_fault& fault, bool service_reply) const;

    mutable std::mutex mutex_;
    bytes pending_;
    sim_clock::time_point last_byte_{};
    std::deque<reply_fault> faults_;
    std::map<uint16_t, std::deque<reply_fault>> word_faults_;
    std::vector<bytes> frames_;
    std::vector<busy_interval> intervals_;
    mutable std::condition_variable frame_arrived_;

    uint8_t state_ = 2;
    int inits_to_ready_ = 1;
    int inits_seen_ = 0;
    bool silent_ = false;
    motion_model motion_;
    std::string identity_ = std::string("QOVR") + "01" + "DCAX0001";
    uint32_t serial_number_ = 20261222;
    uint32_t samples_ = 0;  // telemetry readings taken, the controller's sample counter
    bytes serial_setting_ = bytes(8, 0);
    std::map<std::string, bytes> live_settings_;
    std::map<std::string, bytes> stored_settings_;
    std::map<std::string, bytes> fixed_payloads_;
    boot_loader loader_;
    bool boot_mode_ = false;
};

}  // namespace dcaxis::sim
