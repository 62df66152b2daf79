// The Windows tool's "ui": the panel's HTTP server is built on Linux only.
#include <CLI/CLI.hpp>

#include "cli/exit_codes.h"
#include "cli/tool/tool.h"
#include "cli/ui/ui.h"

namespace dcaxis::ui {

void add_ui_command(CLI::App& app, std::function<int()>& chosen) {
    app.add_subcommand("ui", "the browser panel (in the Linux build only)")->callback([&chosen] {
        chosen = [] {
            cli::say("dcaxis ui: this build has no browser panel; run dcaxis ui on Linux");
            return static_cast<int>(cli::exit_failed);
        };
    });
}

}  // namespace dcaxis::ui
