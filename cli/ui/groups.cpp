/*
 * Gives every settings group the same call shape: a vector of 32-bit values in, or out, beside the
 * library's own result code. Each group has a small read and write adapter, which either copies a
 * whole record to or from the vector or passes the vector's elements one by one. A single table
 * ties the adapters to a group name and its field names, and find_group looks a group up there.
 * Names and values are matched by position alone, so the order in the table, the adapters and the
 * records must agree.
 */
#include "cli/ui/groups.h"

#include <cstring>

#include <dcaxis.h>

namespace dcaxis::ui {
namespace {

// Records of 32-bit integers are read and written through a flat copy, so one
// table of names serves every group, whatever its call shape.
template <typename Record>
std::vector<int32_t> flatten(const Record& record) {
    // Record must consist of 32-bit integers alone: with any other size the division would round
    // down and the copy below would run past the vector's end.
    std::vector<int32_t> values(sizeof(Record) / sizeof(int32_t));
    std::memcpy(values.data(), &record, sizeof(Record));
    return values;
}

// The copy takes sizeof(Record) bytes without looking at the vector's size, so the caller must
// bring at least one value for each field. A shorter vector would be read past its end.
template <typename Record>
Record unflatten(const std::vector<int32_t>& values) {
    Record record{};
    std::memcpy(&record, values.data(), sizeof(Record));
    return record;
}

// Counts from 1, as in setting1, setting2, setting3 for a count of 3; a count of 0 gives an empty
// list.
std::vector<std::string> numbered(const char* stem, int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) names.push_back(stem + std::to_string(i));
    return names;
}

// Twelve names, all of coeffs_a before all of coeffs_b, so the seventh value of the vector goes by
// the name coeffs_b1.
std::vector<std::string> calibration_fields() {
    std::vector<std::string> names = numbered("coeffs_a", 6);
    for (const std::string& name : numbered("coeffs_b", 6)) names.push_back(name);
    return names;
}

// The vector is filled whatever the result says: the record starts as zeros, so after a failure
// the values may be mere zeros. Callers have to look at the result before they use them. The other
// adapters that read a whole record work the same way.
int32_t read_calibration(int32_t device, std::vector<int32_t>& v) {
    calibration_coeffs_t record{};
    int32_t result = get_calibration_coeffs(device, &record);
    v = flatten(record);
    return result;
}
int32_t write_calibration(int32_t device, const std::vector<int32_t>& v) {
    calibration_coeffs_t record = unflatten<calibration_coeffs_t>(v);
    return set_calibration_coeffs(device, &record);
}
int32_t read_pwm(int32_t device, std::vector<int32_t>& v) {
    // The vector gets its full size before the call, because the library writes straight into its
    // elements; growing it later would move them.
    v.assign(1, 0);
    return get_pwm_freq(device, &v[0]);
}
// Elements are taken without a check of the size, here and in the other writers that pass single
// values, so the vector must hold as many values as the group has fields.
int32_t write_pwm(int32_t device, const std::vector<int32_t>& v) { return set_pwm_freq(device, v[0]); }
int32_t read_feedback(int32_t device, std::vector<int32_t>& v) {
    v.assign(2, 0);
    return get_feedback_settings(device, &v[0], &v[1]);
}
int32_t write_feedback(int32_t device, const std::vector<int32_t>& v) {
    return set_feedback_settings(device, v[0], v[1]);
}
int32_t read_move(int32_t device, std::vector<int32_t>& v) {
    v.assign(3, 0);
    return get_move_settings(device, &v[0], &v[1], &v[2]);
}
int32_t write_move(int32_t device, const std::vector<int32_t>& v) { return set_move_settings(device, v[0], v[1], v[2]); }
int32_t read_engine(int32_t device, std::vector<int32_t>& v) {
    engine_settings_t record{};
    int32_t result = get_engine_settings(device, &record);
    v = flatten(record);
    return result;
}
int32_t write_engine(int32_t device, const std::vector<int32_t>& v) {
    engine_settings_t record = unflatten<engine_settings_t>(v);
    return set_engine_settings(device, &record);
}
int32_t read_secure(int32_t device, std::vector<int32_t>& v) {
    v.assign(3, 0);
    return get_secure_settings(device, &v[0], &v[1], &v[2]);
}
int32_t write_secure(int32_t device, const std::vector<int32_t>& v) {
    return set_secure_settings(device, v[0], v[1], v[2]);
}
int32_t read_edges(int32_t device, std::vector<int32_t>& v) {
    v.assign(4, 0);
    return get_edges_settings(device, &v[0], &v[1], &v[2], &v[3]);
}
int32_t write_edges(int32_t device, const std::vector<int32_t>& v) {
    return set_edges_settings(device, v[0], v[1], v[2], v[3]);
}
int32_t read_pid(int32_t device, std::vector<int32_t>& v) {
    pid_settings_t record{};
    int32_t result = get_pid_settings(device, &record);
    v = flatten(record);
    return result;
}
int32_t write_pid(int32_t device, const std::vector<int32_t>& v) {
    pid_settings_t record = unflatten<pid_settings_t>(v);
    return set_pid_settings(device, &record);
}
int32_t read_sync(int32_t device, std::vector<int32_t>& v) {
    sync_settings_t record{};
    int32_t result = get_sync_settings(device, &record);
    v = flatten(record);
    return result;
}
int32_t write_sync(int32_t device, const std::vector<int32_t>& v) {
    sync_settings_t record = unflatten<sync_settings_t>(v);
    return set_sync_settings(device, &record);
}
int32_t read_home(int32_t device, std::vector<int32_t>& v) {
    home_settings_t record{};
    int32_t result = get_home_settings(device, &record);
    v = flatten(record);
    return result;
}
// Unlike the read, which fetches a whole record, the write passes four single values. Their order
// must therefore be that of the record's fields, or a group read and written back would come out
// shuffled.
int32_t write_home(int32_t device, const std::vector<int32_t>& v) {
    return set_home_settings(device, v[0], v[1], v[2], v[3]);
}

}  // namespace

