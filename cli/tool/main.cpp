// dcaxis: the command-line tool. One sub-command per thing the library does;
// see `dcaxis --help`.
#include <dcaxis_core.hpp>
#include <dcaxis_version.h>

#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/core/axis_profile.h"
#include "cli/core/device_select.h"
#include "cli/core/port_refusal.h"
#include "cli/core/results.h"
#include "cli/core/settings_file.h"
#include "cli/core/settings_range.h"
#include "cli/exit_codes.h"
#include "cli/tool/platform.h"
#include "cli/tool/tool.h"
#include "cli/ui/ui.h"

namespace dcaxis::cli {

// The parser in main fills this before the chosen command runs. The worker threads below read it
// without a lock, so it must not change while they run.
global_options options;
// The number of Ctrl-C presses so far, handed to count_interrupts in main. The watches end at the
// first press; the firmware update goes on until the second.
std::atomic<int> interrupts{0};
// Set by open_path on the thread that opens the port and read by the log sink on the thread that
// logs. Each worker opens its own controller, so its frames carry its own port; a thread that
// opened none has an empty string.
thread_local std::string thread_port;

namespace {

// The controller a Ctrl-C stops while a motion is watched: the press goes
// straight to the core's stop, which cuts into the exchange in flight.
// Whoever takes the target sends the stop: the thread that counts the press
// or, when the watch has seen the press first, the watch itself.
std::atomic<dcaxis_controller*> stop_target{nullptr};
// Tells interrupted_motion whether a press found a target and called the stop, as opposed to a
// press that came while `stop_target` was null.
std::atomic<bool> stop_sent{false};

void stop_on_press() {
    if (dcaxis_controller* device = stop_target.exchange(nullptr)) {
        dcaxis_stop_now(device);
        stop_sent.store(true);
        stop_sent.notify_all();
    }
}

// Sleeps up to `ms`, waking early on Ctrl-C. Returns false once interrupted.
bool pause_unless_interrupted(int ms) {
    // The end is fixed once on the steady clock, so neither the overhead of the slices nor a
    // change of the system time stretches the pause.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (interrupts.load() > 0) return false;
        // Sleeps in slices of at most 20 ms: a pause of 200 ms notices a press within about 20 ms,
        // and a pause of 5 ms is not lengthened to 20.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    }
    // Looks once more, because a press during the last slice would otherwise go unnoticed until
    // the caller's next pause.
    return interrupts.load() == 0;
}

// ---- a controller unplugged and plugged back during a watch ---------------------

// Reads the serial number, so that the core knows whom to look for after a
// loss (dcaxis_reopen). False when it cannot: a watch then ends at a loss.
// A path names a port, whatever is behind it: a controller chosen by one is
// looked for again only when asked (--replug-wait); one chosen by its number
// is by default.
int replug_wait_ms() { return options.replug_wait_ms.value_or(options.serial_text ? 10000 : 0); }

bool learn_serial_number(dcaxis_controller* device) {
    if (replug_wait_ms() == 0) return false;
    int32_t number = 0;
    return dcaxis_read_group(device, DCAXIS_GROUP_SERIAL_NUMBER, &number, 1) == DCAXIS_DONE;
}

// One line on standard error from any thread of a watch.
void announce(const std::string& line) {
    static std::mutex guard;
    const std::lock_guard<std::mutex> lock(guard);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// After a watch met the device lost: looks for the same controller, by its
// serial number, on whatever port it has now, until it is back, Ctrl-C, or
// `keep_looking` says no more; a line each way. Nothing is sent but the
// reopen's own questions and its status reading.
bool find_again(dcaxis_controller* device, const std::function<bool()>& keep_looking) {
    announce(std::string(dcaxis_path(device)) + ": device lost; waiting for the controller to come back (Ctrl-C to stop)");
    // Rounds of half a second at most, so that Ctrl-C and the end of the watch are seen.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(replug_wait_ms());
    while (interrupts.load() == 0 && keep_looking()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() < 0) break;
        dcaxis_reopen_report report{};
        const dcaxis_result result =
            dcaxis_reopen(device, static_cast<uint32_t>(std::min<long long>(left.count(), 500)), &report);
        if (result == DCAXIS_DONE) {
            std::string line(dcaxis_reopen_text(&report, nullptr, 0), '\0');
            dcaxis_reopen_text(&report, line.data(), line.size() + 1);
            announce("replugged: " + line);
            return true;
        }
        if (result != DCAXIS_LOST) return false;
    }
    return false;
}

bool always() { return true; }

// Formats the current time as, for instance, 2024-03-05T07:08:09.042Z. Each caller runs on the
// main thread; keep it so, because std::gmtime returns storage shared by the whole process.
std::string utc_time_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so that the two parts agree: 1700000000123 ms
    // since the epoch leaves 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    parts = *std::gmtime(&seconds);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<int>(millis));
    return text;
}

// What a port where the normal protocol is not answered may be: a controller
// in its boot loader answers the presence query, which the boot loader and the
// firmware both take. Empty when it does not answer that either.
std::string boot_loader_note(const std::string& path) {
    // A connection of its own, opened raw because the handshake belongs to the normal protocol.
    // Any step that fails gives the empty string, which open_path takes as no boot loader found.
    dcaxis::controller device;
    if (!device.open(path, true)) return {};
    device.set_timeout(300);
    bool present = false;
    if (!device.has_firmware(present)) return {};
    return path + ": the controller is in its boot loader (it answers only the boot loader; firmware present: " +
           (present ? "yes" : "no") + "); a firmware update brings it out: dcaxis -d " + path +
           " firmware update IMAGE --no-backup";
}

// ---- list, info -------------------------------------------------------------

int run_list(bool probe) {
    // An empty list exits with exit_no_device in both output forms; under --json the empty array
    // is still printed, so that a script has something to parse.
    const std::vector<port_entry> entries = list_ports(probe);
    if (options.json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const port_entry& entry : entries) {
            nlohmann::ordered_json port;
            port["path"] = entry.path;
            // Without probing no port was asked, so the key is left out and does not say false.
            if (probe) port["answers"] = entry.answers;
            if (entry.identified) {
                port["serial_number"] = entry.id.serial_number;
                port["firmware_version"] = entry.id.firmware_version();
            }
            out.push_back(port);
        }
        print_json(out);
    } else {
        for (const port_entry& entry : entries) {
            std::printf("%s", entry.path.c_str());
            // A port can answer without being identified, and then gets a remark in place of the
            // numbers. A port that did neither is shown by its path alone.
            if (entry.identified)
                std::printf("  serial %d  firmware %s", entry.id.serial_number, entry.id.firmware_version().c_str());
            else if (entry.answers)
                std::printf("  (controller; no serial number)");
            std::printf("\n");
        }
        if (entries.empty()) say(probe ? "no controller found" : "no serial port found");
    }
    return entries.empty() ? exit_no_device : exit_ok;
}

// Reads the whole identity before it prints, so a failure leaves no partial record on standard
// output.
int run_info() {
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    identity id;
    const dcaxis_result result = read_identity(chosen.device->get(), id);
    if (result != DCAXIS_DONE) return report_failure("reading the identity", chosen.device->get());
    if (options.json) {
        nlohmann::ordered_json out;
        out["path"] = dcaxis_path(chosen.device->get());
        out["manufacturer"] = id.manufacturer;
        out["short_text"] = id.short_text;
        out["long_text"] = id.long_text;
        out["serial_number"] = id.serial_number;
        out["firmware_version"] = id.firmware_version();
        out["major"] = id.major;
        out["minor"] = id.minor;
        out["release"] = id.release;
        print_json(out);
    } else {
        std::printf("path              %s\nmanufacturer      %s\nshort_text        %s\nlong_text         %s\n"
                    "serial_number     %d\nfirmware_version  %s\n",
                    dcaxis_path(chosen.device->get()), id.manufacturer.c_str(), id.short_text.c_str(),
                    id.long_text.c_str(), id.serial_number, id.firmware_version().c_str());
    }
    return exit_ok;
}

// ---- readings: status, telemetry ---------------------------------------------

const record_group& reading(std::string_view name) {
    // Returns a reference into the table of reading_records(), and main keeps the addresses of
    // such records until the command runs. The table must therefore outlive the call.
    for (const record_group& group : reading_records())
        if (group.name == name) return group;
    // The names come from this program and not from the user, so a miss is a programming error and
    // throws instead of returning an exit code.
    throw std::logic_error("no reading record " + std::string(name));
}

// A profile with faults drives nothing: each fault is said, and the exit is 1.
bool refuse_faults(const axis_profile& profile, int& exit) {
    const std::vector<std::string> faults = profile.faults();
    if (faults.empty()) return false;
    for (const std::string& line : faults) say(line);
    say("the profile has faults; nothing was moved by it (dcaxis profile check FILE names each)");
    exit = exit_bad_arguments;
    return true;
}

// The profile in force for the open controller, or nullopt with `exit` set.
std::optional<axis_profile> profile_in_force(dcaxis_controller* device, int& exit) {
    std::optional<axis_profile> profile = profile_for(options.profile_path, device);
    if (!profile) {
        exit = report_failure("reading the serial number (to find the controller's profile)", device);
        return std::nullopt;
    }
    if (refuse_faults(*profile, exit)) return std::nullopt;
    return profile;
}

// Positions are given and shown in the profile's unit, unless --counts asks
// for counts or no file describes the axis.
bool in_units(const axis_profile& profile) { return profile.from_file() && !options.counts; }

// The value of a status field the profile gives a meaning (values in the
// tool's field order, which leaves out what holds no value).
int32_t status_value(const std::vector<int32_t>& values, const axis_profile& profile, dcaxis_profile_meaning meaning) {
    const record_group& status = reading("status");
    const std::size_t index = profile.value_index(meaning);
    for (std::size_t i = 0; i < status.fields.size(); ++i)
        if (status.fields[i].value_index == index) return values.at(i);
    return 0;
}

