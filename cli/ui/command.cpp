#include <CLI/CLI.hpp>

#include "cli/core/device_select.h"
#include "cli/core/records.h"
#include "cli/tool/tool.h"
#include "cli/ui/ui.h"

namespace dcaxis::ui {
namespace {

// The tool's -d or -s, or the only controller present. Without one the panel
// still starts: its picker finds and opens a controller.
int serve(options opt) {
    std::optional<int32_t> serial;
    if (cli::options.serial_text) {
        std::string reason;
        serial = cli::parse_value(*cli::options.serial_text, &reason);
        if (!serial) {
            cli::say("--serial " + *cli::options.serial_text + ": " + reason);
            return cli::exit_bad_arguments;
        }
    }
    if (!cli::options.device_paths.empty()) {
        opt.device = cli::options.device_paths.front();
    } else {
        cli::device_selection selection = cli::select_device(std::nullopt, serial);
        if (selection.outcome == cli::selection_outcome::found) {
            opt.device = selection.path;
        } else {
            cli::say("dcaxis ui: " + selection.message + "; choose a device in the panel");
        }
    }
    return run(opt);
}

}  // namespace

void add_ui_command(CLI::App& app, std::function<int()>& chosen) {
    auto opt = std::make_shared<options>();
    CLI::App* ui = app.add_subcommand("ui", "serve the control panel to a browser on this machine (until Ctrl-C)");
    ui->add_option("--listen", opt->listen,
                   "address to listen on (default 127.0.0.1; any other lets other machines reach the panel)");
    ui->add_option("--port", opt->port, "TCP port (default: any free port)")->check(CLI::Range(0, 65535));
    ui->add_option("--rate", opt->rate, "status and telemetry polls per second (default 20)")->check(CLI::Range(1, 100));
    ui->add_flag("!--no-browser", opt->open_browser, "only print the address; open no browser");
    ui->callback([&chosen, opt] {
        chosen = [opt] { return serve(*opt); };
    });
}

}  // namespace dcaxis::ui
