#include "sim/protocol_engine.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace dcaxis::sim {
namespace {

enum class kind { simple, set, get };

struct command {
    const char* code;
    kind type;
    std::size_t payload;
};

// The controller's own command table, with payload sizes as it expects them.
const std::vector<command>& command_table() {
    static const std::vector<command> table = [] {
        std::vector<command> t = {
            {"init", kind::simple, 0}, {"stop", kind::simple, 0}, {"zero", kind::simple, 0},
            {"home", kind::simple, 0}, {"left", kind::simple, 0}, {"rigt", kind::simple, 0},
            {"read", kind::simple, 0}, {"save", kind::simple, 0}, {"calb", kind::simple, 0},
            {"move", kind::set, 4},    {"movr", kind::set, 4},    {"sser", kind::set, 8},
            {"gets", kind::get, 18},   {"geti", kind::get, 14},   {"gser", kind::get, 4},
            {"gfwv", kind::get, 4},    {"rdan", kind::get, 48},   {"getc", kind::get, 26},
        };
        for (const settings_group& group : protocol_engine::settings_groups()) {
            t.push_back({group.get_code, kind::get, group.length});
            t.push_back({group.set_code, kind::set, group.length});
        }
        return t;
    }();
    return table;
}

const command* find_command(const uint8_t* code) {
    for (const command& c : command_table())
        if (std::memcmp(c.code, code, 4) == 0) return &c;
    return nullptr;
}

// A host that stops mid-frame for this long has given up on it.
constexpr auto frame_gap = std::chrono::milliseconds(50);

bool is_ready(uint8_t state) { return state >= 1 && state <= 3; }

}  // namespace

const std::vector<settings_group>& protocol_engine::settings_groups() {
    static const std::vector<settings_group> groups = {
        {"gcal", "scal", 80}, {"gpwm", "spwm", 2},  {"gfbs", "sfbs", 3}, {"gmov", "smov", 6},
        {"geng", "seng", 13}, {"gsec", "ssec", 6},  {"geds", "seds", 10}, {"gpid", "spid", 42},
        {"gsyn", "ssyn", 7},  {"ghom", "shom", 9},
    };
    return groups;
}

namespace {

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
// wire shows up.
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
        {"gmov", words16({5000, 2000, 2000})},
        {"geng", joined({words16({1200, 800, 500, 3000, -150}), bytes{10, 0xFB, 0}})},
        {"gsec", words16({2500, 600, 80})},
        {"geds", edges},
        {"gpid", words16({300, 20, 150, 4000, 100, 0, 250, 15, 120, 3000, 80, 0, 200, 10, 90, 2000, 60,
                          1, 500, 1000, 64})},
        {"gsyn", sync},
        {"ghom", home},
    };
}

}  // namespace

protocol_engine::protocol_engine() {
    live_settings_ = factory_settings();
    for (const settings_group& group : settings_groups()) {
        if (live_settings_[group.get_code].size() != group.length)
            throw std::logic_error(std::string("factory settings for ") + group.get_code + " have the wrong length");
    }
    stored_settings_ = live_settings_;
}

void protocol_engine::queue_fault(reply_fault fault) {
    std::lock_guard guard(mutex_);
    faults_.push_back(std::move(fault));
}

void protocol_engine::queue_fault_for(uint16_t word, reply_fault fault) {
    std::lock_guard guard(mutex_);
    word_faults_[word].push_back(std::move(fault));
}

void protocol_engine::set_state(uint8_t state) {
    std::lock_guard guard(mutex_);
    state_ = state;
    inits_seen_ = 0;
}

void protocol_engine::set_inits_to_ready(int count) {
    std::lock_guard guard(mutex_);
    inits_to_ready_ = count;
    inits_seen_ = 0;
}

void protocol_engine::set_silent(bool silent) {
    std::lock_guard guard(mutex_);
    silent_ = silent;
}

void protocol_engine::set_payload(const std::string& get_code, bytes payload) {
    std::lock_guard guard(mutex_);
    if (payload.empty())
        fixed_payloads_.erase(get_code);
    else
        fixed_payloads_[get_code] = std::move(payload);
}