std::string position_shown(const axis_profile& profile, int32_t counts) {
    return in_units(profile) ? profile.position_text(counts) : std::to_string(counts);
}

// The status' fields by meaning: "position  12.5000 mm  (status3)".
std::string named_text(const axis_profile& profile, const std::vector<int32_t>& values) {
    const record_group& status = reading("status");
    std::string text = profile.name().empty() ? "" : "axis      " + profile.name() + "\n";
    for (const dcaxis_profile_meaning meaning : {DCAXIS_MEANING_POSITION, DCAXIS_MEANING_SPEED, DCAXIS_MEANING_MOVING}) {
        const std::string name = dcaxis_profile_meaning_name(meaning);
        const int32_t value = status_value(values, profile, meaning);
        const std::string shown = meaning == DCAXIS_MEANING_POSITION ? profile.position_text(value) : std::to_string(value);
        std::string field_name;
        for (const field& f : status.fields)
            if (f.value_index == profile.value_index(meaning)) field_name = f.name;
        text += name + std::string(10 - name.size(), ' ') + shown + "  (" + field_name + ")\n";
    }
    return text;
}

void add_named_json(nlohmann::ordered_json& out, const axis_profile& profile, const std::vector<int32_t>& values) {
    if (!profile.name().empty()) out["axis"] = profile.name();
    out["position"] = profile.units(status_value(values, profile, DCAXIS_MEANING_POSITION));
    out["unit"] = profile.unit();
    out["speed"] = status_value(values, profile, DCAXIS_MEANING_SPEED);
    out["moving"] = status_value(values, profile, DCAXIS_MEANING_MOVING);
}

// `text` to draw over the `drawn_lines` drawn before it on a terminal: the
// cursor goes up to the first of them and each line clears what is left of
// the old one. `drawn_lines` becomes the count of the new lines.
std::string drawn_over(const std::string& text, int& drawn_lines) {
    // The first drawing has `drawn_lines` at 0 and moves nothing; after three lines the next text
    // starts with ESC[3A. Lines are counted by their line ends, so `text` has to end in one.
    std::string drawn = drawn_lines > 0 ? "\033[" + std::to_string(drawn_lines) + "A" : "";
    drawn_lines = 0;
    for (char c : text) {
        if (c == '\n') {
            // Clears from the end of the new text to the right edge, before the line end moves the
            // cursor away. Without it a shorter value would keep the tail of a longer one.
            drawn += "\033[K";
            ++drawn_lines;
        }
        drawn += c;
    }
    return drawn;
}

// The interval alone decides between one reading and a watch: watch_readings looks at `count` only
// when the interval is set.
struct watch_options {
    std::optional<int> interval_ms;  // set: repeat until Ctrl-C (or count)
    int count = 0;                   // 0: no limit
};

// Reads `records` once, or repeatedly with --watch: redrawn in place on a
// terminal, one line (or JSON object) per reading otherwise.
int watch_readings(const std::vector<const record_group*>& records, const watch_options& watch,
                   const std::string& csv_path) {
    const bool status_only = records.size() == 1 && records.front()->id == DCAXIS_GROUP_STATUS;
    if (status_only) {
        int exit = exit_ok;
        const std::optional<axis_profile> known = profile_before_open(options.profile_path);
        if (known && refuse_faults(*known, exit)) return exit;
    }
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    // The status alone shows its fields by meaning where a profile describes the axis.
    std::optional<axis_profile> profile;
    if (status_only) {
        int exit = exit_ok;
        profile = profile_in_force(chosen.device->get(), exit);
        if (!profile) return exit;
        if (!in_units(*profile)) profile.reset();
    }
    std::ofstream csv;
    if (!csv_path.empty()) {
        csv.open(csv_path, std::ios::trunc);
        if (!csv) {
            say("cannot write " + csv_path);
            return exit_bad_arguments;
        }
        csv << "time";
        for (const record_group* group : records)
            for (const field& f : group->fields) csv << "," << group->name << "." << f.name;
        csv << "\n";
    }
    const bool repeat = watch.interval_ms.has_value();
    const bool redraw = repeat && !options.json && is_terminal(stdout);
    const bool replugs = repeat && learn_serial_number(chosen.device->get());
    int drawn_lines = 0;
    // A watch goes on past a reading the controller missed, marking it (as a
    // watch of several does), and ends only where no later reading can come:
    // the port gone or refusing.
    std::string missed;  // what the latest reading met; empty when it came
    int misses = 0;
    std::vector<std::vector<int32_t>> shown_values;  // the latest that came, redrawn under a miss
    for (int reading_number = 1;; ++reading_number) {
        std::vector<std::vector<int32_t>> values(records.size());
        missed.clear();
        bool found_again = false;
        for (std::size_t i = 0; i < records.size() && missed.empty(); ++i) {
            const dcaxis_result result = records[i]->read(chosen.device->get(), values[i]);
            if (result == DCAXIS_DONE) continue;
            if (result == DCAXIS_LOST && replugs && find_again(chosen.device->get(), always)) {
                found_again = true;
                break;
            }
            if (!repeat || result == DCAXIS_LOST || result == DCAXIS_PORT_ERROR)
                return report_failure("reading the " + std::string(records[i]->summary), chosen.device->get());
            missed = "reading the " + std::string(records[i]->summary) +
                     " failed: " + last_outcome_words(chosen.device->get());
        }
        if (found_again) {
            --reading_number;
            continue;
        }
        const std::string stamp = utc_time_stamp();
        if (!missed.empty()) {
            ++misses;
            if (options.json) {
                std::printf("%s\n", nlohmann::ordered_json{{"time", stamp}, {"error", missed}}.dump().c_str());
            } else if (redraw) {
                std::string text = stamp + "  (Ctrl-C to stop)  missed: " + missed + "\n";
                for (std::size_t i = 0; i < records.size(); ++i) {
                    if (records.size() > 1) text += "[" + std::string(records[i]->name) + "]\n";
                    text += shown_values.empty() ? std::string(records[i]->fields.size(), '\n')
                                                 : fields_text(*records[i], shown_values[i]);
                }
                std::printf("%s", drawn_over(text, drawn_lines).c_str());
            } else {
                std::printf("%s %s\n", stamp.c_str(), missed.c_str());
            }
            std::fflush(stdout);
            if (watch.count > 0 && reading_number >= watch.count) break;
            if (!pause_unless_interrupted(*watch.interval_ms)) break;
            continue;
        }
        shown_values = values;
        if (csv.is_open()) {
            csv << stamp;
            for (const auto& row : values)
                for (int32_t value : row) csv << "," << value;
            csv << "\n" << std::flush;
        }
        if (options.json) {
            nlohmann::ordered_json out;
            if (repeat || csv.is_open()) out["time"] = stamp;
            if (profile) add_named_json(out, *profile, values.front());
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (records.size() == 1 && !repeat && !profile) {
                    out = fields_json(*records[i], values[i]);
                } else if (records.size() == 1 && !repeat) {
                    out.update(fields_json(*records[i], values[i]));
                } else {
                    out[std::string(records[i]->name)] = fields_json(*records[i], values[i]);
                }
            }
            std::printf("%s\n", out.dump(repeat ? -1 : 2).c_str());
        } else if (repeat && !redraw) {
            std::printf("%s", stamp.c_str());
            if (profile) {
                std::string position = profile->position_text(status_value(values.front(), *profile, DCAXIS_MEANING_POSITION));
                std::replace(position.begin(), position.end(), ' ', '_');
                std::printf(" position=%s", position.c_str());
            }
            for (std::size_t i = 0; i < records.size(); ++i)
                for (std::size_t f = 0; f < records[i]->fields.size(); ++f)
                    std::printf(" %s%s%s=%d", records.size() > 1 ? std::string(records[i]->name).c_str() : "",
                                records.size() > 1 ? "." : "", std::string(records[i]->fields[f].name).c_str(),
                                values[i][f]);
            std::printf("\n");
        } else {
            std::string text = profile ? named_text(*profile, values.front()) : "";
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (records.size() > 1) text += "[" + std::string(records[i]->name) + "]\n";
                text += fields_text(*records[i], values[i]);
            }
            if (redraw) text = drawn_over(stamp + "  (Ctrl-C to stop)\n" + text, drawn_lines);
            std::printf("%s", text.c_str());
        }
        std::fflush(stdout);
        if (!repeat || (watch.count > 0 && reading_number >= watch.count)) break;
        if (!pause_unless_interrupted(*watch.interval_ms)) break;
    }
    // The watch's outcome is the controller's latest: one that answers again
    // has recovered.
    if (!missed.empty()) {
        say(missed);
        return exit_failed;
    }
    if (misses > 0) say(std::to_string(misses) + (misses == 1 ? " reading" : " readings") + " missed; the latest came");
    return exit_ok;
}

// ---- several controllers at once -------------------------------------------

// What one controller gave: its exit code and its line (or JSON object).
struct each_outcome {
    // The line goes to standard output when `exit` is exit_ok and through say otherwise. `json` is
    // filled in both cases, so a failed controller still has its entry in the array.
    int exit = exit_ok;
    std::string line;
    nlohmann::ordered_json json;
};

// Runs `work` on every path side by side (the core serialises calls per
// controller only), then prints one line (or one JSON array) in the paths'
// order. Exits with the highest code of any.
int run_on_each(const std::vector<std::string>& paths, const std::function<each_outcome(const std::string&)>& work) {
    // Sized once, before any thread starts. Each thread writes only the element with its own
    // index, so no lock is needed as long as the vector does not grow.
    std::vector<each_outcome> outcomes(paths.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i)
        threads.emplace_back([&, i] { outcomes[i] = work(paths[i]); });
    // The outcomes may be read only after every join. This also makes the slowest controller
    // decide when the first line appears.
    for (std::thread& t : threads) t.join();
    int exit = exit_ok;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const each_outcome& o : outcomes) {
        exit = std::max(exit, o.exit);
        if (options.json) {
            all.push_back(o.json);
        } else if (o.exit == exit_ok) {
            std::printf("%s\n", o.line.c_str());
        } else {
            say(o.line);
        }
    }
    if (options.json) print_json(all);
    std::fflush(stdout);
    return exit;
}

