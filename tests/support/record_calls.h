// Every get and set function whose data are 32-bit integers, behind one shape:
// a get fills `values` (the record's fields or the scalar outputs, in order),
// a set sends them. The behaviours all of them share (echo, checksum, null
// pointers, a lost device) are then tested once over the whole list.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "dcaxis.h"

namespace dcaxis::test {

// Pointer arguments are numbered from 0, so -1 matches none of them in output().
constexpr int no_null = -1;

// One row of the getter table. The lambdas capture nothing and so convert to the plain function
// pointer in `get`, which lets one test body call functions of quite different signatures.
struct getter {
    const char* name;
    const char* code;
    // This cannot be worked out from `count`: status has 18 for nine outputs, where nine 32-bit
    // values would take 36, while calibration has 80 for twelve outputs, which would take 48.
    std::size_t payload_length;
    // The array given to `get` needs room for at least this many values.
    std::size_t count;     // 32-bit outputs
    // Useful values of `null_at` run from 0 to pointers - 1: just 0 for status despite its nine
    // outputs, but 0 to 2 for firmware_version.
    std::size_t pointers;  // pointer arguments: 1 for a record, else `count`
    // With `null_at` other than no_null, that pointer argument is passed as null.
    int32_t (*get)(int32_t device, int32_t* values, int null_at);
};

// The sending counterpart of getter. Rows with the same name need not have the same shape:
// serial_number is set with two values but read back as one.
struct setter {
    const char* name;
    const char* code;
    std::size_t count;
    // With `null_record`, a setter that takes a record is passed a null pointer.
    int32_t (*set)(int32_t device, const int32_t* values, bool null_record);
};

// Parameterised tests print their parameter by name.
inline void PrintTo(const getter* g, std::ostream* os) { *os << g->name; }
// The tables hold pointers, so these overloads take pointers too; without them GoogleTest would
// print an address.
inline void PrintTo(const setter* s, std::ostream* os) { *os << s->name; }

// With `null_at` 1, index 0 gives `values`, index 1 gives null and index 2 gives `values + 2`, so
// a single output is missing while its neighbours can still be written.
inline int32_t* output(int32_t* values, int index, int null_at) { return index == null_at ? nullptr : values + index; }

// The record starts out as `values` and is copied back whatever happened, so
// untouched fields stay visible to the test.
template <typename Record>
int32_t get_into(int32_t device, int32_t* values, int null_at, int32_t (*get)(int32_t, Record*)) {
    // A record has a single pointer, so any index other than no_null makes it null; `values` is
    // then left as it was.
    if (null_at != no_null) return get(device, nullptr);
    Record record;
    // Copying raw bytes works only while Record is trivially copyable and laid out as consecutive
    // 32-bit fields in the order of `values`. The array must span all of sizeof(Record), or this
    // reads past its end and the copy back writes past it.
    std::memcpy(&record, values, sizeof record);
    const int32_t result = get(device, &record);
    std::memcpy(values, &record, sizeof record);
    return result;
}

// Sends `values` through a setter that takes a record, under the same layout rule as get_into, and
// checks on every such call that the record comes back unchanged.
template <typename Record>
int32_t set_from(int32_t device, const int32_t* values, bool null_record, int32_t (*set)(int32_t, const Record*)) {
    if (null_record) return set(device, nullptr);
    Record record;
    std::memcpy(&record, values, sizeof record);
    // The const in the setter's signature does not prove that the record was left alone, so a copy
    // is kept to compare bytes with afterwards.
    const Record before = record;
    const int32_t result = set(device, &record);
    // EXPECT rather than ASSERT: the failure is noted and the result still reaches the caller.
    // ASSERT would not compile in a function that returns a value.
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0) << "a set function changed the caller's record";
    return result;
}

// ---- getters -------------------------------------------------------------------

inline const getter status_get{"status", "gets", 18, 9, 1,
                               [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_status); }};
// The pattern for scalar outputs: each pointer goes through output() with its own index, and the
// indexes must run from 0 to count - 1 for `null_at` to reach every one.
inline const getter firmware_version_get{"firmware_version", "gfwv", 4, 3, 3, [](int32_t d, int32_t* v, int n) {
                                             return get_firmware_version(d, output(v, 0, n), output(v, 1, n),
                                                                         output(v, 2, n));
                                         }};
inline const getter serial_number_get{"serial_number", "gser", 4, 1, 1, [](int32_t d, int32_t* v, int n) {
                                          return get_serial_number(d, output(v, 0, n));
                                      }};
// The pattern for records: the third argument names the library function, from whose signature
// get_into deduces the record type.
inline const getter calibration_get{"calibration", "gcal", 80, 12, 1, [](int32_t d, int32_t* v, int n) {
                                        return get_into(d, v, n, get_calibration_coeffs);
                                    }};
inline const getter pwm_get{"pwm", "gpwm", 2, 1, 1,
                            [](int32_t d, int32_t* v, int n) { return get_pwm_freq(d, output(v, 0, n)); }};
