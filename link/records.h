// Settings and telemetry records described as tables. A group is its two
// command codes, its payload length and one entry per caller value giving the
// value's payload offset and wire type; the n-th entry fills the n-th value.
// One generic get and one generic set do everything else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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
    const char* name;  // as the caller's record and the tool call it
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

// Names of values known only by their position: "setting1" to "setting24", "value1" to "value24".
inline constexpr const char* numbered_settings[max_record_values] = {
    "setting1",  "setting2",  "setting3",  "setting4",  "setting5",  "setting6",  "setting7",  "setting8",
    "setting9",  "setting10", "setting11", "setting12", "setting13", "setting14", "setting15", "setting16",
    "setting17", "setting18", "setting19", "setting20", "setting21", "setting22", "setting23", "setting24"};
inline constexpr const char* numbered_values[max_record_values] = {
    "value1",  "value2",  "value3",  "value4",  "value5",  "value6",  "value7",  "value8",
    "value9",  "value10", "value11", "value12", "value13", "value14", "value15", "value16",
    "value17", "value18", "value19", "value20", "value21", "value22", "value23", "value24"};

// `count` fields of one wire type packed back to back from `first`, named
// from `names` in order.
template <std::size_t count>
constexpr std::array<field, count> packed_fields(wire type, const char* const* names, uint8_t first = 0) {
    static_assert(count <= max_record_values);
    std::array<field, count> fields{};
    for (std::size_t i = 0; i < count; ++i)
        fields[i] = {static_cast<uint8_t>(first + i * wire_width(type)), type, names[i]};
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

// GET into `values`, one 32-bit integer per field in table order. Written
// once the echo is right, so also on a checksum mismatch.
dcaxis_result read_group(link_context& context, const record_group& group, int32_t* values);
// SET from `values`, one per field (only read).
dcaxis_result write_group(link_context& context, const record_group& group, const int32_t* values);

}  // namespace dcaxis