// Opens `path` for one of several; on failure fills `outcome` with why.
std::optional<dcaxis::controller> open_one_of_several(const std::string& path, each_outcome& outcome) {
    opened at = open_path(path, false);
    if (at.device) return std::move(at.device);
    outcome.exit = at.exit;
    // Each line begins with the path already.
    std::string why;
    for (std::string line : at.lines) {
        if (line.rfind(path + ": ", 0) == 0) line.erase(0, path.size() + 2);
        why += (why.empty() ? "" : "; ") + line;
    }
    outcome.line = path + ": " + why;
    outcome.json = {{"path", path}, {"error", why}};
    return std::nullopt;
}

// One reading of the status of one of several: "PATH state=2 status1=0 ...",
// or the failure.
each_outcome status_of(const std::string& path, dcaxis_controller* device) {
    // Shared by the single reading and the watch. It prints nothing and returns failures as
    // outcomes too, which lets it run on several threads at once.
    const record_group& status = reading("status");
    std::vector<int32_t> values;
    if (status.read(device, values) != DCAXIS_DONE) {
        const std::string why = "reading the status failed: " + last_outcome_words(device);
        return each_outcome{exit_failed, path + ": " + why, {{"path", path}, {"error", why}}};
    }
    // Starts with the path alone; the loop then appends each field to the line and to the object
    // in the table's order, so both list the same values.
    each_outcome outcome{exit_ok, path, {{"path", path}}};
    for (std::size_t f = 0; f < status.fields.size(); ++f) {
        outcome.line += " " + std::string(status.fields[f].name) + "=" + std::to_string(values[f]);
        outcome.json[std::string(status.fields[f].name)] = values[f];
    }
    return outcome;
}

// Two -d that name one port (the same path twice, or a link and its tty)
// would have the tool hold the port against itself: said, exit 1.
bool each_port_once(const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (port_identity(paths[i]) == port_identity(paths[j])) {
                say(paths[j] == paths[i] ? "-d " + paths[i] + " is given twice: name each controller once"
                                         : "-d " + paths[j] + " and -d " + paths[i] +
                                               " name the same port: name each controller once");
                return false;
            }
    return true;
}

// Reached with an empty list when --all finds nothing, which is an error here and not an empty
// success.
int run_status_each(const std::vector<std::string>& paths) {
    if (paths.empty()) {
        say("no controller found");
        return exit_no_device;
    }
    // Each thread opens its own controller, reads it and lets it go again, so nothing is shared
    // between the threads but the options.
    return run_on_each(paths, [](const std::string& path) {
        each_outcome outcome;
        std::optional<dcaxis::controller> device = open_one_of_several(path, outcome);
        if (!device) return outcome;
        return status_of(path, device->get());
    });
}

// One controller of a watch of several: its worker thread opens it and
// reads its status at each interval; the display takes the latest outcome.
struct watched_controller {
    std::string path;
    std::mutex guard;  // everything below
    std::optional<dcaxis::controller> device;  // kept until every worker has ended
    bool read_once = false;  // an outcome below is there
    each_outcome latest;
    int misses = 0;  // failed outcomes so far
};

void keep_outcome(watched_controller& watched, each_outcome outcome) {
    const std::lock_guard<std::mutex> lock(watched.guard);
    if (outcome.exit != exit_ok) ++watched.misses;
    watched.latest = std::move(outcome);
    watched.read_once = true;
}

