// Backs up every settings group of a controller to a file, or restores them
// from one and saves them in the controller's store.
// usage: settings PORT backup FILE | settings PORT restore FILE
//
// The file is a small JSON object of this example's own: one group per line,
// each an array of its values in the order of the header's fields. The C, C++
// and Python examples read each other's files.
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "controller.hpp"

using values = std::vector<int32_t>;

// Copies the controller's settings groups to a text file and back, with failures travelling as
// exceptions to main. Each group pairs a name and a value count with two callables that move its
// values through a flat int32_t array, which hides whether the library takes a record or separate
// arguments. backup and restore both walk the table from groups(), so its order is the order in
// the file and of the writes. restore checks the whole file against that table before it touches
// the device.
struct group {
    const char* name;
    std::size_t count;
    std::function<int32_t(int32_t, int32_t*)> read;
    std::function<int32_t(int32_t, const int32_t*)> write;
};

// The larger groups travel as records, each a plain run of int32_t.
template <typename Record, int32_t (*get)(int32_t, Record*), int32_t (*set)(int32_t, const Record*)>
group record_group(const char* name) {
    // The count follows from the record's size: 84 bytes of int32_t make 21 values. A field of
    // another type would break both this and the copies below.
    return {name, sizeof(Record) / sizeof(int32_t),
            [](int32_t d, int32_t* v) {
                Record r;
                const int32_t result = get(d, &r);
                std::memcpy(v, &r, sizeof r);
                return result;
            },
            [](int32_t d, const int32_t* v) {
                Record r;
                std::memcpy(&r, v, sizeof r);
                return set(d, &r);
            }};
}

// The table is built on the first call and shared by later ones, so the returned reference stays
// valid for the rest of the run.
static const std::vector<group>& groups() {
    static const std::vector<group> all = {
        record_group<calibration_coeffs_t, get_calibration_coeffs, set_calibration_coeffs>("calibration_coeffs"),
        {"pwm_freq", 1, [](int32_t d, int32_t* v) { return get_pwm_freq(d, &v[0]); },
         [](int32_t d, const int32_t* v) { return set_pwm_freq(d, v[0]); }},
        {"feedback_settings", 2, [](int32_t d, int32_t* v) { return get_feedback_settings(d, &v[0], &v[1]); },
         [](int32_t d, const int32_t* v) { return set_feedback_settings(d, v[0], v[1]); }},
        {"move_settings", 3, [](int32_t d, int32_t* v) { return get_move_settings(d, &v[0], &v[1], &v[2]); },
         [](int32_t d, const int32_t* v) { return set_move_settings(d, v[0], v[1], v[2]); }},
        record_group<engine_settings_t, get_engine_settings, set_engine_settings>("engine_settings"),
        {"secure_settings", 3, [](int32_t d, int32_t* v) { return get_secure_settings(d, &v[0], &v[1], &v[2]); },
         [](int32_t d, const int32_t* v) { return set_secure_settings(d, v[0], v[1], v[2]); }},
        {"edges_settings", 4, [](int32_t d, int32_t* v) { return get_edges_settings(d, &v[0], &v[1], &v[2], &v[3]); },
         [](int32_t d, const int32_t* v) { return set_edges_settings(d, v[0], v[1], v[2], v[3]); }},
        record_group<pid_settings_t, get_pid_settings, set_pid_settings>("pid_settings"),
        record_group<sync_settings_t, get_sync_settings, set_sync_settings>("sync_settings"),
        // The home settings are read as a record but written as four values.
        {"home_settings", 4,
         [](int32_t d, int32_t* v) {
             // The copy puts the record's fields into v[0] to v[3], the order in which the setter
             // below takes them.
             home_settings_t r;
             const int32_t result = get_home_settings(d, &r);
             std::memcpy(v, &r, sizeof r);
             return result;
         },
         [](int32_t d, const int32_t* v) { return set_home_settings(d, v[0], v[1], v[2], v[3]); }},
    };
    return all;
}

// Builds the text in memory first, so a read that throws leaves an existing file as it was.
static void backup(int32_t device, const std::string& path) {
    std::ostringstream out;
    out << "{\n";
    for (std::size_t g = 0; g < groups().size(); ++g) {
        const group& group = groups()[g];
        // Sized before the call because the read function stores through a bare pointer and cannot
        // grow the vector.
        values read(group.count);
        example::check(group.name, group.read(device, read.data()));
        out << "  \"" << group.name << "\": [";
        for (std::size_t i = 0; i < read.size(); ++i) out << (i ? ", " : "") << read[i];
        out << "]" << (g + 1 < groups().size() ? "," : "") << "\n";
    }
    out << "}\n";
    std::ofstream file(path);
    // The flush brings out write errors that buffering would otherwise hold back until the
    // destructor, which reports nothing.
    if (!(file << out.str()) || !file.flush()) throw std::runtime_error("cannot write " + path);
    std::cout << "backed up " << groups().size() << " groups to " << path << "\n";
}

static void restore(int32_t device, const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    // Inserting a stream buffer fails when no character is copied, so an empty file is reported
    // here just like one that could not be opened.
    if (!(text << file.rdbuf())) throw std::runtime_error("cannot read " + path);
    std::map<std::string, values> found;
    // For "move_settings": [1000, 200, 200] the first capture is move_settings and the second is
    // 1000, 200, 200 without the brackets.
    static const std::regex entry(R"re("(\w+)"\s*:\s*\[([^\]]*)\])re");
    // The regex iterators point into this string, so it must be a named object that outlives the
    // loop; a temporary from str() would not.
    const std::string content = text.str();
    for (std::sregex_iterator it(content.begin(), content.end(), entry), end; it != end; ++it) {
        std::istringstream numbers((*it)[2].str());
        values group_values;
        // Splits at commas; stoi skips the space after each one and throws on text that is no
        // number or does not fit an int.
        for (std::string number; std::getline(numbers, number, ',');) group_values.push_back(std::stoi(number));
        // If a name occurs twice, the later entry replaces the earlier one.
        found[(*it)[1].str()] = group_values;
    }
    for (const group& group : groups()) {
        const auto it = found.find(group.name);
        if (it == found.end() || it->second.size() != group.count)
            throw std::runtime_error(path + ": no group " + group.name + " of " + std::to_string(group.count) +
                                     " values");
    }
    // The check above has proved each name present, so the lookup never inserts an empty entry. A
    // write that throws also skips the save.
    for (const group& group : groups()) example::check(group.name, group.write(device, found[group.name].data()));
    example::check("command_save_settings", command_save_settings(device));
    std::cout << "restored " << groups().size() << " groups from " << path << " and saved them\n";
}

int main(int argc, char** argv) try {
    // argv[2] is read only when all three arguments were given.
    const std::string action = argc == 4 ? argv[2] : "";
    if (action != "backup" && action != "restore") {
        std::cerr << "usage: settings PORT backup|restore FILE\n";
        return 1;
    }
    example::controller controller(argv[1]);
    if (action == "backup") backup(controller.handle(), argv[3]);
    else restore(controller.handle(), argv[3]);
    return 0;
} catch (const std::exception& failure) {
    std::cerr << failure.what() << "\n";
    return 2;
}
