/*
 * Turns raw frames into the text of trace lines and writes those lines to a file or standard
 * error. A request is told apart by its first four bytes and by whether it belongs to the boot
 * loader; a reply is decoded by way of the request it answers. Command payloads are read through
 * one table of field layouts, while boot loader frames are taken apart by hand. Frame sizes are
 * checked before the payload is touched, because the field readers do no bounds checks. The writer
 * adds time, controller and hex bytes, and a mutex keeps each line whole.
 */
#include "sim/trace.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/boot_loader.h"

namespace dcaxis::sim {
namespace {

// How a field's bytes are read and printed; the multi-byte numbers are little-endian.
enum class wire { u8, s8, u16, s16, s32, text };

struct field {
    std::string name;
    std::size_t offset;
    wire type;
    std::size_t length = 0;  // for text
};

// Offsets count from the start of the payload, not of the frame. Each field must end within its
// command's payload, since fields_of reads it unchecked.
struct layout {
    const char* code;  // the GET code, or the SET code of a group without GET
    std::vector<field> fields;
};

// Numbers the names from 1 and places the fields two bytes apart, so `type` must be a 16-bit one:
// words("setting", 3, 0, wire::u16) gives setting1 at 0, setting2 at 2 and setting3 at 4.
std::vector<field> words(const char* prefix, int count, std::size_t first, wire type) {
    std::vector<field> out;
    for (int i = 0; i < count; ++i)
        out.push_back({prefix + std::to_string(i + 1), first + 2 * static_cast<std::size_t>(i), type});
    return out;
}

std::vector<field> concat(std::vector<field> a, const std::vector<field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The payloads field by field, in the order of the caller's records.
const std::vector<layout>& layouts() {
    // Built once, on the first call, and never changed, so the pointers layout_of returns stay
    // valid.
    static const std::vector<layout> table = [] {
        std::vector<field> analog;
        // Entry i is the payload word that holds value i+1. Words 3 and 14 are left out, and 9 and
        // 10 are swapped: value9 is read at byte 20, value10 at byte 18. The first ten values are
        // unsigned, the rest signed.
        const int analog_words[] = {0, 1, 2, 4, 5, 6, 7, 8, 10, 9, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21};
        for (int i = 0; i < 20; ++i)
            analog.push_back({"value" + std::to_string(i + 1), static_cast<std::size_t>(2 * analog_words[i]),
                              i < 10 ? wire::u16 : wire::s16});
        // Two runs of six words: coeffs_a from byte 0, coeffs_b from byte 40. With i = 7 the name
        // is coeffs_b[1] and the offset 42. Bytes 12 to 39 are not printed.
        std::vector<field> calibration;
        for (std::size_t i = 0; i < 12; ++i)
            calibration.push_back({std::string(i < 6 ? "coeffs_a[" : "coeffs_b[") + std::to_string(i % 6) + "]",
                                   (i < 6 ? 0 : 40) + 2 * (i % 6), wire::s16});
        return std::vector<layout>{
            {"gets",
             {{"state", 0, wire::u8}, {"status1", 1, wire::u8}, {"status2", 14, wire::u16}, {"status3", 2, wire::s32},
              {"status4", 6, wire::s16}, {"status5", 10, wire::s16}, {"status6", 8, wire::s16},
              {"status7", 12, wire::s16}}},
            {"geti",
             {{"manufacturer", 0, wire::text, 4}, {"short_text", 4, wire::text, 2}, {"long_text", 6, wire::text, 8}}},
            {"gfwv", {{"major", 0, wire::u8}, {"minor", 1, wire::u8}, {"release", 2, wire::u16}}},
            {"gser", {{"serial_number", 0, wire::s32}}},
            {"sser", {{"serial1", 0, wire::s32}, {"serial2", 4, wire::s32}}},
            {"move", {{"position", 0, wire::s32}}},
            {"movr", {{"offset", 0, wire::s32}}},
            {"rdan", analog},
            {"getc", words("value", 7, 0, wire::s16)},
            {"gcal", calibration},
            {"gpwm", {{"freq", 0, wire::u16}}},
            {"gfbs", {{"setting1", 0, wire::u16}, {"setting2", 2, wire::u8}}},
            {"gmov", words("setting", 3, 0, wire::u16)},
            {"geng", concat(words("setting", 4, 0, wire::u16),
                            {{"setting5", 8, wire::s16}, {"setting6", 10, wire::s8}, {"setting7", 11, wire::s8}})},
            {"gsec", words("setting", 3, 0, wire::u16)},
            {"geds", {{"setting1", 0, wire::u8}, {"setting2", 1, wire::u8}, {"setting3", 2, wire::s32},
                      {"setting4", 6, wire::s32}}},
            {"gpid", words("setting", 21, 0, wire::u16)},
            {"gsyn", {{"setting1", 0, wire::u8}, {"setting2", 1, wire::u8}, {"setting3", 2, wire::u8},
                      {"setting5", 3, wire::u16}, {"setting6", 5, wire::u16}}},
            {"ghom", {{"setting1", 0, wire::s16}, {"setting2", 2, wire::s16}, {"setting3", 4, wire::s32},
                      {"setting4", 8, wire::u8}}},
        };
    }();
    return table;
}

// A set code that belongs to a settings group is first exchanged for the group's get code, so one
// layout serves both directions. Other codes are looked up as they are. Null means that no layout
// exists, and the callers then print no fields.
const layout* layout_of(const char* code) {
    if (const command* c = find_command(code); c && c->kind == command_kind::set)
        for (const settings_group& group : settings_groups())
            if (std::strncmp(group.set_code, code, 4) == 0) code = group.get_code;
    for (const layout& l : layouts())
        if (std::strncmp(l.code, code, 4) == 0) return &l;
    return nullptr;
}

// The caller must have checked the frame's length first. Each field is appended as " name=value";
// the casts restore the sign, so FE FF prints as -2 for s16 but 65534 for u16.
std::string fields_of(const layout& l, const uint8_t* payload, const char* code) {
    std::string out;
    for (const field& f : l.fields) {
        out += ' ';
        out += f.name;
        out += '=';
        const uint8_t* at = payload + f.offset;
        switch (f.type) {
        case wire::u8: out += std::to_string(at[0]); break;
        case wire::s8: out += std::to_string(static_cast<int8_t>(at[0])); break;
        case wire::u16: out += std::to_string(le16(at)); break;
        case wire::s16: out += std::to_string(static_cast<int16_t>(le16(at))); break;
        case wire::s32: out += std::to_string(static_cast<int32_t>(le32(at))); break;
        // Quotes and unprintable bytes become dots, so the closing quote stays unambiguous and the
        // trace line unbroken.
        case wire::text:
            out += '"';
            for (std::size_t i = 0; i < f.length; ++i)
                out += (at[i] >= 0x20 && at[i] < 0x7F && at[i] != '"') ? static_cast<char>(at[i]) : '.';
            out += '"';
            break;
        }
    }
    // The sync group's setting4 rides in bits 2-3 of its first byte.
    if (std::strncmp(code, "gsyn", 4) == 0 || std::strncmp(code, "ssyn", 4) == 0)
        out += " setting4=" + std::to_string((payload[0] >> 2) & 3);
    return out;
}

// Reads exactly four bytes, as a code within a frame has no terminating zero.
std::string code_text(const uint8_t* code) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += (code[i] >= 0x20 && code[i] < 0x7F) ? static_cast<char>(code[i]) : '.';
    return out;
}

std::string crc_text(bool good) { return good ? " crc good" : " crc bad"; }

const char* word_name(uint16_t word) {
    switch (word) {
    case service_word::reset: return "reset";
    case service_word::connect: return "connect";
    case service_word::start_section: return "start-section";
    case service_word::write_data: return "write-data";
    case service_word::disconnect: return "disconnect";
    case service_word::key_write: return "key-write";
    case service_word::presence_query: return "presence-query";
    default: return nullptr;
    }
}

// A word without a name is shown in hex, so 0x1234 becomes "word 1234".
std::string word_text(uint16_t word) {
    if (const char* name = word_name(word)) return name;
    char text[16];
    std::snprintf(text, sizeof text, "word %04X", word);
    return text;
}

// Needs at least four bytes, which describe_request ensures. A full frame is word, length, payload
// and checksum.
std::string describe_service_request(const bytes& frame) {
    const uint16_t word = le16(frame.data());
    std::string out = word_text(word);
    // A short frame has no length field or checksum to read, so its word is all that is printed.
    if (is_short_service_frame(frame.data())) return out;
    const std::size_t length = le16(frame.data() + 2);
    // The 6 is two bytes each for word, length and checksum: a payload of 4 makes 10 bytes. This
    // must come before the payload and checksum are read, as the length is the sender's claim.
    if (frame.size() != length + 6) return out + " (cut off)";
    const uint8_t* payload = frame.data() + 4;
    // Bytes 78 56 34 12 print as key=12345678. A key write of another length is shown as text
    // below.
    if (word == service_word::key_write && length == 4) {
        char text[24];
        std::snprintf(text, sizeof text, " key=%08X", le32(payload));
        out += text;
    } else if (length > 0) {
        out += " text=\"";
        for (std::size_t i = 0; i < length; ++i)
            out += (payload[i] >= 0x20 && payload[i] < 0x7F && payload[i] != '"') ? static_cast<char>(payload[i]) : '.';
        out += '"';
    }
    // Here the checksum covers the word and length too, unlike in a command frame.
    return out + crc_text(le16(payload + length) == modbus_crc(frame.data(), 4 + length));
}

}  // namespace

// A short boot loader frame is recognised even when `service` is false. Under four bytes nothing
// can be looked up, so the result is "no frame".
std::string describe_request(const bytes& frame, bool service) {
    if (frame.size() >= 4 && (service || is_short_service_frame(frame.data()))) return describe_service_request(frame);
    const command* c = frame.size() >= 4 ? find_command(frame.data()) : nullptr;
    if (!c) return "no frame";
    std::string out = c->code;
    if (frame.size() != c->request_length()) return out + " (cut off)";
    if (c->kind != command_kind::set) return out;
    const uint8_t* payload = frame.data() + 4;
    if (const layout* l = layout_of(c->code)) out += fields_of(*l, payload, c->code);
    // The checksum follows the payload and covers it alone, not the four-letter code before it.
    return out + crc_text(le16(payload + c->payload) == modbus_crc(payload, c->payload));
}

std::string describe_reply(const bytes& reply, const bytes& request, bool service) {
    if (request.size() >= 4 && (service || is_short_service_frame(request.data()))) {
        // A presence reply has its own shape: word at byte 2, firmware mark at 4 and 5, checksum
        // at 6. One of another size falls through to the ordinary service reply below.
        if (le16(request.data()) == service_word::presence_query && reply.size() == presence_reply_length) {
            const bool crc_good = le16(reply.data() + 6) == modbus_crc(reply.data(), 6);
            std::string out = word_text(le16(reply.data() + 2)) + " firmware=";
            // Both mark bytes must agree; a mixed pair prints "?".
            out += reply[4] == 'y' && reply[5] == 'y' ? "yes" : reply[4] == 'n' && reply[5] == 'n' ? "no" : "?";
            return out + crc_text(crc_good);
        }
        if (reply.size() != service_reply_length) return "reply of " + std::to_string(reply.size()) + " bytes";
        const bool crc_good = le16(reply.data() + 4) == modbus_crc(reply.data(), 4);
        return word_text(le16(reply.data())) + " status=" + std::to_string(le16(reply.data() + 2)) + crc_text(crc_good);
    }
    const command* c = request.size() >= 4 ? find_command(request.data()) : nullptr;
    if (!c) return "reply of " + std::to_string(reply.size()) + " bytes";
    // Also reached by replies cut short on purpose; past this point the offsets below lie within
    // the reply.
    if (reply.size() != c->reply_length())
        return "reply of " + std::to_string(reply.size()) + " bytes, " + std::to_string(c->reply_length()) +
               " expected";
    // The command's code is echoed in the last four bytes, after any payload and checksum. A wrong
    // echo is reported, but decoding goes on by the request's command.
    const uint8_t* echo = reply.data() + reply.size() - 4;
    std::string out = code_text(echo);
    if (std::memcmp(echo, c->code, 4) != 0) out += std::string(" (echo of ") + c->code + " expected)";
    if (c->kind != command_kind::get) return out;
    if (const layout* l = layout_of(c->code)) out += fields_of(*l, reply.data(), c->code);
    return out + crc_text(le16(reply.data() + c->payload) == modbus_crc(reply.data(), c->payload));
}

// Standard error is borrowed, so `owned_` keeps the destructor from closing it. A named file is
// emptied first.
trace_writer::trace_writer(const std::string& file) {
    if (file.empty() || file == "-") {
        out_ = stderr;
        owned_ = false;
    } else {
        out_ = std::fopen(file.c_str(), "w");
        if (!out_) throw std::runtime_error("cannot write the trace to " + file + ": " + std::strerror(errno));
        owned_ = true;
    }
}

trace_writer::~trace_writer() {
    if (owned_) std::fclose(out_);
}

// Each line is one print under the lock, so controllers sharing the writer cannot mix their
// output. The flush makes it visible at once and keeps it if the process dies later.
void trace_writer::line(int controller, const char* direction, const std::string& text, const bytes& data,
                        sim_clock::time_point at, const std::string& tail) {
    const double seconds = std::chrono::duration<double>(at - began_).count();
    std::lock_guard guard(mutex_);
    std::fprintf(out_, "%.6f #%d %s %s [%s]%s\n", seconds, controller, direction, text.c_str(), to_hex(data).c_str(),
                 tail.c_str());
    std::fflush(out_);
}

void trace_writer::request(int controller, const bytes& frame, bool service, sim_clock::time_point at) {
    line(controller, "host>", describe_request(frame, service), frame, at);
}

// The line is stamped with `last`, so the reply began that many milliseconds before the printed
// time.
void trace_writer::reply(int controller, const bytes& reply, const bytes& request, bool service,
                         sim_clock::time_point first, sim_clock::time_point last) {
    char tail[48];
    std::snprintf(tail, sizeof tail, " in %.3f ms", std::chrono::duration<double, std::milli>(last - first).count());
    line(controller, "<ctrl", describe_reply(reply, request, service), reply, last, tail);
}

void trace_writer::loose(int controller, bool from_host, const bytes& data, sim_clock::time_point at) {
    line(controller, from_host ? "host>" : "<ctrl", std::to_string(data.size()) + " loose bytes", data, at);
}

// Prints without direction or hex, and takes the same lock as line().
void trace_writer::note(int controller, const std::string& text, sim_clock::time_point at) {
    const double seconds = std::chrono::duration<double>(at - began_).count();
    std::lock_guard guard(mutex_);
    std::fprintf(out_, "%.6f #%d %s\n", seconds, controller, text.c_str());
    std::fflush(out_);
}

}  // namespace dcaxis::sim
