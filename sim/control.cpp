// The simulator's control language, one command per line. Tests use it in
// process or over the simulator's control socket; users type it at the
// simulator's prompt.
//
//   path                          the pty the host opens
//   state N                       controller state (1-3 ready)
//   inits N                       "init" commands a not-ready controller needs (0: never)
//   silent on|off                 answer nothing at all (frames are still recorded) / answer again
//   identity MANU SH LONGTEXT     device information texts (4, 2 and 8 characters)
//   payload CODE HEX              fixed payload for a GET code; "payload CODE" clears it
//   fault KIND [N [MS]]           damage the next reply: wrong-echo wrong-case bad-crc
//                                 silence, partial N, split N MS (pieces of N
//                                 bytes MS apart), hang-up; "none" leaves it
//                                 whole, so that the fault queued after it
//                                 hits a later reply
//   intervals                     when each answered request arrived and its reply
//                                 left, in microseconds of the monotonic clock
//   reply HEX                     the next reply is exactly these bytes
//   stale HEX                     bytes that arrive unasked, before the next request
//   frames                        every frame received so far, "|" between frames
//   await N [MS]                  wait until N frames have arrived (default 5000 ms)
//   clear                         forget the frames received
//   setting CODE                  a settings group's payload as the controller holds it
//   hangup                        the line goes away now
//
// The boot loader (KIND is one of connect section data disconnect key presence):
//   mode                          "boot-loader" after a reset, "firmware" otherwise
//   firmware                      the image held, ADDRESS:HEX per section in address
//                                 order (ADDRESS 8 hex digits, HEX without spaces)
//   firmware-present yes|no       what the presence query answers; "no" erases the image
//   key                           the last key written, 8 hex digits, or "none"
//   refuse KIND [STATUS]          answer the next KIND frame with status word STATUS
//                                 (default 6) instead of acting on it
//   fault-on KIND FAULT...        as "fault", or "reply HEX", for the next reply to a
//                                 KIND frame rather than the next reply of all
#include <optional>
#include <sstream>

#include "sim/virtual_controller.h"

