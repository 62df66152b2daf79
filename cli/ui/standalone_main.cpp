// The dcaxis tool with only its "ui" sub-command, for builds without the rest
// of the command line.
#include <CLI/CLI.hpp>

#include "cli/ui/ui.h"

int main(int argc, char** argv) {
    CLI::App app{"dcaxis: drive a DC-motor axis controller"};
    app.require_subcommand(1);
    dcaxis::ui::add_ui_command(app);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
