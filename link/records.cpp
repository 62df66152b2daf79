/*
 * Converts between a caller's 32-bit values and a command's payload bytes, driven by the group's
 * field table and its optional hooks. A read hands get_command a sink that decodes the payload
 * straight into the caller's array; a write encodes into a stack buffer and passes that to
 * set_command. Both directions walk the table in the same order, so an entry's position alone ties
 * a value to its bytes.
 */
#include "link/records.h"

#include <cstring>

namespace dcaxis {

void decode_fields(const record_group& group, const uint8_t* payload, int32_t* values) {
    std::size_t slot = 0;
    for (const field& f : group.fields) {
        const uint8_t* at = payload + f.offset;
        int32_t value = 0;
        switch (f.type) {
        case wire::u8: value = at[0]; break;
        // The cast carries the sign: byte 0xFE reads as -2 here but as 254 for u8.
        case wire::s8: value = static_cast<int8_t>(at[0]); break;
        case wire::u16: value = read_u16(at); break;
        case wire::s16: value = static_cast<int16_t>(read_u16(at)); break;
        case wire::bits32: value = static_cast<int32_t>(read_u32(at)); break;
        case wire::none: value = 0; break;
        }
        // A none field takes a slot too, so later values keep their positions.
        values[slot++] = value;
    }
    if (group.after_decode) group.after_decode(payload, values);
}

void encode_fields(const record_group& group, const int32_t* values, uint8_t* payload) {
    std::size_t slot = 0;
    for (const field& f : group.fields) {
        uint8_t* at = payload + f.offset;
        const uint32_t value = static_cast<uint32_t>(values[slot++]);
        switch (f.type) {
        case wire::u8:
        case wire::s8: at[0] = static_cast<uint8_t>(value); break;
        case wire::u16:
        case wire::s16: write_u16(at, value); break;
        case wire::bits32: write_u32(at, value); break;
        case wire::none: break;
        }
    }
    // Runs after the loop, so the hook can overwrite bytes just encoded.
    if (group.after_encode) group.after_encode(values, payload);
}

namespace {

class values_sink final : public payload_sink {
public:
    values_sink(const record_group& group, int32_t* values) : group_(group), values_(values) {}
    void deposit(const uint8_t* payload) override { decode_fields(group_, payload, values_); }

private:
    const record_group& group_;
    int32_t* values_;
};

}  // namespace

dcaxis_result read_group(link_context& context, const record_group& group, int32_t* values) {
    values_sink sink(group, values);
    return get_command(context, group.get_code, group.payload_length, sink);
}

dcaxis_result write_group(link_context& context, const record_group& group, const int32_t* values) {
    // Zeroed because encode_fields writes nothing to bytes without a field.
    uint8_t payload[max_payload] = {};
    encode_fields(group, values, payload);
    return set_command(context, group.set_code, payload, group.payload_length);
}

}  // namespace dcaxis
