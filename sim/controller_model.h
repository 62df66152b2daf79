// The controller itself, as the virtual controller plays it: its state and
// readiness, its settings (live and stored), identity and serial number, the
// axis and its telemetry, and its boot loader. It answers one complete
// request of the normal protocol at a time; framing and faults are elsewhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/boot_loader.h"
#include "sim/framing.h"
#include "sim/motion_model.h"

namespace dcaxis::sim {

// What the controller keeps across a power cycle: what "save" writes, what
// start-up and "read" load, and what its boot loader holds.
struct nonvolatile_store {
    std::map<std::string, bytes> settings;  // by GET code
    uint32_t serial_number = 0;
    bytes serial_setting;  // the 8 bytes of the last "sser"
    bool has_firmware = false;
    std::vector<firmware_section> firmware;
    std::optional<uint32_t> key;
};

class controller_model {
public:
    controller_model();

    // The reply to a whole request of the normal protocol (`c` is its
    // command); empty for a SET request whose CRC is wrong.
    bytes answer(const command& c, const bytes& request, sim_clock::time_point now);

    void set_state(uint8_t state) {
        state_ = state;
        inits_seen_ = 0;
    }
    uint8_t state() const { return state_; }
    void set_inits_to_ready(int count) {
        inits_to_ready_ = count;
        inits_seen_ = 0;
    }
    void set_payload(const std::string& get_code, bytes payload);
    bool set_identity(const std::string& manufacturer, const std::string& short_text, const std::string& long_text);
    const std::map<std::string, bytes>& settings() const { return live_settings_; }

    // Whether the last answer changed what the controller keeps ("save").
    bool store_changed() const { return store_changed_; }
    nonvolatile_store store() const;
    // Replaces what the controller keeps and loads it, as at start-up.
    void load(const nonvolatile_store& store);

    boot_loader& loader() { return loader_; }

private:
    bytes payload_of(const std::string& code, sim_clock::time_point now);
    move_profile profile() const;

    uint8_t state_ = 2;
    int inits_to_ready_ = 1;
    int inits_seen_ = 0;
    motion_model motion_;
    std::string identity_ = std::string("QOVR") + "01" + "DCAX0001";
    uint32_t serial_number_ = 20261222;
    uint32_t samples_ = 0;  // telemetry readings taken, the controller's sample counter
    bytes serial_setting_ = bytes(8, 0);
    bytes stored_serial_setting_ = bytes(8, 0);
    std::map<std::string, bytes> live_settings_;
    std::map<std::string, bytes> stored_settings_;
    std::map<std::string, bytes> fixed_payloads_;
    bool store_changed_ = false;
    boot_loader loader_;
};

}  // namespace dcaxis::sim
