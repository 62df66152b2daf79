// The tool's "ui" in a build made without the panel; DCAXIS_UI_WHY_NOT, from
// the build, says why.
#include <CLI/CLI.hpp>

#include "cli/exit_codes.h"
#include "cli/ui/ui.h"

namespace dcaxis::ui {

void add_ui_command(CLI::App& app, std::function<int()>& chosen, std::function<context()> context) {
    // Whatever options follow (the panel's, which this build does not know),
    // the answer is the same: no panel, and why.
    auto* ui = app.add_subcommand("ui", "the browser panel (missing from this build)");
    ui->fallthrough(false)->allow_extras();
    ui->callback([&chosen, context] {
        chosen = [context] {
            context().say("dcaxis ui: this build has no browser panel: " DCAXIS_UI_WHY_NOT);
            return static_cast<int>(cli::exit_failed);
        };
    });
}

}  // namespace dcaxis::ui
