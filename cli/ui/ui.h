// `dcaxis ui`: the browser panel served by the tool itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace dcaxis::ui {

// What the panel takes from the program that starts it.
struct context {
    std::vector<std::string> device_paths;   // the ports named; the panel opens each
    std::optional<std::string> serial_text;  // else the controller with this serial number
    std::function<void(const std::string&)> say;  // one line for the user, on standard error
    std::function<bool()> interrupted;            // true once the user asked to end (Ctrl-C)
    std::string profile_path;  // --profile; empty: DCAXIS_PROFILE, else each controller's by its serial number
};

struct options {
    std::vector<std::string> devices;   // the ports opened at the start; none: choose in the panel
    std::string listen = "127.0.0.1";   // only loopback unless asked
    int port = 0;                       // 0: any free port
    int rate = 20;                      // status and telemetry polls per second
    bool open_browser = true;
};

// Serves the panel until the host's request to end or `context.interrupted`;
// returns the process exit code.
int run(const options& options, const context& context);

// Registers the "ui" sub-command on the tool's command line; parsing it sets
// `chosen` to the panel's run, which asks `context` for the rest (the
// controller chosen on the command line among it) only then.
void add_ui_command(CLI::App& app, std::function<int()>& chosen, std::function<context()> context);

}  // namespace dcaxis::ui
