// `dcaxis ui`: the browser panel served by the tool itself.
#pragma once

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace dcaxis::ui {

struct options {
    std::string device;                 // the port; empty: choose one in the panel
    std::string listen = "127.0.0.1";   // only loopback unless asked
    int port = 0;                       // 0: any free port
    int rate = 20;                      // status and telemetry polls per second
    bool open_browser = true;
};

// Serves the panel until SIGINT or SIGTERM; returns the process exit code.
int run(const options& options);

// Registers the "ui" sub-command on the tool's command line; parsing it sets
// `chosen` to the panel's run. The controller is the tool's -d or -s choice.
void add_ui_command(CLI::App& app, std::function<int()>& chosen);

}  // namespace dcaxis::ui
