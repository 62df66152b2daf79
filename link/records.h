// Settings and telemetry records described as tables. A group is its two
// command codes, its payload length and one entry per caller value giving the
// value's payload offset and wire type; the n-th entry fills the n-th value.
// One generic get and one generic set do everything else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "link/frames.h"

namespace dcaxis {

enum class wire : uint8_t {
    u8,    // zero-extended on reading, low 8 bits on writing
    s8,    // sign-extended on reading, low 8 bits on writing
    u16,   // zero-extended, low 16 bits
    s16,   // sign-extended, low 16 bits
    bits32,  // all 32 bits copied unchanged both ways
    none,  // a caller value with no payload bytes: reads as 0, never sent
};

struct field {
    uint8_t offset;
    wire type;
};

struct record_group {
    const char get_code[code_length + 1];
    const char set_code[code_length + 1];
    uint8_t payload_length;
    std::span<const field> fields;
    // The few groups whose values do not map one-to-one to payload bytes fix
    // up the generic conversion here.
    void (*after_decode)(const uint8_t* payload, int32_t* values) = nullptr;
    void (*after_encode)(const int32_t* values, uint8_t* payload) = nullptr;
};

constexpr std::size_t max_record_values = 24;

constexpr std::size_t wire_width(wire type) {
    switch (type) {
    case wire::u8:
    case wire::s8: return 1;
    case wire::u16:
    case wire::s16: return 2;
    case wire::bits32: return 4;
    case wire::none: return 0;
    }
    return 0;
}

// `count` fields of one wire type packed back to back from `first`.
template <std::size_t count>
constexpr std::array<field, count> packed_fields(wire type, uint8_t first = 0) {
    std::array<field, count> fields{};
    for (std::size_t i = 0; i < count; ++i)
        fields[i] = {static_cast<uint8_t>(first + i * wire_width(type)), type};
    return fields;
}

// A table that fits its payload, its frame buffers and the conversion scratch,
// and whose fields never share a byte. Each command unit asserts it at compile
// time, so a mistyped offset fails the build instead of a reading.
constexpr bool well_formed(const record_group& group) {
    if (group.payload_length > max_payload || group.fields.size() > max_record_values) return false;
    for (std::size_t i = 0; i < group.fields.size(); ++i) {
        const field& a = group.fields[i];
        if (a.offset + wire_width(a.type) > group.payload_length) return false;
        for (std::size_t j = 0; j < i; ++j) {
            const field& b = group.fields[j];
            if (a.offset < b.offset + wire_width(b.type) && b.offset < a.offset + wire_width(a.type)) return false;
        }
    }
    return true;
}

void decode_fields(const record_group& group, const uint8_t* payload, int32_t* values);
// Reserved payload bytes (those no field covers) are left as zero.
void encode_fields(const record_group& group, const int32_t* values, uint8_t* payload);

// GET into a caller record laid out as the group's values, in order, each a
// 32-bit integer. -3 at once for a null record. get_record and the three
// below take the library lock; read_record runs under its caller's.
int32_t get_record(int32_t device, const record_group& group, void* record);
int32_t read_record(int32_t device, const record_group& group, void* record) DCAXIS_REQUIRES(library_lock);
// GET into separate caller integers; -3 at once if any pointer is null.
int32_t get_scalars(int32_t device, const record_group& group, std::initializer_list<int32_t*> outputs);

// SET from a caller record (only read); -3 at once for a null record.
int32_t set_record(int32_t device, const record_group& group, const void* record);
// SET from separate values, one per field, in field order.
int32_t set_scalars(int32_t device, const record_group& group, std::initializer_list<int32_t> values);

}  // namespace dcaxis