// Each controller's status at every interval, read side by side by a thread
// of its own, so that one that does not answer holds up no other: each
// refresh shows every controller's latest reading (or failure) on one line.
// A failure does not end the watch; it ends at Ctrl-C or after `count`
// refreshes, with the highest exit code any controller met.
int watch_status_of_each(const std::vector<std::string>& paths, const watch_options& watch) {
    if (paths.empty()) {
        say("no controller found");
        return exit_no_device;
    }
    std::vector<watched_controller> controllers(paths.size());
    std::mutex pause_guard;
    std::condition_variable pause_ended;
    bool ending = false;
    const auto interval = std::chrono::milliseconds(*watch.interval_ms);
    const auto worker = [&](watched_controller& watched) {
        each_outcome outcome;
        std::optional<dcaxis::controller> opened_device = open_one_of_several(watched.path, outcome);
        if (!opened_device) return keep_outcome(watched, std::move(outcome));
        dcaxis_controller* device = opened_device->get();
        {
            const std::lock_guard<std::mutex> lock(watched.guard);
            watched.device = std::move(opened_device);
        }
        const bool replugs = learn_serial_number(device);
        const auto watching = [&] {
            const std::lock_guard<std::mutex> lock(pause_guard);
            return !ending;
        };
        for (;;) {
            if (!watching()) return;
            const auto started = std::chrono::steady_clock::now();
            each_outcome reading_outcome = status_of(watched.path, device);
            if (dcaxis_last_outcome(device, nullptr) == DCAXIS_LOST && replugs && find_again(device, watching))
                reading_outcome = status_of(dcaxis_path(device), device);
            // The end of the watch cut this reading short: nothing to show.
            if (reading_outcome.exit == exit_ok || dcaxis_last_outcome(device, nullptr) != DCAXIS_CANCELLED)
                keep_outcome(watched, std::move(reading_outcome));
            std::unique_lock<std::mutex> lock(pause_guard);
            if (pause_ended.wait_until(lock, started + interval, [&] { return ending; })) return;
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        controllers[i].path = paths[i];
        threads.emplace_back(worker, std::ref(controllers[i]));
    }

    const bool redraw = !options.json && is_terminal(stdout);
    int drawn_lines = 0;
    // The first refresh waits for every controller's first reading (the
    // opens take a moment), but not for one that does not answer.
    const auto first_due =
        std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(interval, std::chrono::seconds(2));
    for (bool all_read = false; !all_read && std::chrono::steady_clock::now() < first_due && interrupts.load() == 0;) {
        all_read = true;
        for (watched_controller& watched : controllers) {
            const std::lock_guard<std::mutex> lock(watched.guard);
            all_read = all_read && watched.read_once;
        }
        if (!all_read) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int refresh = 1; interrupts.load() == 0; ++refresh) {
        const std::string stamp = utc_time_stamp();
        nlohmann::ordered_json shown = nlohmann::ordered_json::array();
        std::string text;
        for (watched_controller& watched : controllers) {
            const std::lock_guard<std::mutex> lock(watched.guard);
            const each_outcome pending{exit_ok, watched.path + ": no reading yet",
                                       {{"path", watched.path}, {"pending", true}}};
            const each_outcome& o = watched.read_once ? watched.latest : pending;
            shown.push_back(o.json);
            text += (redraw ? "" : stamp + " ") + o.line + "\n";
        }
        if (options.json) {
            nlohmann::ordered_json out;
            out["time"] = stamp;
            out["controllers"] = shown;
            std::printf("%s\n", out.dump().c_str());
        } else if (redraw) {
            std::printf("%s", drawn_over(stamp + "  (Ctrl-C to stop)\n" + text, drawn_lines).c_str());
        } else {
            std::printf("%s", text.c_str());
        }
        std::fflush(stdout);
        if (watch.count > 0 && refresh >= watch.count) break;
        if (!pause_unless_interrupted(*watch.interval_ms)) break;
    }

    {
        const std::lock_guard<std::mutex> lock(pause_guard);
        ending = true;
    }
    pause_ended.notify_all();
    // A reading in flight ends at once; one that is opening ends with its open.
    for (watched_controller& watched : controllers) {
        const std::lock_guard<std::mutex> lock(watched.guard);
        if (watched.device) dcaxis_interrupt(watched.device->get());
    }
    for (std::thread& t : threads) t.join();
    // Each controller's outcome is its latest: one that answers again has
    // recovered, and its misses are counted only.
    int exit = exit_ok;
    for (watched_controller& watched : controllers) {
        if (watched.latest.exit != exit_ok) {
            exit = std::max(exit, watched.latest.exit);
            say(watched.latest.line);
        } else if (watched.misses > 0) {
            say(watched.path + ": " + std::to_string(watched.misses) +
                (watched.misses == 1 ? " reading" : " readings") + " missed; the latest came");
        }
    }
    return exit;
}

// One thread per controller, so a controller that does not answer does not delay the stop of the
// others.
int run_stop_each(const std::vector<std::string>& paths) {
    return run_on_each(paths, [](const std::string& path) {
        each_outcome outcome;
        std::optional<dcaxis::controller> device = open_one_of_several(path, outcome);
        if (!device) return outcome;
        // A refused stop becomes an outcome with exit_failed, and the highest code wins, so one
        // motor that may still run is enough to make the whole command fail.
        if (device->command(DCAXIS_STOP) != DCAXIS_DONE) {
            const std::string why = "stop failed: " + last_outcome_words(device->get());
            return each_outcome{exit_failed, path + ": " + why, {{"path", path}, {"error", why}}};
        }
        return each_outcome{exit_ok, path + ": stop: ok", {{"path", path}, {"stop", "ok"}}};
    });
}

// ---- actions ---------------------------------------------------------------------

int watch_motion(const dcaxis::controller& device, const axis_profile& profile, std::optional<int32_t> target,
                 bool until_still);

// `watch`: follow the position afterwards until Ctrl-C (left, right).
int run_action(const std::string& name, dcaxis_action action, bool watch = false) {
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    std::optional<axis_profile> profile;
    if (watch) {
        int exit = exit_ok;
        profile = profile_in_force(chosen.device->get(), exit);
        if (!profile) return exit;
    }
    const dcaxis::result result = chosen.device->command(action);
    if (result != DCAXIS_DONE) return report_failure(name, chosen.device->get());
    if (watch) return watch_motion(*chosen.device, *profile, std::nullopt, false);
    say(name + ": ok");
    return exit_ok;
}

// Where the axis was last seen during a watched motion, and when.
struct sighting {
    std::optional<int32_t> position;  // in counts
    std::string time;                 // UTC, as the readings' time stamps
};

// The line said when a watched motion ends without knowing that the axis stands.
std::string may_still_be_moving(const axis_profile& profile, const sighting& seen) {
    return "the axis may still be moving: " +
           (seen.position ? "it was last seen at " + position_shown(profile, *seen.position) + " (" + seen.time + ")"
                          : std::string("no position was read"));
}

// Ctrl-C while a motion is watched: with the stop (the default), the press
// has sent "stop" through the core; the position read after it is where the
// axis halts. A move that had a target was interrupted before it got there;
// a run left or right has no end but the press.
int interrupted_motion(const dcaxis::controller& device, const axis_profile& profile, bool terminal, bool has_target,
                       const sighting& seen) {
    if (terminal && !options.json) std::printf("\n");
    std::fflush(stdout);
    if (dcaxis_controller* untaken = stop_target.exchange(nullptr)) {
        // The press is counted before its thread stops the motor: the stop
        // has not gone yet, and goes here.
        dcaxis_stop_now(untaken);
        stop_sent.store(true);
    }
    const int interrupted = has_target ? exit_interrupted : exit_ok;
    if (!options.stop_on_interrupt) {
        say("stopped watching; the controller goes on moving (dcaxis stop halts it)");
        return interrupted;
    }
    // The press is counted before its stop has gone out: the stop runs on the
    // thread that took the signal, within one exchange's time-out.
    const auto stop_due = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(2 * static_cast<int64_t>(dcaxis_timeout(device.get())) + 1000);
    while (!stop_sent.load() && std::chrono::steady_clock::now() < stop_due)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<int32_t> values;
    if (!stop_sent.load()) {
        say("Ctrl-C: the stop has not gone out");
        say(may_still_be_moving(profile, seen));
        return exit_failed;
    }
    if (reading("status").read(device.get(), values) != DCAXIS_DONE) {
        // The stop the press asked for went ahead of this reading, or failed
        // with it: say what the core met.
        report_failure("Ctrl-C: the stop", device.get());
        say(may_still_be_moving(profile, seen));
        return exit_failed;
    }
    say("Ctrl-C: \"stop\" sent to the controller; the axis is at " +
        position_shown(profile, status_value(values, profile, DCAXIS_MEANING_POSITION)));
    return interrupted;
}

// A watched motion whose controller stopped answering: a stop is tried, as
// Ctrl-C would have sent, and the operator told that the axis may go on.
int lost_motion(const dcaxis::controller& device, const axis_profile& profile, bool terminal, const sighting& seen) {
    stop_target.store(nullptr);
    dcaxis_outcome failure{};
    dcaxis_last_outcome(device.get(), &failure);
    dcaxis_stop_now(device.get());
    if (terminal && !options.json) std::printf("\n");
    std::fflush(stdout);
    say("reading the status failed: " + outcome_words(failure, dcaxis_path(device.get()), dcaxis_timeout(device.get())));
    say("a stop was sent; " + may_still_be_moving(profile, seen));
    return exit_failed;
}

// Follows the position until the move has arrived at the target (within the
// profile's tolerance, standing for its settle time) or the axis stands
// elsewhere, redrawing one line; `target` unset and `until_still` false:
// until Ctrl-C.
int watch_motion(const dcaxis::controller& device, const axis_profile& profile, std::optional<int32_t> target,
                 bool until_still) {
    const record_group& status = reading("status");
    const bool terminal = is_terminal(stdout);
    const double tolerance_counts =
        dcaxis_profile_tolerance(profile.get()) * std::fabs(dcaxis_profile_counts_per_unit(profile.get()));
    // How long an axis that stands within the tolerance but does not arrive
    // (its moving field stays set) is watched.
    const double standing_limit = dcaxis_profile_settle_time(profile.get()) + 1.0;
    const auto began = std::chrono::steady_clock::now();
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    };
    sighting seen;
    int unchanged = 0;
    double unchanged_since = 0;
    bool arrived = false;
    dcaxis_profile_arrival arrival{};
    std::vector<int32_t> values;
    const bool replugs = learn_serial_number(device.get());
    if (options.stop_on_interrupt) stop_target.store(device.get());
    const bool has_target = target.has_value();
    for (;;) {
        if (interrupts.load() > 0) return interrupted_motion(device, profile, terminal, has_target, seen);
        const dcaxis_result result = status.read(device.get(), values);
        if (result == DCAXIS_CANCELLED || interrupts.load() > 0)
            return interrupted_motion(device, profile, terminal, has_target, seen);
        // The motion is not sent again: the controller may have restarted, and
        // the line after the reopen says so.
        if (result == DCAXIS_LOST && replugs && find_again(device.get(), always)) continue;
        if (result != DCAXIS_DONE) return lost_motion(device, profile, terminal, seen);
        const double now = seconds();
        const int32_t position = status_value(values, profile, DCAXIS_MEANING_POSITION);
        const int32_t moving = status_value(values, profile, DCAXIS_MEANING_MOVING);
        const std::string stamp = utc_time_stamp();
        if (options.json) {
            nlohmann::ordered_json out;
            out["time"] = stamp;
            if (in_units(profile)) {
                out["position"] = profile.units(position);
                out["unit"] = profile.unit();
            } else {
                out["position"] = position;
            }
            std::printf("%s\n", out.dump().c_str());
        } else {
            const std::string shown = position_shown(profile, position);
            std::printf(terminal ? "\rposition %s\033[K" : "position %s\n", shown.c_str());
        }
        std::fflush(stdout);
        if (!seen.position || *seen.position != position) unchanged_since = now;
        unchanged = seen.position && *seen.position == position ? unchanged + 1 : 0;
        seen = {position, stamp};
        if (target && dcaxis_profile_arrived(profile.get(), &arrival, *target, position, moving, now)) {
            arrived = true;
            break;
        }
        const bool near = target && std::fabs(static_cast<double>(position) - *target) <= tolerance_counts;
        if (until_still && unchanged >= 5 && (!near || now - unchanged_since > standing_limit)) break;
        if (!pause_unless_interrupted(50)) return interrupted_motion(device, profile, terminal, has_target, seen);
    }
    stop_target.store(nullptr);
    if (terminal && !options.json) std::printf("\n");
    if (target && !arrived) {
        say("the axis stopped at " + position_shown(profile, *seen.position) + ", not at " +
            position_shown(profile, *target));
        return exit_failed;
    }
    say("the axis stands at " + position_shown(profile, *seen.position));
    return exit_ok;
}

int run_move(bool relative, const std::string& argument, bool watch) {
    const std::string what = relative ? "OFFSET " : "POS ";
    std::string counts_reason, units_reason;
    const auto as_counts = parse_position(argument, &counts_reason);
    const auto as_units = parse_units(argument, &units_reason);
    int exit = exit_ok;
    // Known before the port is opened unless the search needs the serial number.
    std::optional<axis_profile> profile = profile_before_open(options.profile_path);
    if (profile && refuse_faults(*profile, exit)) return exit;
    const auto refuse_argument = [&](const axis_profile* known) {
        const bool units = known ? in_units(*known) : !as_counts;
        if (units ? as_units.has_value() : as_counts.has_value()) return false;
        say(what + argument + ": " + (units ? units_reason : counts_reason));
        return true;
    };
    if (refuse_argument(profile ? &*profile : nullptr)) return exit_bad_arguments;
    char why[256] = "";
    const auto refused = [&] {
        say(what + argument + ": " + why + "; no move was sent");
        return static_cast<int>(exit_bad_arguments);
    };
    // A target of its own is checked before the port is opened where the profile is known.
    int32_t sent = 0;
    std::optional<int32_t> target;
    const auto absolute_target = [&](const axis_profile& known) {
        if (in_units(known)) {
            if (dcaxis_profile_target(known.get(), *as_units, &sent, why, sizeof why) != DCAXIS_TARGET_OK) return false;
        } else {
            sent = *as_counts;
            int32_t checked = 0;
            if (dcaxis_profile_limits(known.get(), nullptr, nullptr) &&
                dcaxis_profile_target(known.get(), known.units(sent), &checked, why, sizeof why) != DCAXIS_TARGET_OK)
                return false;
        }
        target = sent;
        return true;
    };
    if (!relative && profile && !absolute_target(*profile)) return refused();
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    dcaxis::controller& device = *chosen.device;
    const bool known_before = profile.has_value();
    if (!profile) {
        profile = profile_in_force(device.get(), exit);
        if (!profile) return exit;
        if (refuse_argument(&*profile)) return exit_bad_arguments;
    }
    const bool units = in_units(*profile);
    const bool limited = dcaxis_profile_limits(profile->get(), nullptr, nullptr) != 0;
    if (!relative) {
        if (!known_before && !absolute_target(*profile)) return refused();
    } else if (watch || limited) {
        std::vector<int32_t> before;
        if (reading("status").read(device.get(), before) != DCAXIS_DONE)
            return report_failure("reading the status", device.get());
        const int32_t from = status_value(before, *profile, DCAXIS_MEANING_POSITION);
        if (units) {
            int32_t ends = 0;
            if (dcaxis_profile_relative_target(profile->get(), from, *as_units, &sent, &ends, why, sizeof why) !=
                DCAXIS_TARGET_OK)
                return refused();
            target = ends;
        } else {
            sent = *as_counts;
            const int64_t ends = static_cast<int64_t>(from) + sent;
            int32_t checked = 0;
            if (limited && (ends < INT32_MIN || ends > INT32_MAX)) {
                std::snprintf(why, sizeof why, "the move ends at %lld counts, beyond what a 32-bit position reaches",
                              static_cast<long long>(ends));
                return refused();
            }
            if (limited && dcaxis_profile_target(profile->get(), profile->units(static_cast<int32_t>(ends)), &checked,
                                                 why, sizeof why) != DCAXIS_TARGET_OK)
                return refused();
            // Without limits the controller's position wraps, as its 32 bits do.
            target = static_cast<int32_t>(static_cast<uint32_t>(from) + static_cast<uint32_t>(sent));
        }
    } else if (units) {
        if (dcaxis_profile_relative_target(profile->get(), 0, *as_units, &sent, nullptr, why, sizeof why) !=
            DCAXIS_TARGET_OK)
            return refused();
    } else {
        sent = *as_counts;
    }
    const dcaxis::result result = relative ? device.movr(sent) : device.move(sent);
    if (result != DCAXIS_DONE) return report_failure(relative ? "movr" : "move", chosen.device->get());
    if (!watch) {
        say(std::string(relative ? "movr " : "move ") + argument + (units ? " " + profile->unit() : "") +
            (units ? " (" + std::to_string(sent) + " counts)" : "") + ": ok");
        return exit_ok;
    }
    return watch_motion(*chosen.device, *profile, target, true);
}

