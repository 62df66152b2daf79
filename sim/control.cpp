// The simulator's control language, one command per line: a table of verbs,
// each with its arguments, what it does and its handler. The table also
// gives the language's usage ("help", and dcaxis-sim --help).
#include "sim/control.h"

#include <optional>
#include <sstream>

#include "sim/virtual_controller.h"

namespace dcaxis::sim {
namespace {

// Takes what the handler has not read yet, including the blank after the last word; at the end of
// the line it gives an empty string.
std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    return rest;
}

// Empty when `fault` holds the fault named, else the error to answer.
std::string parse_fault(std::istringstream& in, const std::string& name, reply_fault& fault) {
    const auto kind = fault_named(name);
    if (!kind) return "error unknown fault " + name;
    fault.kind = *kind;
    // The count is read only for the kinds that have one, so the numbers a kind needs are
    // mandatory and anything after them stays unread in the stream.
    if (fault.kind == reply_fault::partial && !(in >> fault.count)) return "error partial N";
    if (fault.kind == reply_fault::split) {
        // Signed and wide so that a negative pause is seen and refused instead of wrapping into a
        // large unsigned one: "split 3 20" gives pieces of 3 bytes 20 ms apart, while "split 3 -5"
        // answers with the range.
        long long pause_ms = -1;
        if (!(in >> fault.count >> pause_ms)) return "error split N MS";
        if (pause_ms < 0 || pause_ms > max_split_pause_ms)
            return "error split N MS: MS 0-" + std::to_string(max_split_pause_ms);
        fault.pause_ms = static_cast<uint32_t>(pause_ms);
    }
    return {};
}

// The names that refuse and fault-on accept for a frame kind. Reset is not among them, so neither
// verb can aim at it.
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

// Fills from the right, four bits at a time, and keeps leading zeros: 0x4400 in 8 digits is
// "00004400". Bits beyond the asked width are dropped, so the caller picks a width that holds the
// value.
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

using handler = std::string (*)(virtual_controller&, std::istringstream&);

// One row of the language. `run` receives the stream just past the verb and returns the whole
// answer, starting with "ok" or "error". It is a plain function pointer, so a lambda in the table
// can capture nothing; verbs that share a handler pass their difference as a flag instead.
struct verb {
    const char* name;
    const char* arguments;
    const char* meaning;
    handler run;
};

// Shared by "state" and "inits". The range is checked before the cast because a state of 256 would
// otherwise become 0; the count of inits has no such limit here.
std::string set_number(virtual_controller& c, std::istringstream& in, bool state) {
    int value = 0;
    if (!(in >> value)) return "error number expected";
    if (state && (value < 0 || value > 255)) return "error state 0-255";
    if (state) c.engine().set_state(static_cast<uint8_t>(value));
    else c.engine().set_inits_to_ready(value);
    return "ok";
}

// Shared by "stale" and "reply". Stale bytes go straight to the controller, while a reply is
// queued as a fault that replaces a later answer. At least one byte is required in either case, so
// silence has to be asked for with the "silence" fault.
std::string queue_bytes(virtual_controller& c, std::istringstream& in, bool stale) {
    bool good = false;
    bytes data = from_hex(rest_of(in), &good);
    if (!good || data.empty()) return "error hex bytes expected";
    if (stale) {
        c.send_unsolicited(data);
    } else {
        reply_fault fault;
        fault.kind = reply_fault::replace;
        fault.data = std::move(data);
        c.engine().queue_fault(fault);
    }
    return "ok";
}

// Shared by "refuse" and "fault-on", which differ in where they act. A refusal is left with the
// boot loader and changes what it does with the frame; a fault is queued with the engine under the
// same command word and changes only the reply.
std::string aimed(virtual_controller& c, std::istringstream& in, bool refuse) {
    std::string kind;
    in >> kind;
    const std::optional<uint16_t> word = service_word_named(kind);
    if (!word) return "error unknown frame kind " + kind;
    if (refuse) {
        unsigned status = boot_status::refused;
        // Text that is not a number makes the extraction store 0, which the next check would
        // report as an error, so the default is put back. "refuse data" and "refuse data x" both
        // give status 6.
        if (!(in >> status)) status = boot_status::refused;
        // Zero is the status of acceptance and so cannot stand for a refusal. The upper bound
        // keeps the value within the 16-bit status word.
        if (status == 0 || status > 0xFFFF) return "error status 1-65535";
        c.engine().with_loader([&](boot_loader& loader) { loader.refuse_next(*word, static_cast<uint16_t>(status)); });
        return "ok";
    }
    std::string name;
    in >> name;
    reply_fault fault;
    // "reply" takes the rest of the line as its bytes, so it is handled apart from the kinds
    // parse_fault knows, which read at most two numbers.
    if (name == "reply") {
        bool good = false;
        fault.kind = reply_fault::replace;
        fault.data = from_hex(rest_of(in), &good);
        if (!good || fault.data.empty()) return "error hex bytes expected";
    } else if (std::string error = parse_fault(in, name, fault); !error.empty()) {
        return error;
    }
    c.engine().queue_fault_for(*word, std::move(fault));
    return "ok";
}

// Counts from the clock's own epoch, so only differences between two values mean anything;
// fractions of a microsecond are cut off.
std::string micros(sim_clock::time_point t) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// Declared ahead because the table holds a pointer to it, while its body reads the table.
std::string help(virtual_controller&, std::istringstream& in);

// Built on the first call and never changed afterwards, so pointers into it stay valid. Lookup,
// help and the usage text all read it, and a new row therefore appears in each of them without
// further work.
const std::vector<verb>& verbs() {
    static const std::vector<verb> table = {
        {"help", "[VERB]", "the verbs, or what one of them takes and does", help},
        {"path", "", "the pty the host opens", [](virtual_controller& c, std::istringstream&) { return "ok " + c.path(); }},
        {"state", "N", "controller state 0-255 (1-3 are ready)",
         [](virtual_controller& c, std::istringstream& in) { return set_number(c, in, true); }},
        {"inits", "N", "\"init\" commands a not-ready controller needs (0: never)",
         [](virtual_controller& c, std::istringstream& in) { return set_number(c, in, false); }},
        {"silent", "on|off", "answer nothing at all (frames are still recorded) / answer again",
         [](virtual_controller& c, std::istringstream& in) {
             std::string mode;
             in >> mode;
             if (mode != "on" && mode != "off") return std::string("error silent on|off");
             c.engine().set_silent(mode == "on");
             return std::string("ok");
         }},
        {"identity", "MANU SH LONGTEXT", "device information texts (4, 2 and 8 characters)",
         [](virtual_controller& c, std::istringstream& in) {
             // Words are split at blanks, so no text can contain one. A missing word stays empty,
             // and judging the lengths is left to set_identity, whose false becomes the error.
             std::string manufacturer, short_text, long_text;
             in >> manufacturer >> short_text >> long_text;
             return c.engine().set_identity(manufacturer, short_text, long_text)
                        ? std::string("ok")
                        : std::string("error texts of 4, 2 and 8 characters");
         }},
        {"payload", "CODE [HEX]", "fixed payload for a GET code; without HEX the controller's own again",
         [](virtual_controller& c, std::istringstream& in) {
             std::string code;
             in >> code;
             bool good = false;
             bytes payload = from_hex(rest_of(in), &good);
             // Only the length of the code is checked here. The bytes may be missing: an empty
             // payload is passed on and is how the controller's own one is asked for again.
             if (code.size() != 4 || !good) return std::string("error payload CODE HEX");
             c.engine().set_payload(code, std::move(payload));
             return std::string("ok");
         }},
        {"fault", "KIND [N [MS]]",
         "damage the next reply: wrong-echo wrong-case bad-crc silence, partial N (first N bytes), "
         "split N MS (pieces of N bytes MS apart, MS at most 10000), hang-up; none leaves it whole, so that the fault "
         "queued after it hits a later reply",
         [](virtual_controller& c, std::istringstream& in) {
             std::string name;
             in >> name;
             reply_fault fault;
             if (std::string error = parse_fault(in, name, fault); !error.empty()) return error;
             c.engine().queue_fault(fault);
             return std::string("ok");
         }},
        {"reply", "HEX", "the next reply is exactly these bytes",
         [](virtual_controller& c, std::istringstream& in) { return queue_bytes(c, in, false); }},
        {"stale", "HEX", "bytes that arrive unasked, before the next request",
         [](virtual_controller& c, std::istringstream& in) { return queue_bytes(c, in, true); }},
        {"frames", "", "every frame received so far, \"|\" between frames",
         [](virtual_controller& c, std::istringstream&) {
             std::string out = "ok";
             // Puts the separator between frames only: two frames read "ok A | B", and none at all
             // leaves a bare "ok".
             bool first = true;
             for (const bytes& frame : c.engine().frames()) {
                 out += first ? " " : " | ";
                 out += to_hex(frame);
                 first = false;
             }
             return out;
         }},
        {"await", "N [MS]", "wait until N frames have arrived (default 5000 ms)",
         [](virtual_controller& c, std::istringstream& in) {
             std::size_t count = 0;
             // Stays in force when the line ends after N, since an extraction that finds nothing
             // left to read does not touch its target.
             long timeout_ms = 5000;
             if (!(in >> count)) return std::string("error await N [MS]");
             in >> timeout_ms;
             return c.engine().await_frames(count, std::chrono::milliseconds(timeout_ms)) ? std::string("ok")
                                                                                         : std::string("error timeout");
         }},
        {"intervals", "",
         "when each answered request arrived and its reply left, in microseconds of the monotonic clock",
         [](virtual_controller& c, std::istringstream&) {
             std::string out = "ok";
             for (const auto& interval : c.engine().busy_intervals())
                 out += " " + micros(interval.received) + "-" + micros(interval.replied);
             return out;
         }},
        {"clear", "", "forget the frames received",
         [](virtual_controller& c, std::istringstream&) {
             c.engine().clear_frames();
             return std::string("ok");
         }},
        {"setting", "CODE", "a settings group's payload as the controller holds it (CODE: its GET code)",
         [](virtual_controller& c, std::istringstream& in) {
             std::string code;
             in >> code;
             // Held in a local so that the iterator found below belongs to a map that lives until
             // the answer is built.
             const auto settings = c.engine().settings();
             const auto found = settings.find(code);
             if (found == settings.end()) return "error no settings group " + code;
             return "ok " + to_hex(found->second);
         }},
        {"hangup", "", "the line goes away now",
         [](virtual_controller& c, std::istringstream&) {
             c.hang_up();
             return std::string("ok");
         }},
        {"mode", "", "\"boot-loader\" after a reset, \"firmware\" otherwise",
         [](virtual_controller& c, std::istringstream&) {
             return std::string(c.engine().in_boot_loader() ? "ok boot-loader" : "ok firmware");
         }},
        {"firmware", "",
         "the image held, ADDRESS:HEX per section in address order (ADDRESS 8 hex digits, HEX without spaces)",
         [](virtual_controller& c, std::istringstream&) {
             // The lambda's deduced return type drops the reference, so it yields a copy of the
             // sections and the loop below does not walk the loader's own vector. One section of
             // four bytes reads "ok 00004400:31400004".
             const auto image = c.engine().with_loader([](boot_loader& loader) { return loader.firmware(); });
             std::string out = "ok";
             for (const firmware_section& section : image)
                 out += " " + hex_digits(section.address, 8) + ":" + compact_hex(section.data);
             return out;
         }},
        {"firmware-present", "yes|no", "what the presence query answers; no erases the image",
         [](virtual_controller& c, std::istringstream& in) {
             std::string answer;
             in >> answer;
             // Checked before the loader is touched, because any word other than "yes" would
             // otherwise count as "no" and erase the image.
             if (answer != "yes" && answer != "no") return std::string("error firmware-present yes|no");
             c.engine().with_loader([&](boot_loader& loader) { loader.set_has_firmware(answer == "yes"); });
             c.engine().store_changed();
             return std::string("ok");
         }},
        {"key", "", "the last key written, 8 hex digits, or none",
         [](virtual_controller& c, std::istringstream&) {
             const auto key = c.engine().with_loader([](boot_loader& loader) { return loader.key(); });
             // An optional tells a key of zero, shown as 00000000, from no key written.
             return key ? "ok " + hex_digits(*key, 8) : std::string("ok none");
         }},
        {"refuse", "KIND [STATUS]",
         "answer the next boot loader frame of KIND (connect section data disconnect key presence) with "
         "status word STATUS (default 6) instead of acting on it",
         [](virtual_controller& c, std::istringstream& in) { return aimed(c, in, true); }},
        {"fault-on", "KIND FAULT...",
         "as fault, or reply HEX, for the next reply to a boot loader frame of KIND rather than the next reply of all",
         [](virtual_controller& c, std::istringstream& in) { return aimed(c, in, false); }},
    };
    return table;
}

// Matches the full name, case included; abbreviations are not accepted. The pointer returned
// refers to the static table, so the caller has nothing to free.
const verb* find_verb(const std::string& name) {
    for (const verb& v : verbs())
        if (name == v.name) return &v;
    return nullptr;
}

std::string verb_usage(const verb& v) {
    std::string line = v.name;
    // A verb without arguments gets no trailing blank, which would otherwise show before the colon
    // in the help answer.
    if (*v.arguments) line += std::string(" ") + v.arguments;
    return line;
}

// With a verb it answers that row's usage and meaning, without one the names of all rows. Both
// stay on a single line, unlike the listing of control_language_usage.
std::string help(virtual_controller&, std::istringstream& in) {
    std::string asked;
    if (in >> asked) {
        const verb* v = find_verb(asked);
        if (!v) return "error unknown command " + asked;
        return "ok " + verb_usage(*v) + ": " + v->meaning;
    }
    std::string out = "ok";
    for (const verb& v : verbs()) out += std::string(" ") + v.name;
    return out;
}

}  // namespace

std::string control_language_usage() {
    std::string out;
    for (const verb& v : verbs()) {
        std::string head = "  " + verb_usage(v);
        // Meanings start in column 26. "  firmware-present yes|no" is 25 characters and still gets
        // one blank; a head of 26 or more would touch its meaning, so the meaning moves to an
        // indented line of its own, as with the 27 characters of identity.
        if (head.size() < 26) head.resize(26, ' ');
        else head += "\n" + std::string(26, ' ');
        out += head + v.meaning + "\n";
    }
    return out;
}

// Only the first word is read here; the handler gets the same stream and takes its arguments from
// where this stopped. A blank line leaves the name empty, matches no row and is answered as an
// unknown command.
std::string virtual_controller::control(std::string_view line) {
    std::istringstream in{std::string(line)};
    std::string name;
    in >> name;
    const verb* v = find_verb(name);
    if (!v) return "error unknown command " + name;
    return v->run(*this, in);
}

}  // namespace dcaxis::sim