namespace dcaxis::sim {
namespace {

std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    return rest;
}

bool parse_fault(std::istringstream& in, const std::string& name, reply_fault& fault) {
    static const std::pair<const char*, reply_fault::kind_t> kinds[] = {
        {"wrong-echo", reply_fault::wrong_echo}, {"wrong-case", reply_fault::wrong_case},
        {"bad-crc", reply_fault::bad_crc},       {"silence", reply_fault::silence},
        {"partial", reply_fault::partial},       {"split", reply_fault::split},
        {"hang-up", reply_fault::hang_up},       {"none", reply_fault::none},
    };
    for (const auto& [text, kind] : kinds) {
        if (name != text) continue;
        fault.kind = kind;
        if (kind == reply_fault::partial && !(in >> fault.count)) return false;
        if (kind == reply_fault::split && !(in >> fault.count >> fault.pause_ms)) return false;
        return true;
    }
    return false;
}

std::optional<uint16_t> service_word_named(const std::string& name) {
    static const std::pair<const char*, uint16_t> words[] = {
        {"connect", service_word::connect},       {"section", service_word::start_section},
        {"data", service_word::write_data},       {"disconnect", service_word::disconnect},
        {"key", service_word::key_write},         {"presence", service_word::presence_query},
    };
    for (const auto& [text, word] : words)
        if (name == text) return word;
    return std::nullopt;
}

std::string hex_digits(uint32_t value, int digits) {
    static const char alphabet[] = "0123456789ABCDEF";
    std::string out(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = alphabet[value & 15];
    return out;
}

std::string compact_hex(const bytes& data) {
    std::string out;
    for (uint8_t byte : data) out += hex_digits(byte, 2);
    return out;
}

}  // namespace

std::string virtual_controller::control(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string verb;
    in >> verb;
    if (verb == "path") return "ok " + path_;
    if (verb == "state" || verb == "inits") {
        int value = 0;
        if (!(in >> value)) return "error number expected";
        if (verb == "state") engine_.set_state(static_cast<uint8_t>(value));
        else engine_.set_inits_to_ready(value);
        return "ok";
    }
    if (verb == "silent") {
        std::string mode;
        in >> mode;
        if (mode != "on" && mode != "off") return "error silent on|off";
        engine_.set_silent(mode == "on");
        return "ok";
    }
    if (verb == "identity") {
        std::string manufacturer, short_text, long_text;
        in >> manufacturer >> short_text >> long_text;
        return engine_.set_identity(manufacturer, short_text, long_text) ? "ok" : "error texts of 4, 2 and 8 characters";
    }
    if (verb == "payload") {
        std::string code;
        in >> code;
        bool good = false;
        bytes payload = from_hex(rest_of(in), &good);
        if (code.size() != 4 || !good) return "error payload CODE HEX";
        engine_.set_payload(code, std::move(payload));
        return "ok";
    }
    if (verb == "fault") {
        std::string name;
        in >> name;
        reply_fault fault;
        if (!parse_fault(in, name, fault)) return "error unknown fault " + name;
        engine_.queue_fault(fault);
        return "ok";
    }
    if (verb == "reply" || verb == "stale") {
        bool good = false;
        bytes data = from_hex(rest_of(in), &good);
        if (!good || data.empty()) return "error hex bytes expected";
        if (verb == "stale") {
            send_unsolicited(data);
        } else {
            reply_fault fault;
            fault.kind = reply_fault::replace;
            fault.data = std::move(data);
            engine_.queue_fault(fault);
        }
        return "ok";
    }
    if (verb == "frames") {
        std::string out = "ok";
        bool first = true;
        for (const bytes& frame : engine_.frames()) {
            out += first ? " " : " | ";
            out += to_hex(frame);
            first = false;
        }
        return out;
    }
    if (verb == "await") {
        std::size_t count = 0;
        long timeout_ms = 5000;
        if (!(in >> count)) return "error await N [MS]";
        in >> timeout_ms;
        return engine_.await_frames(count, std::chrono::milliseconds(timeout_ms)) ? "ok" : "error timeout";
    }
    if (verb == "intervals") {
        std::string out = "ok";
        const auto micros = [](sim_clock::time_point t) {
            return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
        };
        for (const auto& interval : engine_.busy_intervals()) {
            out += ' ';
            out += micros(interval.received);
            out += '-';
            out += micros(interval.replied);
        }
        return out;
    }
    if (verb == "clear") {
        engine_.clear_frames();
        return "ok";
    }
    if (verb == "setting") {
        std::string code;
        in >> code;
        const auto settings = engine_.settings();
        const auto found = settings.find(code);
        if (found == settings.end()) return "error no settings group " + code;
        return "ok " + to_hex(found->second);
    }
    if (verb == "mode") return engine_.in_boot_loader() ? "ok boot-loader" : "ok firmware";
    if (verb == "firmware") {
        const auto image = engine_.with_loader([](boot_loader& loader) { return loader.firmware(); });
        std::string out = "ok";
        for (const firmware_section& section : image) out += " " + hex_digits(section.address, 8) + ":" + compact_hex(section.data);
        return out;
    }
    if (verb == "firmware-present") {
        std::string answer;
        in >> answer;
        if (answer != "yes" && answer != "no") return "error firmware-present yes|no";
        engine_.with_loader([&](boot_loader& loader) { loader.set_has_firmware(answer == "yes"); });
        return "ok";
    }
    if (verb == "key") {
        const auto key = engine_.with_loader([](boot_loader& loader) { return loader.key(); });
        return key ? "ok " + hex_digits(*key, 8) : "ok none";
    }
    if (verb == "refuse" || verb == "fault-on") {
        std::string kind;
        in >> kind;
        const std::optional<uint16_t> word = service_word_named(kind);
        if (!word) return "error unknown frame kind " + kind;
        if (verb == "refuse") {
            unsigned status = boot_status::refused;
            if (!(in >> status)) status = boot_status::refused;
            if (status == 0 || status > 0xFFFF) return "error status 1-65535";
            engine_.with_loader([&](boot_loader& loader) { loader.refuse_next(*word, static_cast<uint16_t>(status)); });
            return "ok";
        }
        std::string name;
        in >> name;
        reply_fault fault;
        if (name == "reply") {
            bool good = false;
            fault.kind = reply_fault::replace;
            fault.data = from_hex(rest_of(in), &good);
            if (!good || fault.data.empty()) return "error hex bytes expected";
        } else if (!parse_fault(in, name, fault)) {
            return "error unknown fault " + name;
        }
        engine_.queue_fault_for(*word, std::move(fault));
        return "ok";
    }
    if (verb == "hangup") {
        hang_up();
        return "ok";
    }
    return "error unknown command " + verb;
}

}  // namespace dcaxis::sim