// ---- profiles -----------------------------------------------------------------

int run_profile_check(const std::string& path) {
    const axis_profile profile(dcaxis_profile_read(path.c_str()));
    const std::vector<std::string> faults = profile.faults();
    if (options.json) {
        print_json({{"file", path}, {"faults", faults}});
    } else if (faults.empty()) {
        std::printf("%s: a usable profile\n", path.c_str());
    }
    for (const std::string& line : faults) say(line);
    return faults.empty() ? exit_ok : exit_bad_arguments;
}

int run_profile_show() {
    std::optional<axis_profile> profile = profile_before_open(options.profile_path);
    std::optional<dcaxis::controller> device;
    if (!profile) {
        opened chosen = open_chosen(false);
        if (!chosen.device) return chosen.exit;
        device = std::move(chosen.device);
        profile = profile_for(options.profile_path, device->get());
        if (!profile) return report_failure("reading the serial number (to find the controller's profile)", device->get());
    }
    int exit = exit_ok;
    if (refuse_faults(*profile, exit)) return exit;
    const std::string source = dcaxis_profile_source(profile->get());
    if (options.json) {
        print_json({{"origin", profile->origin_words()}, {"file", source}, {"profile", dcaxis_profile_text(profile->get())}});
    } else {
        std::printf("# %s%s\n%s", profile->origin_words().c_str(), source.empty() ? "" : (": " + source).c_str(),
                    dcaxis_profile_text(profile->get()));
    }
    return exit_ok;
}

// ---- settings -----------------------------------------------------------------

int run_settings_get(const std::string& group_name) {
    // Holds pointers into the table of settings_groups(), so that one group and all of them take
    // the same path below.
    std::vector<const record_group*> groups;
    if (group_name.empty()) {
        for (const record_group& group : settings_groups()) groups.push_back(&group);
    } else if (const record_group* group = find_settings_group(group_name)) {
        groups.push_back(group);
    } else {
        // An unknown name is answered with the list of groups before any port is opened.
        say("unknown group " + group_name + "; the groups are:");
        for (const record_group& group : settings_groups()) say("  " + std::string(group.name));
        return exit_bad_arguments;
    }
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const record_group* group : groups) {
        std::vector<int32_t> values;
        const dcaxis_result result = group->read(chosen.device->get(), values);
        if (result != DCAXIS_DONE)
            return report_failure("reading the " + std::string(group->summary), chosen.device->get());
        // Text is printed group by group, so the groups read before a failure stay visible. JSON
        // is gathered and printed at the end, so a failure leaves no partial object.
        if (options.json) {
            out[std::string(group->name)] = fields_json(*group, values);
        } else {
            std::printf("[%s]\n%s", std::string(group->name).c_str(), fields_text(*group, values).c_str());
        }
    }
    if (options.json) print_json(out);
    return exit_ok;
}

// Shows the range next to the two numbers, so that the user can see whether the controller limited
// the value that was asked.
void report_differences(const group_outcome& outcome) {
    for (const field_difference& difference : outcome.differences) {
        const auto index = outcome.group->field_index(difference.field);
        // The index is used without a test, so `difference.field` must be the name of a field in
        // this same group.
        const field& f = outcome.group->fields[*index];
        say(std::string(outcome.group->name) + " " + difference.field + ": asked " + std::to_string(difference.asked) +
            ", the controller holds " + std::to_string(difference.held) + " (it keeps " + std::to_string(f.low) +
            " to " + std::to_string(f.high) + ")");
    }
}

// All assignments are checked before the port is opened: if the third of three is wrong, the first
// two are not sent either.
int run_settings_set(const std::string& group_name, const std::vector<std::string>& assignments) {
    const record_group* group = find_settings_group(group_name);
    if (!group) {
        say("unknown group " + group_name + " (dcaxis settings get lists them)");
        return exit_bad_arguments;
    }
    std::vector<std::pair<std::size_t, int32_t>> changes;
    for (const std::string& assignment : assignments) {
        // Splits at the first equals sign: "coeffs_a[0]=-12" gives the name "coeffs_a[0]" and the
        // text "-12". Without one the name is the whole word, and the test below refuses it before
        // the value is cut out.
        const auto equals = assignment.find('=');
        const std::string name = assignment.substr(0, equals);
        const auto index = group->field_index(name);
        if (equals == std::string::npos || !index) {
            std::string known;
            for (const field& f : group->fields) known += " " + std::string(f.name);
            say(equals == std::string::npos ? assignment + ": expected FIELD=VALUE"
                                            : "unknown field " + name + " in group " + group_name);
            say("the fields of " + group_name + ":" + known);
            return exit_bad_arguments;
        }
        std::string reason;
        const auto number = parse_number(assignment.substr(equals + 1), &reason);
        if (!number) {
            say(assignment + ": " + reason);
            return exit_bad_arguments;
        }
        // Separate from the parsing, because a well-formed number can still be more than this
        // field holds; options.raw is what lets such a number through.
        const auto value = field_value(group->fields[*index], *number, options.raw, &reason);
        if (!value) {
            say(group_name + " " + name + ": " + reason + "; nothing was sent (--raw sends its low bits)");
            return exit_bad_arguments;
        }
        // Kept as index and value, because the values of the other fields are not known until the
        // controller has been read.
        changes.emplace_back(*index, *value);
    }
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    group_values values{group, {}};
    // The fields not named keep the values the controller holds now.
    const dcaxis_result result = group->read(chosen.device->get(), values.values);
    if (result != DCAXIS_DONE) return report_failure("reading the " + std::string(group->summary), chosen.device->get());
    // The group is written as a whole, so the changes are laid over what was just read. They go in
    // the order given: with "freq=1 freq=2" the 2 stays.
    for (const auto& [index, value] : changes) values.values[index] = value;
    const group_outcome outcome = apply_group(chosen.device->get(), values);
    // Three ways to fail, tested in the order of the exchange: the write, the reading back, and a
    // controller that took the write but holds other values. Differences mean something only once
    // both calls have succeeded.
    if (outcome.write_result != DCAXIS_DONE)
        return report_failure("writing the " + std::string(group->summary), chosen.device->get());
    if (outcome.read_result != DCAXIS_DONE)
        return report_failure("reading back the " + std::string(group->summary), chosen.device->get());
    if (!outcome.differences.empty()) {
        report_differences(outcome);
        return exit_failed;
    }
    say(group_name + ": set and read back");
    return exit_ok;
}

// The settings are read and turned into text before the file is opened, so a failed reading leaves
// an earlier file as it was.
int run_settings_save(const std::string& path) {
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    settings_snapshot snapshot;
    std::string failed;
    const dcaxis_result result = read_settings(chosen.device->get(), snapshot, &failed);
    if (result != DCAXIS_DONE) return report_failure("reading the " + failed, chosen.device->get());
    const std::string text = settings_text(snapshot);
    // Only the settings go to standard output, with no closing message, so that the output can be
    // piped into settings load or diff.
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return exit_ok;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, since an error in writing the last buffered bytes shows only then.
    out.close();
    if (!out) {
        say("cannot write " + path);
        return exit_failed;
    }
    say("saved " + std::to_string(snapshot.groups.size()) + " groups of serial number " +
        std::to_string(snapshot.serial_number) + " to " + path);
    return exit_ok;
}

int run_settings_load(const std::string& path) {
    std::string text;
    if (const auto why = read_bounded(path, settings_file_max_bytes, text)) {
        say("cannot read " + shown_file(path) + ": " + *why + "; nothing was sent");
        return exit_bad_arguments;
    }
    auto parsed = parse_settings(text);
    if (const file_error* error = std::get_if<file_error>(&parsed)) {
        say((path == "-" ? std::string("standard input") : path) + ": " + error->text() + "; nothing was sent");
        return exit_bad_arguments;
    }
    const settings_snapshot& file = std::get<settings_snapshot>(parsed);
    if (!options.raw) {
        if (const auto beyond = first_value_beyond_its_field(text, file)) {
            say((path == "-" ? std::string("standard input") : path) + ": " + *beyond +
                "; nothing was sent (--raw sends the low bits of such values)");
            return exit_bad_arguments;
        }
    }
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    if (const std::string note = other_controller_note(chosen.device->get(), file); !note.empty()) say("note: " + note);
    const std::vector<group_outcome> outcomes = apply_settings(chosen.device->get(), file.groups);
    int exit = exit_ok;
    for (const group_outcome& outcome : outcomes) {
        const std::string name(outcome.group->name);
        if (outcome.write_result != DCAXIS_DONE) {
            report_failure("writing " + name, chosen.device->get());
            exit = exit_failed;
        } else if (outcome.read_result != DCAXIS_DONE) {
            report_failure("reading back " + name, chosen.device->get());
            exit = exit_failed;
        } else if (!outcome.differences.empty()) {
            report_differences(outcome);
            exit = exit_failed;
        } else {
            say(name + ": applied");
        }
    }
    if (outcomes.size() < file.groups.size()) {
        std::string skipped;
        for (std::size_t i = outcomes.size(); i < file.groups.size(); ++i)
            skipped += " " + std::string(file.groups[i].group->name);
        say("not sent:" + skipped);
    }
    return exit;
}