bool protocol_engine::set_identity(const std::string& manufacturer, const std::string& short_text,
                                   const std::string& long_text) {
    if (manufacturer.size() != 4 || short_text.size() != 2 || long_text.size() != 8) return false;
    std::lock_guard guard(mutex_);
    identity_ = manufacturer + short_text + long_text;
    return true;
}

std::vector<bytes> protocol_engine::frames() const {
    std::lock_guard guard(mutex_);
    return frames_;
}

bool protocol_engine::await_frames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock guard(mutex_);
    return frame_arrived_.wait_for(guard, timeout, [&] { return frames_.size() >= count; });
}

void protocol_engine::note_replied(sim_clock::time_point received, sim_clock::time_point replied) {
    std::lock_guard guard(mutex_);
    intervals_.push_back({received, replied});
}

std::vector<protocol_engine::busy_interval> protocol_engine::busy_intervals() const {
    std::lock_guard guard(mutex_);
    return intervals_;
}

void protocol_engine::clear_frames() {
    std::lock_guard guard(mutex_);
    frames_.clear();
}

uint8_t protocol_engine::state() const {
    std::lock_guard guard(mutex_);
    return state_;
}

std::map<std::string, bytes> protocol_engine::settings() const {
    std::lock_guard guard(mutex_);
    return live_settings_;
}

bool protocol_engine::in_boot_loader() const {
    std::lock_guard guard(mutex_);
    return boot_mode_;
}

std::vector<protocol_engine::answer> protocol_engine::receive(const uint8_t* data, std::size_t count,
                                                              sim_clock::time_point now) {
    std::lock_guard guard(mutex_);
    if (!pending_.empty() && now - last_byte_ > frame_gap) {
        frames_.push_back(pending_);
        frame_arrived_.notify_all();
        pending_.clear();
    }
    pending_.insert(pending_.end(), data, data + count);
    last_byte_ = now;
    std::vector<answer> answers;
    while (auto next = take_frame(now)) answers.push_back(std::move(*next));
    return answers;
}