inline const getter feedback_get{"feedback", "gfbs", 3, 2, 2, [](int32_t d, int32_t* v, int n) {
                                     return get_feedback_settings(d, output(v, 0, n), output(v, 1, n));
                                 }};
inline const getter move_get{"move", "gmov", 6, 3, 3, [](int32_t d, int32_t* v, int n) {
                                 return get_move_settings(d, output(v, 0, n), output(v, 1, n), output(v, 2, n));
                             }};
inline const getter engine_get{"engine", "geng", 13, 7, 1,
                               [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_engine_settings); }};
inline const getter secure_get{"secure", "gsec", 6, 3, 3, [](int32_t d, int32_t* v, int n) {
                                   return get_secure_settings(d, output(v, 0, n), output(v, 1, n), output(v, 2, n));
                               }};
inline const getter edges_get{"edges", "geds", 10, 4, 4, [](int32_t d, int32_t* v, int n) {
                                  return get_edges_settings(d, output(v, 0, n), output(v, 1, n), output(v, 2, n),
                                                            output(v, 3, n));
                              }};
inline const getter pid_get{"pid", "gpid", 42, 21, 1,
                            [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_pid_settings); }};
inline const getter sync_get{"sync", "gsyn", 7, 6, 1,
                             [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_sync_settings); }};
// Home is read as a record, hence one pointer for four outputs, but it is set with four separate
// values.
inline const getter home_get{"home", "ghom", 9, 4, 1,
                             [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_home_settings); }};
// The codes are written out in full because they follow no single rule: this one does not begin
// with "g" as the others do.
inline const getter analog_get{"analog", "rdan", 48, 20, 1,
                               [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_analog_data); }};
inline const getter chart_get{"chart", "getc", 26, 7, 1,
                              [](int32_t d, int32_t* v, int n) { return get_into(d, v, n, get_chart_data); }};

// Tests run over this list, so a getter defined above but not entered here is left out of them.
inline const getter* const all_getters[] = {
    &status_get, &firmware_version_get, &serial_number_get, &calibration_get, &pwm_get,
    &feedback_get, &move_get, &engine_get, &secure_get, &edges_get,
    &pid_get, &sync_get, &home_get, &analog_get, &chart_get,
};

// ---- setters -------------------------------------------------------------------

inline const setter serial_number_set{"serial_number", "sser", 2, [](int32_t d, const int32_t* v, bool) {
                                          // The flag is unnamed because it has no effect: the data
                                          // go by value and there is no pointer to make null.
                                          return set_serial_number(d, v[0], v[1]);
                                      }};
// Here the flag matters: with it set, set_from passes a null record and never looks at `values`.
inline const setter calibration_set{"calibration", "scal", 12, [](int32_t d, const int32_t* v, bool n) {
                                        return set_from(d, v, n, set_calibration_coeffs);
                                    }};
inline const setter pwm_set{"pwm", "spwm", 1,
                            [](int32_t d, const int32_t* v, bool) { return set_pwm_freq(d, v[0]); }};
inline const setter feedback_set{"feedback", "sfbs", 2, [](int32_t d, const int32_t* v, bool) {
                                     return set_feedback_settings(d, v[0], v[1]);
                                 }};
inline const setter move_set{"move", "smov", 3, [](int32_t d, const int32_t* v, bool) {
                                 return set_move_settings(d, v[0], v[1], v[2]);
                             }};
inline const setter engine_set{"engine", "seng", 7, [](int32_t d, const int32_t* v, bool n) {
                                   return set_from(d, v, n, set_engine_settings);
                               }};
inline const setter secure_set{"secure", "ssec", 3, [](int32_t d, const int32_t* v, bool) {
                                   return set_secure_settings(d, v[0], v[1], v[2]);
                               }};
inline const setter edges_set{"edges", "seds", 4, [](int32_t d, const int32_t* v, bool) {
                                  return set_edges_settings(d, v[0], v[1], v[2], v[3]);
                              }};
inline const setter pid_set{"pid", "spid", 21,
                            [](int32_t d, const int32_t* v, bool n) { return set_from(d, v, n, set_pid_settings); }};
inline const setter sync_set{"sync", "ssyn", 6,
                             [](int32_t d, const int32_t* v, bool n) { return set_from(d, v, n, set_sync_settings); }};
// Unlike home_get this takes no record, which is why it is absent from record_setters.
inline const setter home_set{"home", "shom", 4, [](int32_t d, const int32_t* v, bool) {
                                 return set_home_settings(d, v[0], v[1], v[2], v[3]);
                             }};

// Holds both kinds of setter, so a test over this list should pass `null_record` as false; the
// scalar ones would ignore true and send their values as usual.
inline const setter* const all_setters[] = {
    &serial_number_set, &calibration_set, &pwm_set, &feedback_set, &move_set, &engine_set,
    &secure_set,        &edges_set,       &pid_set, &sync_set,     &home_set,
};
// The setters built on set_from, the only ones for which `null_record` changes the call. A new
// setter that takes a record belongs in both lists.
inline const setter* const record_setters[] = {&calibration_set, &engine_set, &pid_set, &sync_set};

}  // namespace dcaxis::test
