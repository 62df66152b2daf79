#include <CLI/CLI.hpp>

#include "cli/ui/ui.h"

namespace dcaxis::ui {

void add_ui_command(CLI::App& app) {
    auto opt = std::make_shared<options>();
    CLI::App* ui = app.add_subcommand("ui", "Serve the control panel to a browser on this machine");
    ui->add_option("-d,--device", opt->device, "Port of the controller (default: the first one discovery finds)");
    ui->add_option("--listen", opt->listen,
                   "Address to listen on (default 127.0.0.1; anything else lets other machines reach the panel)");
    ui->add_option("--port", opt->port, "TCP port (default: any free port)")->check(CLI::Range(0, 65535));
    ui->add_option("--rate", opt->rate, "Status and telemetry polls per second")->check(CLI::Range(1, 100));
    ui->add_flag("!--no-browser", opt->open_browser, "Only print the address; open no browser");
    ui->final_callback([opt] { throw CLI::RuntimeError(run(*opt)); });
}

}  // namespace dcaxis::ui
