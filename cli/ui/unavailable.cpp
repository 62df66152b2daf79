// The tool's "ui" in a Windows build made without cpp-httplib's header.
#include <CLI/CLI.hpp>

#include "cli/exit_codes.h"
#include "cli/ui/ui.h"

namespace dcaxis::ui {

void add_ui_command(CLI::App& app, std::function<int()>& chosen, std::function<context()> context) {
    app.add_subcommand("ui", "the browser panel (missing from this build)")->callback([&chosen, context] {
        chosen = [context] {
            context().say("dcaxis ui: this build has no browser panel: it was built without cpp-httplib's httplib.h, "
                          "which scripts/setup.sh all puts into build/deps/cpp-httplib");
            return static_cast<int>(cli::exit_failed);
        };
    });
}

}  // namespace dcaxis::ui
