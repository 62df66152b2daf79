#include <CLI/CLI.hpp>

#include "cli/core/device_select.h"
#include "cli/core/records.h"
#include "cli/exit_codes.h"
#include "cli/ui/ui.h"

namespace dcaxis::ui {
namespace {

// Every port named, the controller with the serial number, or the only
// controller present. Without one the panel still starts: its picker finds
// and opens a controller.
int serve(options opt, const context& context) {
    // The serial text is checked even when ports are named, so a malformed one ends the command
    // either way; it takes part in the selection only when no port is named.
    std::optional<int32_t> serial;
    if (context.serial_text) {
        std::string reason;
        serial = cli::parse_value(*context.serial_text, &reason);
        if (!serial) {
            context.say("--serial " + *context.serial_text + ": " + reason);
            return cli::exit_bad_arguments;
        }
    }
    if (!context.device_paths.empty()) {
        opt.devices = context.device_paths;
    } else {
        cli::device_selection selection = cli::select_device(std::nullopt, serial);
        if (selection.outcome == cli::selection_outcome::found) {
            opt.devices = {selection.path};
        } else {
            context.say("dcaxis ui: " + selection.message + "; choose a device in the panel");
        }
    }
    return run(opt, context);
}

}  // namespace

void add_ui_command(CLI::App& app, std::function<int()>& chosen, std::function<context()> context) {
    auto opt = std::make_shared<options>();
    CLI::App* ui = app.add_subcommand("ui", "serve the control panel to a browser (until Ctrl-C)");
    ui->add_option("--listen", opt->listen,
                   "address to listen on (default 127.0.0.1; 0.0.0.0, :: or a network address lets other machines "
                   "reach the panel: anyone who reaches the port and has the token drives the motor)");
    ui->add_option("--port", opt->port, "TCP port (default: any free port)")->check(CLI::Range(0, 65535));
    ui->add_option("--rate", opt->rate, "status and telemetry polls per second (default 20)")->check(CLI::Range(1, 100));
    // A callback rather than a negated flag, whose help would show its default as "{false}".
    ui->add_flag_callback("--no-browser", [opt] { opt->open_browser = false; }, "only print the address; open no browser");
    ui->callback([&chosen, opt, context] {
        chosen = [opt, context] { return serve(*opt, context()); };
    });
}

}  // namespace dcaxis::ui