std::optional<protocol_engine::answer> protocol_engine::take_frame(sim_clock::time_point now) {
    if (pending_.size() < 4) return std::nullopt;
    answer out;
    bool service_reply = false;
    std::size_t used = 0;
    const uint16_t word = le16(pending_.data());
    const bool short_frame = le16(pending_.data() + 2) == 0 &&
                             (word == service_word::reset || word == service_word::presence_query);
    if (boot_mode_ || short_frame) {
        used = loader_.take_frame(pending_.data(), pending_.size(), out.reply);
        if (used == 0) return std::nullopt;
        boot_mode_ = loader_.active();
        service_reply = true;
    } else if (const command* c = find_command(pending_.data())) {
        used = 4 + (c->type == kind::set ? c->payload + 2 : 0);
        if (pending_.size() < used) return std::nullopt;
        const bytes request(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        out.reply = answer_normal(c->code, request, now);
    } else {
        used = pending_.size();  // not a frame of either protocol: drop what we have
    }
    out.request.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    frames_.push_back(out.request);
    frame_arrived_.notify_all();
    if (silent_) out.reply.clear();  // queued faults wait for a reply that goes out
    if (out.reply.empty()) return out;
    // A fault aimed at this command word comes before one for whatever reply is next.
    std::deque<reply_fault>* queue = &faults_;
    if (service_reply)
        if (auto aimed = word_faults_.find(word); aimed != word_faults_.end() && !aimed->second.empty())
            queue = &aimed->second;
    if (!queue->empty()) {
        out.fault = queue->front();
        queue->pop_front();
        apply_content_fault(out.reply, out.fault, service_reply);
    }
    return out;
}

bytes protocol_engine::answer_normal(const std::string& code, const bytes& request, sim_clock::time_point now) {
    const command& c = *find_command(reinterpret_cast<const uint8_t*>(code.data()));
    bytes echo(code.begin(), code.end());
    if (c.type == kind::set) {
        const uint8_t* payload = request.data() + 4;
        if (le16(payload + c.payload) != modbus_crc(payload, c.payload)) return {};  // ignores a damaged frame
        const bytes value(payload, payload + c.payload);
        if (code == "move") motion_.move_to(static_cast<int32_t>(le32(payload)), now);
        else if (code == "movr") motion_.move_by(static_cast<int32_t>(le32(payload)), now);
        else if (code == "sser") serial_setting_ = value;
        else
            for (const settings_group& group : settings_groups())
                if (code == group.set_code) live_settings_[group.get_code] = value;
        return echo;
    }
    if (c.type == kind::simple) {
        if (code == "init") {
            ++inits_seen_;
            if (!is_ready(state_) && inits_to_ready_ > 0 && inits_seen_ >= inits_to_ready_) state_ = 1;
        } else if (code == "stop") {
            motion_.stop(now);
        } else if (code == "zero") {
            motion_.zero(now);
        } else if (code == "home") {
            motion_.move_to(0, now);
        } else if (code == "left") {
            motion_.run(-1, now);
        } else if (code == "rigt") {
            motion_.run(+1, now);
        } else if (code == "save") {
            stored_settings_ = live_settings_;
        } else if (code == "read") {
            live_settings_ = stored_settings_;
        }
        return echo;
    }
    bytes reply = get_payload(code, now);
    // A payload set by a test may have any length; the controller's own
    // always has the one in its table, which the host reads by.
    if (!fixed_payloads_.contains(code) && reply.size() != c.payload)
        throw std::logic_error("the payload of " + code + " has the wrong length");
    append_le16(reply, modbus_crc(reply));
    reply.insert(reply.end(), echo.begin(), echo.end());
    return reply;
}

bytes protocol_engine::get_payload(const std::string& code, sim_clock::time_point now) {
    if (auto fixed = fixed_payloads_.find(code); fixed != fixed_payloads_.end()) return fixed->second;
    if (auto stored = live_settings_.find(code); stored != live_settings_.end()) return stored->second;
    bytes payload;
    if (code == "gets") {
        const bool moving = motion_.moving(now);
        payload.push_back(state_);
        payload.push_back(moving ? 1 : 0);
        append_le32(payload, static_cast<uint32_t>(motion_.position(now)));
        append_le16(payload, static_cast<uint16_t>(motion_.speed(now)));
        append_le16(payload, static_cast<uint16_t>(moving ? 850 : 40));  // motor current, mA
        append_le16(payload, 240);                                       // supply, tenths of a volt
        append_le16(payload, 315);                                       // board temperature, tenths of a degree
        append_le16(payload, static_cast<uint16_t>(moving ? 0x0001 : 0x0000));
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
        const bool moving = motion_.moving(now);
        const int speed = motion_.speed(now);
        const int current = moving ? 850 : 40;
        ++samples_;
        for (int value : {2048 + speed / 16, 2048 - speed / 16, 1861, static_cast<int>(samples_ & 0xFFFF),
                          current, 2400, 315, 3300, 1650, 1200, 1180})
            append_le16(payload, static_cast<uint16_t>(value));
        for (int value : {speed, motion_.position(now) & 0x7FFF, speed < 0 ? -current : current, 0x5A5A,
                          speed / 10, moving ? 640 : 0, -3, 12, 0, 7, 0})
            append_le16(payload, static_cast<uint16_t>(value));
        append_le32(payload, samples_);
    } else if (code == "getc") {
        // One chart sample: position (low 16 bits), speed, current, following
        // error, duty, supply, temperature; then the sample's time stamp.
        const bool moving = motion_.moving(now);
        const int speed = motion_.speed(now);
        ++samples_;
        for (int value : {static_cast<int>(motion_.position(now)), speed, moving ? 850 : 40, moving ? speed / 100 : 0,
                          moving ? 640 : 0, 240, 315})
            append_le16(payload, static_cast<uint16_t>(value));
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
        append_le32(payload, samples_);
        append_le32(payload, static_cast<uint32_t>(micros));
        append_le32(payload, static_cast<uint32_t>(static_cast<uint64_t>(micros) >> 32));
    }
    return payload;
}

void protocol_engine::apply_content_fault(bytes& reply, const reply_fault& fault, bool service_reply) const {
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
            reply[size - 1] ^= 0x01;
        }
        break;
    case reply_fault::wrong_case:
        if (!service_reply)
            for (std::size_t i = size - 4; i < size; ++i)
                reply[i] = static_cast<uint8_t>(std::toupper(reply[i]));
        break;
    case reply_fault::bad_crc:
        if (service_reply) {
            reply[size - 2] ^= 0xFF;
            reply[size - 1] ^= 0xFF;
        } else if (size > 4) {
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
