// The virtual controller's protocol engine: bytes from the host in, replies
// out, no I/O of its own. It cuts the byte stream into frames (framing.h),
// has the controller answer them (controller_model.h), damages replies on
// request (fault_injection.h) and keeps what tests observe (observation.h),
// all under one lock, since the transport's thread and the control language
// reach it at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sim/controller_model.h"
#include "sim/fault_injection.h"
#include "sim/framing.h"
#include "sim/observation.h"

namespace dcaxis::sim {

class protocol_engine {
public:
    struct answer {
        bytes request;      // the frame as received
        bytes reply;        // already damaged by a content fault
        reply_fault fault;  // the fault this reply was given (delivery faults left to the transport)
        bool service = false;  // a frame of the boot loader's protocol
    };

    // Takes bytes from the host and returns an answer for every complete frame.
    std::vector<answer> receive(const uint8_t* data, std::size_t count, sim_clock::time_point now);

    // ---- what tests and the control channel set -----------------------------------
    void queue_fault(reply_fault fault);
    // The same for the next reply to a service or short frame with this command word.
    void queue_fault_for(uint16_t word, reply_fault fault);
    // Faults drawn at random for a share of the replies (see fault_injector).
    void add_random_fault(reply_fault::kind_t kind, double rate);
    void seed_random_faults(uint64_t seed);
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

    // ---- the non-volatile store --------------------------------------------------
    // Loads what the controller keeps, as at start-up.
    void load_store(const nonvolatile_store& store);
    nonvolatile_store store() const;
    // Called, under the engine's lock, whenever what the controller keeps has
    // changed: a "save", a key written, a firmware image kept or erased.
    void on_store_changed(std::function<void(const nonvolatile_store&)> saver);

    // ---- what tests observe --------------------------------------------------------
    std::vector<bytes> frames() const;
    // Blocks until at least `count` frames have arrived; false at the time-out.
    bool await_frames(std::size_t count, std::chrono::milliseconds timeout) const;
    using busy_interval = frame_log::busy_interval;
    void note_replied(sim_clock::time_point received, sim_clock::time_point replied);
    std::vector<busy_interval> busy_intervals() const;
    void clear_frames();
    uint8_t state() const;
    bool in_boot_loader() const;
    // Runs `use` on the boot loader while no frame is being taken.
    template <class F>
    decltype(auto) with_loader(F&& use) {
        std::lock_guard guard(mutex_);
        return use(model_.loader());
    }
    void store_changed();  // after a change made through with_loader
    std::map<std::string, bytes> settings() const;

private:
    std::optional<answer> take_frame(sim_clock::time_point now);
    void notify_store();

    mutable std::mutex mutex_;
    bytes pending_;
    sim_clock::time_point last_byte_{};
    bool silent_ = false;
    bool boot_mode_ = false;
    controller_model model_;
    fault_injector faults_;
    mutable frame_log log_;
    std::function<void(const nonvolatile_store&)> saver_;
};

}  // namespace dcaxis::sim
