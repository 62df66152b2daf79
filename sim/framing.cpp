/*
 * Tells frame lengths from content alone, without timing. Normal requests are looked up in the
 * command table, built from the fixed commands and the settings groups; service requests carry
 * their length in the header. Both length functions test for the short service frames first,
 * because those are taken in either protocol.
 */
#include "sim/framing.h"

#include <cstring>

#include "sim/boot_loader.h"

namespace dcaxis::sim {

const std::vector<settings_group>& settings_groups() {
    static const std::vector<settings_group> groups = {
        {"gcal", "scal", 80}, {"gpwm", "spwm", 2},  {"gfbs", "sfbs", 3}, {"gmov", "smov", 6},
        {"geng", "seng", 13}, {"gsec", "ssec", 6},  {"geds", "seds", 10}, {"gpid", "spid", 42},
        {"gsyn", "ssyn", 7},  {"ghom", "shom", 9},
    };
    return groups;
}

const std::vector<command>& command_table() {
    // Built on the first call and never changed, so the pointers find_command returns stay valid.
    static const std::vector<command> table = [] {
        using enum command_kind;
        std::vector<command> t = {
            {"init", simple, 0}, {"stop", simple, 0}, {"zero", simple, 0}, {"home", simple, 0},
            {"left", simple, 0}, {"rigt", simple, 0}, {"read", simple, 0}, {"save", simple, 0},
            {"calb", simple, 0}, {"move", set, 4},    {"movr", set, 4},    {"sser", set, 8},
            {"gets", get, 18},   {"geti", get, 14},   {"gser", get, 4},    {"gfwv", get, 4},
            {"rdan", get, 48},   {"getc", get, 26},
        };
        for (const settings_group& group : settings_groups()) {
            t.push_back({group.get_code, get, group.length});
            t.push_back({group.set_code, set, group.length});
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

const command* find_command(const char* code) { return find_command(reinterpret_cast<const uint8_t*>(code)); }

bool is_short_service_frame(const uint8_t* header) {
    const uint16_t word = le16(header);
    return le16(header + 2) == 0 && (word == service_word::reset || word == service_word::presence_query);
}

std::size_t request_frame_length(const uint8_t* data, std::size_t count, bool service_protocol) {
    if (count < 4) return 0;
    if (is_short_service_frame(data)) return 4;
    if (service_protocol) {
        const std::size_t length = le16(data + 2);
        // The limit is tested before waiting for the payload, so a garbage length cannot hold up
        // the stream.
        if (length > max_service_payload) return count;
        // A payload of 8 makes a frame of 4 + 8 + 2 = 14 bytes; with 13 held the answer is still
        // 0.
        const std::size_t frame = 4 + length + 2;
        return count < frame ? 0 : frame;
    }
    // "smov" needs 4 + 6 + 2 = 12 bytes, while "gmov" is complete with its four letters.
    if (const command* c = find_command(data)) return count < c->request_length() ? 0 : c->request_length();
    return count;
}

std::optional<std::size_t> reply_frame_length(const bytes& request, bool service_protocol) {
    if (request.size() < 4) return std::nullopt;
    const uint16_t word = le16(request.data());
    if (is_short_service_frame(request.data()))
        return word == service_word::presence_query ? std::optional<std::size_t>(presence_reply_length) : std::nullopt;
    if (service_protocol) return service_reply_length;
    // The size must match exactly: a cut or overlong request has no expected reply. "gmov" with 4
    // bytes expects 6 + 6 = 12 back.
    if (const command* c = find_command(request.data()); c && request.size() == c->request_length())
        return c->reply_length();
    return std::nullopt;
}

}  // namespace dcaxis::sim