// What the controller holds against a settings file, field by field: one line
// per field that differs (or a JSON list of them). Exit 0 when all are equal,
// 2 when any differs.
int run_settings_diff(const std::string& path) {
    std::string text;
    if (const auto why = read_bounded(path, settings_file_max_bytes, text)) {
        say("cannot read " + shown_file(path) + ": " + *why + "; nothing was sent");
        return exit_bad_arguments;
    }
    const std::string shown = path == "-" ? std::string("standard input") : path;
    auto parsed = parse_settings(text);
    if (const file_error* error = std::get_if<file_error>(&parsed)) {
        say(shown + ": " + error->text());
        return exit_bad_arguments;
    }
    const settings_snapshot& file = std::get<settings_snapshot>(parsed);
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    if (const std::string note = other_controller_note(chosen.device->get(), file); !note.empty()) say("note: " + note);
    std::vector<setting_difference> found;
    std::string failed;
    if (compare_settings(chosen.device->get(), file, found, &failed) != DCAXIS_DONE)
        return report_failure("reading the " + failed, chosen.device->get());
    nlohmann::ordered_json differences = nlohmann::ordered_json::array();
    for (const setting_difference& d : found) {
        if (options.json) {
            differences.push_back({{"group", std::string(d.group->name)}, {"field", d.field}, {"file", d.file},
                                   {"controller", d.controller}});
        } else {
            std::printf("%s\n", d.text().c_str());
        }
    }
    if (options.json) print_json(differences);
    std::fflush(stdout);
    say(differences_summary(found.size(), shown));
    return found.empty() ? exit_ok : exit_failed;
}

// ---- identity and service ---------------------------------------------------------

// Which program the controller runs. A controller that answers its normal
// protocol runs its firmware, whatever the presence query says: that query
// is the boot loader's, and tells whether the boot loader holds a complete
// firmware to start; only in the boot loader does its answer say anything
// about the controller.
int run_firmware_check() {
    opened chosen = open_chosen(true);
    if (!chosen.device) return chosen.exit;
    dcaxis::controller& device = *chosen.device;
    const std::string path = dcaxis_path(device.get());
    std::array<int32_t, 3> version{};
    const uint32_t timeout = device.timeout();
    // The firmware answers at once; the boot loader never does.
    device.set_timeout(300);
    const bool running = device.read(DCAXIS_GROUP_FIRMWARE_VERSION, version) == DCAXIS_DONE;
    device.set_timeout(timeout);
    if (running) {
        const std::string number =
            std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
        if (options.json) {
            print_json({{"running", "firmware"}, {"firmware_version", number}});
        } else {
            std::printf("firmware running: version %s (the controller answers its normal protocol)\n", number.c_str());
        }
        return exit_ok;
    }
    int32_t present = 0;
    if (dcaxis_has_firmware(device.get(), &present) != DCAXIS_DONE) {
        report_failure("asking the boot loader", device.get());
        say(path + ": neither a firmware nor a boot loader answers");
        return exit_failed;
    }
    if (options.json) {
        print_json({{"running", "boot loader"}, {"firmware_present", present != 0}});
    } else {
        std::printf("in the boot loader; it holds a complete firmware: %s (its answer to the presence query)\n",
                    present ? "yes" : "no");
    }
    say("a firmware update brings it out: dcaxis -d " + path + " firmware update IMAGE --no-backup");
    return exit_ok;
}

// Another reset or a key write keeps the controller in its boot loader; only
// the end of an update session starts the firmware again.
const std::string leaving_the_boot_loader =
    "until a firmware update ends (dcaxis firmware update IMAGE --no-backup)";

// The key is parsed before the port is opened, because the write resets the controller: a mistyped
// key must not leave it in its boot loader.
int run_key_write(const std::string& key_text) {
    std::string reason;
    const auto key = parse_value(key_text, &reason);
    if (!key) {
        say("KEY " + key_text + ": " + reason);
        return exit_bad_arguments;
    }
    opened chosen = open_chosen(true);
    if (!chosen.device) return chosen.exit;
    // parse_value gives a signed number; the cast keeps its 32 bits, so -1 goes out as 0xFFFFFFFF.
    const dcaxis::result result = chosen.device->write_key(static_cast<uint32_t>(*key));
    if (result != DCAXIS_DONE) return report_failure("writing the key", chosen.device->get());
    say("key written; the controller stays in its boot loader " + leaving_the_boot_loader);
    return exit_ok;
}

// Opened raw, so that it also works when the boot loader is already running. The message tells the
// way out, because the controller does not return to its firmware by itself.
int run_reset() {
    opened chosen = open_chosen(true);
    if (!chosen.device) return chosen.exit;
    const dcaxis::result result = chosen.device->reset();
    if (result != DCAXIS_DONE) return report_failure("the reset", chosen.device->get());
    say("reset sent; the controller starts its boot loader and stays there " + leaving_the_boot_loader);
    return exit_ok;
}

// Both values are parsed before the port is opened, so a mistake in the second one does not leave
// the first one sent.
int run_serial_set(const std::string& first, const std::string& second) {
    std::string reason;
    const auto a = parse_value(first, &reason);
    if (!a) {
        say("A " + first + ": " + reason);
        return exit_bad_arguments;
    }
    const auto b = parse_value(second, &reason);
    if (!b) {
        say("B " + second + ": " + reason);
        return exit_bad_arguments;
    }
    opened chosen = open_chosen(false);
    if (!chosen.device) return chosen.exit;
    // The two values travel as one group in the order A, B; the count of 2 in the call below has
    // to match this array.
    const int32_t sent[2] = {*a, *b};
    const dcaxis_result result = dcaxis_write_group(chosen.device->get(), DCAXIS_GROUP_SERIAL_SETTING, sent, 2);
    if (result != DCAXIS_DONE) return report_failure("setting the serial number", chosen.device->get());
    // What "gser" reports afterwards is the controller's business: it may
    // still be the old number, so the values sent are what is reported.
    say("serial number set: sent " + std::to_string(*a) + " and " + std::to_string(*b));
    return exit_ok;
}

// A field list for help texts: "pwm: freq".
std::string groups_help() {
    // Built from the same table that get and set use, so the help cannot name a group or field
    // they do not know. It runs while the command line is being declared and needs no controller.
    std::string text = "Groups and their fields:\n";
    for (const record_group& group : settings_groups()) {
        text += "  " + std::string(group.name) + ":";
        for (const field& f : group.fields) text += " " + std::string(f.name);
        text += "\n";
    }
    return text;
}

}  // namespace

// ---- shared ------------------------------------------------------------------------

namespace {
// Every line said, for the JSON object a failure ends with under --json.
std::vector<std::string> said;
}  // namespace

// Messages go to standard error, so that standard output holds only results. The list has no lock,
// which is why the worker threads in this program hand their lines back instead of calling this.
void say(const std::string& line) {
    said.push_back(line);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

std::optional<std::string> read_bounded(const std::string& path, std::size_t limit, std::string& text) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        errno = 0;
        file.open(path, std::ios::binary);
        if (!file) return errno != 0 ? std::strerror(errno) : std::string("it cannot be opened");
        in = &file;
    }
    text.clear();
    char chunk[65536];
    while (text.size() <= limit && in->read(chunk, sizeof chunk).gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in->gcount()));
        if (!*in) break;
    }
    if (text.size() > limit + 1) text.resize(limit + 1);
    // A directory opens, but reading it fails.
    if (in->bad() || (in->fail() && !in->eof())) return errno != 0 ? std::strerror(errno) : std::string("reading it failed");
    return std::nullopt;
}

std::string shown_file(const std::string& path) { return path == "-" ? std::string("standard input") : path; }

// Turns -d and -s into one open controller. Whenever `device` comes back empty, the reason has
// been said already and `exit` holds the code, so callers just return it.
opened open_chosen(bool raw) {
    opened result;
    std::optional<int32_t> serial;
    if (options.serial_text) {
        std::string reason;
        serial = parse_value(*options.serial_text, &reason);
        // Refused here and not treated as "no serial given", which could otherwise pick a
        // controller the user did not mean.
        if (!serial) {
            say("-s " + *options.serial_text + ": " + reason);
            result.exit = exit_bad_arguments;
            return result;
        }
    }
    // Commands that take several controllers branch off before they get here, so more than one
    // path is a mistake and not a choice of the first.
    if (options.device_paths.size() > 1) {
        say("this command takes one controller; -d was given " + std::to_string(options.device_paths.size()) +
            " times (status and stop take several)");
        result.exit = exit_bad_arguments;
        return result;
    }
    const std::optional<std::string> path =
        options.device_paths.empty() ? std::nullopt : std::optional<std::string>(options.device_paths.front());
    const device_selection selection = select_device(path, serial);
    if (selection.outcome == selection_outcome::no_device) {
        say(selection.message);
        result.exit = exit_no_device;
        return result;
    }
    // Nothing is picked by chance: a command that moves a motor must not go to whichever
    // controller was found first. The separate exit code lets a script ask for -d or -s.
    if (selection.outcome == selection_outcome::several) {
        say(selection.message);
        result.exit = exit_several_devices;
        return result;
    }
    opened at = open_path(selection.path, raw);
    // open_path only collects its lines, because it also runs on worker threads; on the main
    // thread they are said here.
    for (const std::string& line : at.lines) say(line);
    return at;
}

