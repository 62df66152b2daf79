// What the sub-commands share: the global options, the message stream, opening
// the chosen controller and reporting a failed call.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <dcaxis_core.hpp>
#include <nlohmann/json.hpp>

#include "cli/core/records.h"
#include "cli/exit_codes.h"

namespace dcaxis::cli {

struct global_options {
    std::vector<std::string> device_paths;  // -d, each time it is given
    std::optional<std::string> serial_text;
    bool quiet = false;
    int verbose = 0;  // -v: the core's warnings and errors on standard error; -vv: its frames too
    bool json = false;
    bool raw = false;
    bool stop_on_interrupt = true;  // Ctrl-C during a watched motion stops the motor
    std::string profile_path;       // --profile; empty: DCAXIS_PROFILE, else the search by serial number
    bool counts = false;            // --counts: positions in counts even where a profile gives a unit
    // How long a watch waits for its controller after a loss (0: not at all);
    // unset: 10 s for a controller chosen by its serial number (-s), none for a path.
    std::optional<int> replug_wait_ms;
};

extern global_options options;
// Ctrl-C presses since the program started.
extern std::atomic<int> interrupts;
// The port this thread last opened: the frames -vv shows name it.
extern thread_local std::string thread_port;

void say(const std::string& line);  // one line on standard error

// Opens the controller chosen by -d/-s (or the only one present): with the
// initialisation handshake, unless `raw` (or --raw) asks for the port alone.
// On failure says why and returns the exit code.
struct opened {
    std::optional<dcaxis::controller> device;
    int exit = exit_ok;
    std::vector<std::string> lines;  // open_path: what went wrong, not yet said, each beginning "PATH: "
    bool in_boot_loader = false;     // the open failed: the controller answers only its boot loader
    std::string path;                // the port opened, or tried
};
opened open_chosen(bool raw);
// Opens the controller at `path` as open_chosen does, saying nothing: safe
// beside other threads doing the same on other paths.
opened open_path(const std::string& path, bool raw);

// Reads the file at `path` ("-": standard input) into `text`, at most
// `limit` bytes and one more, so that the caller can tell a file that is too
// large without holding all of it (or waiting for the end of an endless
// one). Returns why it cannot be read (the system's words), or nothing.
std::optional<std::string> read_bounded(const std::string& path, std::size_t limit, std::string& text);
// "standard input" for "-", else the path.
std::string shown_file(const std::string& path);

// Says "what failed: <the device's last outcome in words>" and returns exit_failed.
int report_failure(const std::string& what, const dcaxis_controller* device);

// A record as "name  value" lines, or as a JSON object.
std::string fields_text(const record_group& group, const std::vector<int32_t>& values, const std::string& indent = "");
nlohmann::ordered_json fields_json(const record_group& group, const std::vector<int32_t>& values);

void print_json(const nlohmann::ordered_json& value);

// The firmware sub-command's update (firmware_update.cpp).
int run_firmware_update(const std::string& image_path, const std::optional<std::string>& backup_path, bool no_backup);

}  // namespace dcaxis::cli