// Built at the first call and kept until the program ends, so references and pointers into it stay
// valid. In each row the number of names has to equal the number of values its read leaves in the
// vector: secure has three names, and read_secure assigns three.
const std::vector<settings_group>& settings_groups() {
    static const std::vector<settings_group> groups = {
        {"calibration", calibration_fields(), read_calibration, write_calibration},
        {"pwm", {"freq"}, read_pwm, write_pwm},
        {"feedback", numbered("setting", 2), read_feedback, write_feedback},
        {"move", numbered("setting", 3), read_move, write_move},
        {"engine", numbered("setting", 7), read_engine, write_engine},
        {"secure", numbered("setting", 3), read_secure, write_secure},
        {"edges", numbered("setting", 4), read_edges, write_edges},
        {"pid", numbered("setting", 21), read_pid, write_pid},
        {"sync", numbered("setting", 6), read_sync, write_sync},
        {"home", numbered("setting", 4), read_home, write_home},
    };
    return groups;
}

// Compares the text exactly, upper and lower case included. An unknown name gives null, which the
// caller must test for; a found group belongs to the table and is not to be freed.
const settings_group* find_group(const std::string& name) {
    for (const settings_group& group : settings_groups()) {
        if (name == group.name) return &group;
    }
    return nullptr;
}

std::string result_words(int32_t result) {
    switch (result) {
        case DCAXIS_OK: return "done";
        case DCAXIS_FAILED: return "no answer or a wrong answer from the controller";
        case DCAXIS_BAD_DATA: return "checksum mismatch or refused data";
        case DCAXIS_DEVICE_LOST: return "device lost";
        // A code without words of its own still reaches the user as its number.
        default: return "result " + std::to_string(result);
    }
}

}  // namespace dcaxis::ui
