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
        case wire::s8: value = static_cast<int8_t>(at[0]); break;
        case wire::u16: value = read_u16(at); break;
        case wire::s16: value = static_cast<int16_t>(read_u16(at)); break;
        case wire::bits32: value = static_cast<int32_t>(read_u32(at)); break;
        case wire::none: value = 0; break;
        }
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
    if (group.after_encode) group.after_encode(values, payload);
}

namespace {

// Converts the payload and hands the values to the caller's storage in one go.
class values_sink final : public payload_sink {
public:
    values_sink(const record_group& group, void* record) : group_(group), record_(record) {}
    values_sink(const record_group& group, std::initializer_list<int32_t*> outputs)
        : group_(group), outputs_(outputs) {}

    void deposit(const uint8_t* payload) override {
        int32_t values[max_record_values];
        decode_fields(group_, payload, values);
        if (record_) {
            // Caller records are plain runs of 32-bit integers in value order.
            std::memcpy(record_, values, group_.fields.size() * sizeof(int32_t));
            return;
        }
        std::size_t slot = 0;
        for (int32_t* output : outputs_) *output = values[slot++];
    }

private:
    const record_group& group_;
    void* record_ = nullptr;
    std::initializer_list<int32_t*> outputs_{};
};

bool any_null(std::initializer_list<int32_t*> outputs) {
    for (const int32_t* output : outputs)
        if (!output) return true;
    return false;
}

int32_t send_values(int32_t device, const record_group& group, const int32_t* values) {
    uint8_t payload[max_payload] = {};
    encode_fields(group, values, payload);
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return set_command(device, group.set_code, payload, group.payload_length);
}

}  // namespace

int32_t get_record(int32_t device, const record_group& group, void* record) {
    if (!record) return DCAXIS_BAD_DATA;
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return read_record(device, group, record);
}

int32_t read_record(int32_t device, const record_group& group, void* record) {
    if (!record) return DCAXIS_BAD_DATA;
    values_sink sink(group, record);
    return get_command(device, group.get_code, group.payload_length, sink);
}

int32_t get_scalars(int32_t device, const record_group& group, std::initializer_list<int32_t*> outputs) {
    if (outputs.size() != group.fields.size() || any_null(outputs)) return DCAXIS_BAD_DATA;
    values_sink sink(group, outputs);
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    return get_command(device, group.get_code, group.payload_length, sink);
}

int32_t set_record(int32_t device, const record_group& group, const void* record) {
    if (!record) return DCAXIS_BAD_DATA;
    int32_t values[max_record_values];
    std::memcpy(values, record, group.fields.size() * sizeof(int32_t));
    return send_values(device, group, values);
}

int32_t set_scalars(int32_t device, const record_group& group, std::initializer_list<int32_t> values) {
    if (values.size() != group.fields.size()) return DCAXIS_BAD_DATA;
    return send_values(device, group, std::data(values));
}

}  // namespace dcaxis