opened open_path(const std::string& path, bool raw) {
    thread_port = path;
    opened result;
    result.path = path;
    const bool handshake = !(raw || options.raw);
    dcaxis_outcome detail{};
    dcaxis::controller device;
    const auto started = std::chrono::steady_clock::now();
    // The probe's short time-outs tell a controller that speaks its normal
    // protocol from one that does not (its boot loader, a silent port)
    // quickly; the handshake would wait out its pauses on the latter.
    if (handshake && dcaxis_probe(path.c_str(), &detail) != DCAXIS_DONE && detail.result != DCAXIS_PORT_ERROR) {
        if (const std::string note = boot_loader_note(path); !note.empty()) {
            result.lines.push_back(note);
            result.in_boot_loader = true;
            result.exit = exit_failed;
            return result;
        }
    }
    if (detail.result != DCAXIS_PORT_ERROR) device.open(path, !handshake, &detail);
    if (detail.result != DCAXIS_DONE) {
        const std::string why = outcome_words(detail, path, 1000);
        result.exit = exit_failed;
        if (detail.result == DCAXIS_PORT_ERROR) {
            result.lines.push_back(port_refusal_words(path, detail));
            if (names_no_port(port_refusal_kind(detail.system_code))) result.exit = exit_no_device;
        } else {
            // The probe, the boot loader's query and the handshake's tries
            // each wait for their reply: a silent port costs all of them.
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            char total[64] = "";
            if (took > 1.2) std::snprintf(total, sizeof total, " (the open's tries took %.1f s in all)", took);
            result.lines.push_back(path + ": the open failed: " + why + total);
        }
        return result;
    }
    result.device.emplace(std::move(device));
    return result;
}

// Reads the outcome of the last call on this controller, so it has to come before any other call
// on it. The returned code lets a caller report and leave in one statement.
int report_failure(const std::string& what, const dcaxis_controller* device) {
    say(what + " failed: " + last_outcome_words(device));
    return exit_failed;
}

// Pads every name to the longest one plus two spaces: with "status3" as the longest, "state" is
// followed by 7 - 5 + 2 = 4 spaces. `values` must hold at least one value per field.
std::string fields_text(const record_group& group, const std::vector<int32_t>& values, const std::string& indent) {
    std::size_t width = 0;
    for (const field& f : group.fields) width = std::max(width, f.name.size());
    std::string text;
    for (std::size_t i = 0; i < group.fields.size(); ++i) {
        const std::string name(group.fields[i].name);
        text += indent + name + std::string(width - name.size() + 2, ' ') + std::to_string(values[i]) + "\n";
    }
    return text;
}

// Keeps the order of the record's fields, which a plain JSON object would sort by name. The same
// rule on the number of values holds here.
nlohmann::ordered_json fields_json(const record_group& group, const std::vector<int32_t>& values) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < group.fields.size(); ++i) out[std::string(group.fields[i].name)] = values[i];
    return out;
}

void print_json(const nlohmann::ordered_json& value) { std::printf("%s\n", value.dump(2).c_str()); }

}  // namespace dcaxis::cli

namespace {

// The options that act on the argument errors too, and so are seen before the
// command line is parsed: -q (the library's lines only; the tool's own errors
// still reach the original standard error) and --json.
struct early_options {
    bool quiet = false;
    bool json = false;
};
// Compares whole words and stops at "--", after which words are no longer options. main needs
// `json` from here when the parser refuses the line, as options.json may not have been set by
// then.
early_options look_for_early_options(int argc, char** argv) {
    early_options found;
    for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
        const std::string_view word = argv[i];
        found.quiet = found.quiet || word == "-q" || word == "--quiet";
        found.json = found.json || word == "--json";
    }
    return found;
}

// The core's log sink under -v: its lines and each call's outcome on
// standard error, marked as its own; under -vv its frames too, each with the port of the thread that
// exchanged it (controllers worked on side by side log side by side).
void write_library_line(void*, dcaxis_log_level level, const char* line) {
    // The port is left out when this thread opened none, as on the worker thread that runs the
    // firmware update.
    if (level == DCAXIS_LOG_FRAME) {
        const std::string& port = dcaxis::cli::thread_port;
        std::fprintf(stderr, "dcaxis library frame: %s%s%s\n", port.c_str(), port.empty() ? "" : ": ", line);
        return;
    }
    std::fprintf(stderr, "dcaxis library %s: %s\n",
                 level == DCAXIS_LOG_ERROR ? "error" : level == DCAXIS_LOG_WARNING ? "warning" : "call", line);
}

// A failure under --json also ends standard output with one JSON object:
// {"error": the last line said, "messages": every line, "exit": the code}.
int finish(int code, bool json) {
    using namespace dcaxis::cli;
    // Nothing is added on success, or when no message was said. The object is a single line, so
    // after a stream of JSON readings it is simply the last line.
    if (code != exit_ok && json && !said.empty()) {
        nlohmann::ordered_json out;
        out["error"] = said.back();
        out["messages"] = said;
        out["exit"] = code;
        std::printf("%s\n", out.dump().c_str());
        std::fflush(stdout);
    }
    return code;
}

