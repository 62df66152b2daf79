#include "sim/controller_model.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <stdexcept>

namespace dcaxis::sim {
namespace {

bool is_ready(uint8_t state) { return state >= 1 && state <= 3; }

bytes words16(std::initializer_list<int> values) {
    bytes out;
    for (int value : values) append_le16(out, static_cast<uint16_t>(value));
    return out;
}

bytes joined(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// What a controller leaves the factory with, as raw payloads keyed by GET
// code. The values mean nothing to the library; they are only meant to look
// like a configured axis and to be non-zero, so that a read that ignores the
// wire shows up. The move group runs the axis at 20000 steps per second
// without ramps, so that a move shows one steady speed from its start.
std::map<std::string, bytes> factory_settings() {
    bytes calibration = joined({words16({1024, -12, 3, 980, 7, -2}), bytes(28, 0),
                                words16({2048, 15, -4, 1990, -9, 1}), bytes(28, 0)});
    calibration[38] = 0x01;  // last reserved word of each block: the table's revision
    calibration[78] = 0x01;
    bytes edges = {0x03, 0x01};
    append_le32(edges, static_cast<uint32_t>(-100000));
    append_le32(edges, 100000);
    bytes home = words16({-200, 50});
    append_le32(home, 1000);
    home.push_back(3);
    bytes sync = {0x05, 0x06, 10};
    append_le16(sync, 1000);
    append_le16(sync, 500);
    return {
        {"gcal", calibration},
        {"gpwm", words16({20000})},
        {"gfbs", joined({words16({4000}), bytes{1}})},
        {"gmov", words16({2000, 0, 0})},
        {"geng", joined({words16({1200, 800, 500, 3000, -150}), bytes{10, 0xFB, 0}})},
        {"gsec", words16({2500, 600, 80})},
        {"geds", edges},
        {"gpid", words16({300, 20, 150, 4000, 100, 0, 250, 15, 120, 3000, 80, 0, 200, 10, 90, 2000, 60,
                          1, 500, 1000, 64})},
        {"gsyn", sync},
        {"ghom", home},
    };
}

// The speed as the status and telemetry report it: tens of steps per second,
// in a signed 16-bit word.
int reported_speed(double steps_per_second) {
    return static_cast<int>(std::clamp(std::lround(steps_per_second / 10), -32768L, 32767L));
}

}  // namespace

controller_model::controller_model() {
    live_settings_ = factory_settings();
    for (const settings_group& group : settings_groups()) {
        if (live_settings_[group.get_code].size() != group.length)
            throw std::logic_error(std::string("factory settings for ") + group.get_code + " have the wrong length");
    }
    stored_settings_ = live_settings_;
}

void controller_model::set_payload(const std::string& get_code, bytes payload) {
    if (payload.empty())
        fixed_payloads_.erase(get_code);
    else
        fixed_payloads_[get_code] = std::move(payload);
}

bool controller_model::set_identity(const std::string& manufacturer, const std::string& short_text,
                                    const std::string& long_text) {
    if (manufacturer.size() != 4 || short_text.size() != 2 || long_text.size() != 8) return false;
    identity_ = manufacturer + short_text + long_text;
    return true;
}

nonvolatile_store controller_model::store() const {
    return {stored_settings_, serial_number_, stored_serial_setting_, loader_.has_firmware(), loader_.firmware(),
            loader_.key()};
}

void controller_model::load(const nonvolatile_store& store) {
    for (const settings_group& group : settings_groups())
        if (auto kept = store.settings.find(group.get_code);
            kept != store.settings.end() && kept->second.size() == group.length)
            stored_settings_[group.get_code] = kept->second;
    live_settings_ = stored_settings_;
    serial_number_ = store.serial_number;
    if (store.serial_setting.size() == 8) stored_serial_setting_ = serial_setting_ = store.serial_setting;
    loader_.restore(store.has_firmware, store.firmware, store.key);
}

move_profile controller_model::profile() const {
    const uint8_t* move = live_settings_.at("gmov").data();
    return move_profile::from_settings(le16(move), le16(move + 2), le16(move + 4));
}

bytes controller_model::answer(const command& c, const bytes& request, sim_clock::time_point now) {
    store_changed_ = false;
    const std::string code(c.code, 4);
    bytes echo(code.begin(), code.end());
    if (c.kind == command_kind::set) {
        const uint8_t* payload = request.data() + 4;
        if (le16(payload + c.payload) != modbus_crc(payload, c.payload)) return {};  // ignores a damaged frame
        const bytes value(payload, payload + c.payload);
        if (code == "move") motion_.move_to(static_cast<int32_t>(le32(payload)), profile(), now);
        else if (code == "movr") motion_.move_by(static_cast<int32_t>(le32(payload)), profile(), now);
        else if (code == "sser") serial_setting_ = value;
        else
            for (const settings_group& group : settings_groups())
                if (code == group.set_code) live_settings_[group.get_code] = value;
        return echo;
    }
    if (c.kind == command_kind::simple) {
        if (code == "init") {
            ++inits_seen_;
            if (!is_ready(state_) && inits_to_ready_ > 0 && inits_seen_ >= inits_to_ready_) state_ = 1;
        } else if (code == "stop") {
            motion_.stop(now);
        } else if (code == "zero") {
            motion_.zero(now);
        } else if (code == "home") {
            motion_.move_to(0, profile(), now);
        } else if (code == "left") {
            motion_.run(-1, profile(), now);
        } else if (code == "rigt") {
            motion_.run(+1, profile(), now);
        } else if (code == "save") {
            stored_settings_ = live_settings_;
            stored_serial_setting_ = serial_setting_;
            store_changed_ = true;
        } else if (code == "read") {
            live_settings_ = stored_settings_;
        }
        return echo;
    }
    bytes reply = payload_of(code, now);
    append_le16(reply, modbus_crc(reply));
    reply.insert(reply.end(), echo.begin(), echo.end());
    return reply;
}

bytes controller_model::payload_of(const std::string& code, sim_clock::time_point now) {
    if (auto fixed = fixed_payloads_.find(code); fixed != fixed_payloads_.end()) return fixed->second;
    if (auto stored = live_settings_.find(code); stored != live_settings_.end()) return stored->second;
    bytes payload;
    const motion_model::sample axis = motion_.at(now);
    const int speed = reported_speed(axis.speed);
    const int current = axis.moving ? 850 : 40;  // motor current, mA
    if (code == "gets") {
        // The status fields as the header names them: status1 bytes 1, status3
        // bytes 2-5, status4 bytes 6-7, status6 bytes 8-9, status5 bytes 10-11,
        // status7 bytes 12-13, status2 bytes 14-15.
        payload.push_back(state_);
        payload.push_back(axis.moving ? 1 : 0);
        append_le32(payload, static_cast<uint32_t>(axis.position));
        append_le16(payload, static_cast<uint16_t>(speed));
        append_le16(payload, static_cast<uint16_t>(current));
        append_le16(payload, 240);  // supply, tenths of a volt
        append_le16(payload, 315);  // board temperature, tenths of a degree
        append_le16(payload, static_cast<uint16_t>(axis.moving ? 0x0001 : 0x0000));
        append_le16(payload, 0);
    } else if (code == "geti") {
        payload.assign(identity_.begin(), identity_.end());
    } else if (code == "gser") {
        append_le32(payload, serial_number_);
    } else if (code == "gfwv") {
        payload = {1, 4, 7, 0};
    } else if (code == "rdan") {
        // Raw converter readings first, then signed values derived from the
        // motion; words 3, 14, 22 and 23 are the controller's own bookkeeping.
        ++samples_;
        for (int value : {2048 + speed / 16, 2048 - speed / 16, 1861, static_cast<int>(samples_ & 0xFFFF), current,
                          2400, 315, 3300, 1650, 1200, 1180})
            append_le16(payload, static_cast<uint16_t>(value));
        for (int value : {speed, axis.position & 0x7FFF, speed < 0 ? -current : current, 0x5A5A, speed / 10,
                          axis.moving ? 640 : 0, -3, 12, 0, 7, 0})
            append_le16(payload, static_cast<uint16_t>(value));
        append_le32(payload, samples_);
    } else if (code == "getc") {
        // One chart sample: position (low 16 bits), speed, current, following
        // error, duty, supply, temperature; then the sample's time stamp.
        ++samples_;
        for (int value : {static_cast<int>(axis.position), speed, current, axis.moving ? speed / 100 : 0,
                          axis.moving ? 640 : 0, 240, 315})
            append_le16(payload, static_cast<uint16_t>(value));
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        append_le32(payload, samples_);
        append_le32(payload, static_cast<uint32_t>(micros));
        append_le32(payload, static_cast<uint32_t>(static_cast<uint64_t>(micros) >> 32));
    }
    if (payload.size() != find_command(code.c_str())->payload)
        throw std::logic_error("the controller's own " + code + " payload has the wrong length");
    return payload;
}

}  // namespace dcaxis::sim
