// What each of the 50 functions does around the core's operation: the
// machine-wide lock, a context for the bare handle (the port's per-byte
// time-outs, nothing to cut a wait short, lines on standard error), and the
// outcome's result code from the one table (link/result_codes.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "include/dcaxis.h"
#include "link/context.h"
#include "link/lock.h"
#include "link/records.h"
#include "link/result_codes.h"

namespace dcaxis::facade {

inline link_context for_handle(int32_t device) {
    link_context context;
    context.port = device;
    return context;
}

// Takes the lock and runs `operation(context)`; a refused hold returns -1.
template <typename operation_t>
int32_t locked(int32_t device, code_family family, operation_t operation) {
    const lock_hold hold;
    if (hold.refused()) return DCAXIS_FAILED;
    link_context context = for_handle(device);
    return result_code(operation(context), family);
}

// A reading delivers its values as the interface promises: once the echo is
// right, so also with a checksum mismatch.
inline bool delivers(dcaxis_result result) { return result == DCAXIS_DONE || result == DCAXIS_CHECKSUM_MISMATCH; }

// GET into a caller record of the group's values; -3 at once for a null record.
inline int32_t get_record(int32_t device, const record_group& group, void* record) {
    if (!record) return DCAXIS_BAD_DATA;
    return locked(device, code_family::normal, [&](link_context& context) {
        int32_t values[max_record_values];
        const dcaxis_result result = read_group(context, group, values);
        if (delivers(result)) std::memcpy(record, values, group.fields.size() * sizeof(int32_t));
        return result;
    });
}

// GET into separate caller integers; -3 at once if any pointer is null.
inline int32_t get_scalars(int32_t device, const record_group& group, std::initializer_list<int32_t*> outputs) {
    if (outputs.size() != group.fields.size()) return DCAXIS_BAD_DATA;
    for (const int32_t* output : outputs)
        if (!output) return DCAXIS_BAD_DATA;
    return locked(device, code_family::normal, [&](link_context& context) {
        int32_t values[max_record_values];
        const dcaxis_result result = read_group(context, group, values);
        if (delivers(result)) {
            std::size_t slot = 0;
            for (int32_t* output : outputs) *output = values[slot++];
        }
        return result;
    });
}

// SET from a caller record (only read); -3 at once for a null record.
inline int32_t set_record(int32_t device, const record_group& group, const void* record) {
    if (!record) return DCAXIS_BAD_DATA;
    int32_t values[max_record_values];
    std::memcpy(values, record, group.fields.size() * sizeof(int32_t));
    return locked(device, code_family::normal,
                  [&](link_context& context) { return write_group(context, group, values); });
}

// SET from separate values, one per field, in field order.
inline int32_t set_scalars(int32_t device, const record_group& group, std::initializer_list<int32_t> values) {
    if (values.size() != group.fields.size()) return DCAXIS_BAD_DATA;
    return locked(device, code_family::normal,
                  [&](link_context& context) { return write_group(context, group, std::data(values)); });
}

}  // namespace dcaxis::facade