// Refuses a --watch interval below 1 ms (0 would poll without a pause).
std::string positive_interval(const std::string& text) {
    // An empty text passes, since --watch may stand without a number; the commands then put in
    // 200.
    if (text.empty()) return {};
    std::string reason;
    const auto number = dcaxis::cli::parse_number(text, &reason);
    if (!number) return "MS " + text + ": " + reason;
    // The upper bound is the largest value of the int that holds the interval. So 0 and 2147483648
    // are refused, while 1 and 2147483647 pass.
    if (*number < 1 || *number > 2147483647) return "MS " + text + ": the interval is 1 ms or more";
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dcaxis::cli;
    const early_options early = look_for_early_options(argc, argv);
    CLI::App app{"dcaxis: drive a single-axis DC-motor controller on a serial port.\n"
                 "The controller is the one at -d PATH, the one with -s SERIAL (found by discovery\n"
                 "with probing), or else the only one present.",
                 "dcaxis"};
    app.footer(std::string("\n") + exit_codes_help +
               "\nThe options -d, -s, -q, --json and --raw go before or after the command.\n"
               "The library writes nothing unless asked: -v shows its warnings and errors on standard error,\n"
               "-vv also each frame sent and received; -q keeps it silent even then (never the tool's own\n"
               "messages). With --json a failure also ends standard output with a JSON object\n"
               "{\"error\": ..., \"messages\": [...], \"exit\": N}.\n"
               "Try: dcaxis list --probe; dcaxis -d /dev/ttyACM0 status; dcaxis COMMAND --help");
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", std::string("dcaxis ") + DCAXIS_VERSION_STRING, "print the version and exit");
    app.add_option("-d,--device", options.device_paths,
                   "the controller's port path (/dev/ttyACM0, \\\\.\\COM7); status and stop take several -d, "
                   "each run side by side")
        ->allow_extra_args(false)
        ->type_name("PATH");
    app.add_option("-s,--serial", options.serial_text, "the controller with this serial number, found by probing")
        ->excludes("--device");
    app.add_flag("-q,--quiet", options.quiet, "keep the library silent (the default; it wins over -v)");
    app.add_flag("-v,--verbose", options.verbose,
                 "show the library's lines on standard error: each call's outcome on its controller, its "
                 "warnings (refused replies, the boot loader's failed steps) and errors of the system; -vv also "
                 "every frame sent and received, in hexadecimal, with its port");
    // A callback rather than a negated flag, whose help would show its default as "{false}".
    app.add_flag_callback("--no-stop-on-interrupt", [] { options.stop_on_interrupt = false; },
                 "Ctrl-C while move --watch, left --watch or right --watch follow the axis only stops the "
                 "watching; the motor goes on");
    app.add_option("--replug-wait", options.replug_wait_ms,
                   "how long a --watch waits, in milliseconds, for its controller to come back (by its serial "
                   "number, on whatever port) after the device was lost, before it ends (default: 10000 for a "
                   "controller chosen by -s, 0 for one chosen by -d; 0: it ends at the loss)")
        ->check(CLI::Range(0, 86400000));
    app.add_flag("--json", options.json, "machine-readable output (reading commands)");
    app.add_option("--profile", options.profile_path,
                   "the profile that describes the axis (its unit, scale, limits, fields); without it the file "
                   "DCAXIS_PROFILE names, else the first in $XDG_CONFIG_HOME/dcaxis/profiles, then "
                   "/etc/dcaxis/profiles, with the controller's serial number")
        ->type_name("FILE");
    app.add_flag("--counts", options.counts,
                 "positions in counts, as the controller has them, even where a profile gives a unit (its limits "
                 "still hold)");
    app.add_flag("--raw", options.raw,
                 "open the port without the initialisation handshake (no \"init\"); settings set and load send "
                 "the low bits of a value its field cannot hold instead of refusing it");

    // A sub-command's callback only chooses what runs; it runs once the whole
    // command line has been taken, and -q has acted.
    std::function<int()> chosen;
    const auto run = [&chosen](auto&& body) { return [&chosen, body]() { chosen = body; }; };

    bool probe = false;
    auto* list = app.add_subcommand("list", "list the serial ports by name, opening none (with --probe: only those "
                                            "with a controller of this make, with its serial number and firmware "
                                            "version)");
    list->add_flag("--probe", probe, "keep only ports where a controller of this make answers");
    list->callback(run([&] { return run_list(probe); }));

    app.add_subcommand("info", "show the controller's device information, serial number and firmware version")
        ->callback(run([] { return run_info(); }));

    watch_options status_watch;
    auto* status = app.add_subcommand("status", "show the status record (with a profile: its position, speed and "
                                                "moving fields first, the position in its unit)");
    status->add_option("--watch", status_watch.interval_ms, "redraw every MS milliseconds (default 200) until Ctrl-C")
        ->expected(0, 1)
        ->check(positive_interval)
        ->type_name("MS");
    status->add_option("--count", status_watch.count, "with --watch: stop after N readings");
    bool status_all = false;
    status->add_flag("--all", status_all,
                     "one line for every controller discovery finds, each read side by side (with --watch: at each "
                     "refresh, each polled by itself, so that one that does not answer holds up no other)");
    status->callback(run([&] {
        if (status->count("--watch") && !status_watch.interval_ms) status_watch.interval_ms = 200;
        if (status_all || options.device_paths.size() > 1) {
            if (status_all && (!options.device_paths.empty() || options.serial_text)) {
                say(options.serial_text ? "--all or -s, not both" : "--all or -d, not both");
                return static_cast<int>(exit_bad_arguments);
            }
            std::vector<std::string> paths = options.device_paths;
            if (!each_port_once(paths)) return static_cast<int>(exit_bad_arguments);
            if (status_all)
                for (const port_entry& entry : list_ports(true)) paths.push_back(entry.path);
            if (status_watch.interval_ms) return watch_status_of_each(paths, status_watch);
            return run_status_each(paths);
        }
        return watch_readings({&reading("status")}, status_watch, "");
    }));

    std::string move_argument;
    bool move_watch = false;
    for (const bool relative : {false, true}) {
        auto* move = app.add_subcommand(relative ? "movr" : "move",
                                        relative ? "move by OFFSET from the current position" : "move to POS");
        move->add_option(relative ? "OFFSET" : "POS", move_argument,
                         "in the profile's unit (12.5, -0.25); without a profile or with --counts a 32-bit number "
                         "of counts (decimal or 0x hexadecimal). Outside the profile's limits nothing is sent")
            ->required();
        move->add_flag("--watch", move_watch,
                       "follow the position until the axis has arrived (within the profile's tolerance, standing "
                       "for its settle time) or stands elsewhere");
        move->callback(run([&, relative] { return run_move(relative, move_argument, move_watch); }));
    }

    const std::pair<const char*, std::pair<const char*, dcaxis_action>> actions[] = {
        {"stop", {"stop the motion", DCAXIS_STOP}},
        {"home", {"run the homing sequence", DCAXIS_HOME}},
        {"zero", {"make the current position zero", DCAXIS_ZERO}},
        {"left", {"run left until stopped", DCAXIS_LEFT}},
        {"right", {"run right until stopped", DCAXIS_RIGHT}},
        {"calibrate", {"start the controller's calibration", DCAXIS_CALIBRATE}},
    };
    bool action_watch = false;
    for (const auto& [name, action] : actions) {
        const std::string command_name = name;
        const auto code = action.second;
        auto* sub = app.add_subcommand(name, action.first);
        if (code == DCAXIS_LEFT || code == DCAXIS_RIGHT)
            sub->add_flag("--watch", action_watch, "follow the position until Ctrl-C, which stops the motor");
        sub->callback(run([command_name, code, &action_watch] {
            if (code == DCAXIS_STOP && options.device_paths.size() > 1)
                return each_port_once(options.device_paths) ? run_stop_each(options.device_paths)
                                                            : static_cast<int>(exit_bad_arguments);
            return run_action(command_name, code, action_watch);
        }));
    }

    auto* settings = app.add_subcommand("settings", "read and write the ten settings groups");
    settings->require_subcommand(1);
    settings->footer(groups_help());
    std::string group_name;
    auto* get = settings->add_subcommand("get", "show every group, or only GROUP");
    get->add_option("GROUP", group_name, "a group name (see below)");
    get->callback(run([&] { return run_settings_get(group_name); }));
    std::vector<std::string> assignments;
    auto* set = settings->add_subcommand(
        "set", "change fields of GROUP, read the group back and name every field the controller holds otherwise "
               "(exit 2)");
    set->add_option("GROUP", group_name, "a group name")->required();
    set->add_option("FIELD=VALUE", assignments, "fields to change; the others keep their values")->required();
    set->callback(run([&] { return run_settings_set(group_name, assignments); }));
    set->footer("Example: dcaxis settings set move setting1=3000 setting3=0x200\n"
                "         dcaxis settings set calibration 'coeffs_a[0]=-12'\n\n" + groups_help());
    std::string file_path;
    auto* save = settings->add_subcommand("save", "write all settings to FILE as JSON (- for standard output)");
    save->add_option("FILE", file_path, "the file")->required();
    save->callback(run([&] { return run_settings_save(file_path); }));
    auto* load = settings->add_subcommand(
        "load", "check FILE whole (nothing is sent if any line is wrong), then apply it group by group with a "
                "read-back of each (- for standard input)");
    load->add_option("FILE", file_path, "a file from settings save")->required();
    load->callback(run([&] { return run_settings_load(file_path); }));
    auto* diff = settings->add_subcommand(
        "diff", "compare what the controller holds with FILE field by field (- for standard input): exit 0 when "
                "equal, 2 when not");
    diff->add_option("FILE", file_path, "a file from settings save")->required();
    diff->callback(run([&] { return run_settings_diff(file_path); }));
    settings->add_subcommand("store", "make the controller save its current settings in its own store (\"save\")")
        ->callback(run([] { return run_action("settings store", DCAXIS_SAVE_SETTINGS); }));
    settings->add_subcommand("restore", "make the controller take its settings from its own store (\"read\")")
        ->callback(run([] { return run_action("settings restore", DCAXIS_READ_SETTINGS); }));

    watch_options telemetry_watch;
    std::string csv_path;
    auto* telemetry = app.add_subcommand("telemetry", "show the analog and chart telemetry");
    telemetry->add_option("--watch", telemetry_watch.interval_ms, "repeat every MS milliseconds (default 200) until Ctrl-C")
        ->expected(0, 1)
        ->check(positive_interval)
        ->type_name("MS");
    telemetry->add_option("--count", telemetry_watch.count, "with --watch: stop after N readings");
    telemetry->add_option("--csv", csv_path, "also log every reading to FILE, with UTC time stamps");
    telemetry->callback(run([&] {
        if (telemetry->count("--watch") && !telemetry_watch.interval_ms) telemetry_watch.interval_ms = 200;
        return watch_readings({&reading("analog"), &reading("chart")}, telemetry_watch, csv_path);
    }));

    auto* firmware = app.add_subcommand("firmware", "update or check the controller's firmware");
    firmware->require_subcommand(1);
    std::string image_path;
    std::optional<std::string> backup_path;
    bool no_backup = false;
    auto* update = firmware->add_subcommand(
        "update", "write a TI-TXT firmware image through the boot loader: saves all settings to a backup file "
                  "first, shows the progress, checks for the firmware afterwards");
    update->add_option("IMAGE", image_path, "the firmware image")->required();
    update->add_option("--backup", backup_path, "where to save the settings first (default: a new file here)");
    update->add_flag("--no-backup", no_backup,
                     "update without saving the settings first (a controller left in its boot loader cannot "
                     "give them)");
    update->callback(run([&] { return run_firmware_update(image_path, backup_path, no_backup); }));
    firmware->add_subcommand("check", "say whether the controller runs its firmware (and which version), or is in its "
                                      "boot loader and whether that holds a complete firmware")
        ->callback(run([] { return run_firmware_check(); }));

    auto* key = app.add_subcommand("key", "write a key to the boot loader");
    key->require_subcommand(1);
    std::string key_text;
    auto* key_write = key->add_subcommand("write", "reset the controller and write KEY to its boot loader");
    key_write->add_option("KEY", key_text, "a 32-bit number")->required();
    key_write->callback(run([&] { return run_key_write(key_text); }));

    auto* profile = app.add_subcommand("profile", "check a profile file, or show the profile in force");
    profile->require_subcommand(1);
    std::string profile_file;
    auto* profile_check = profile->add_subcommand("check", "read FILE and name every fault with its line and key "
                                                           "(exit 1 if any); no controller is opened");
    profile_check->add_option("FILE", profile_file, "a profile (TOML)")->required();
    profile_check->callback(run([&] { return run_profile_check(profile_file); }));
    profile->add_subcommand("show", "print the profile in force for the controller, with where it came from")
        ->callback(run([] { return run_profile_show(); }));

    app.add_subcommand("reset", "reset the controller into its boot loader")->callback(run([] { return run_reset(); }));
    dcaxis::ui::add_ui_command(app, chosen, [] {
        return dcaxis::ui::context{options.device_paths, options.serial_text, say,
                                   [] { return interrupts.load() > 0; }, options.profile_path};
    });

    auto* serial = app.add_subcommand("serial", "set the serial number");
    serial->require_subcommand(1);
    std::string serial_a, serial_b;
    auto* serial_set = serial->add_subcommand("set", "send the controller's two serial number values A and B");
    serial_set->add_option("A", serial_a, "first 32-bit value")->required();
    serial_set->add_option("B", serial_b, "second 32-bit value")->required();
    serial_set->callback(run([&] { return run_serial_set(serial_a, serial_b); }));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // CLI11 takes a mistyped command for a missing one; name it.
        for (int i = 1; i < argc; ++i) {
            const std::string word = argv[i];
            if (word == "-d" || word == "--device" || word == "-s" || word == "--serial") {
                ++i;
                continue;
            }
            if (word.empty() || word[0] == '-') continue;
            bool known = false;
            for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
                known = known || sub->get_name() == word;
            if (!known) {
                say("unknown command " + word + "; dcaxis --help lists the commands");
                return finish(exit_bad_arguments, early.json);
            }
            break;
        }
        // Help and the version go to standard output; an error is the tool's
        // own message, which -q leaves alone.
        std::ostringstream help, problem;
        const int code = app.exit(error, help, problem);
        std::fputs(help.str().c_str(), stdout);
        std::istringstream lines(problem.str());
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            if (line.rfind("Run with --help", 0) == 0) {  // a hint, not the error
                std::fprintf(stderr, "%s\n", line.c_str());
                continue;
            }
            say(line);
        }
        return finish(code == 0 ? exit_ok : exit_bad_arguments, early.json);
    }
    if (!chosen) return exit_bad_arguments;
    if (options.verbose > 0 && !options.quiet)
        dcaxis_set_log(write_library_line, options.verbose > 1 ? DCAXIS_LOG_FRAME : DCAXIS_LOG_OUTCOME, nullptr);
    prepare_terminal();
    count_interrupts(interrupts, stop_on_press);
    return finish(chosen(), options.json);
}
