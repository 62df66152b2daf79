// `dcaxis firmware update`: the library's update is one blocking call that
// holds the controller in its boot loader until the image's last line, so the
// tool saves the settings first, runs the call on a thread of its own, draws
// an estimated progress meanwhile and refuses to be stopped half-way by a
// first Ctrl-C.
#include <dcaxis_core.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "cli/core/firmware_estimate.h"
#include "cli/core/results.h"
#include "cli/core/settings_file.h"
#include "cli/tool/platform.h"
#include "cli/tool/tool.h"

namespace dcaxis::cli {
int run_firmware_update(const std::string& image_path, const std::optional<std::string>& backup_path, bool no_backup) {
    std::ifstream in(image_path, std::ios::binary);
    if (!in) {
        say("cannot read " + image_path);
        return exit_bad_arguments;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string image = content.str();
    const firmware_plan plan = plan_firmware_update(image);
    // The library resets the controller before it looks at the image; an image
    // it would refuse half-way is better refused before the reset.
    if (!plan.closed) {
        say(image_path + ": no closing \"q\" line (or a line without its line end): not a usable image; nothing was sent");
        return exit_bad_arguments;
    }
    if (image.size() > 0x7FFFFFFFu) {
        say(image_path + ": too large");
        return exit_bad_arguments;
    }

    opened chosen = open_chosen(true);
    if (!chosen.device) return chosen.exit;
    dcaxis_controller* const device = chosen.device->get();
    const std::string path = dcaxis_path(device);

    std::string backup;
    if (!no_backup) {
        settings_snapshot snapshot;
        std::string failed;
        if (read_settings(device, snapshot, &failed) != DCAXIS_DONE) {
            report_failure("saving the settings before the update (reading the " + failed + ")", device);
            say("nothing was sent. A controller already in its boot loader cannot give its settings: "
                "update it with --no-backup, then load a backup you have");
            return exit_failed;
        }
        backup = backup_path.value_or(backup_file_name(snapshot.serial_number));
        std::ofstream out(backup, std::ios::binary | std::ios::trunc);
        out << settings_text(snapshot);
        out.close();
        if (!out) {
            say("cannot write the backup " + backup + "; nothing was sent");
            return exit_failed;
        }
        say("settings saved to " + backup);
    }

    const double estimate = estimated_update_seconds(plan);
    say(plan_words(plan, estimate));

    std::atomic<bool> finished{false};
    dcaxis_result result = DCAXIS_DONE;
    std::thread worker([&] {
        result = dcaxis_update_firmware(device, image.data(), static_cast<uint32_t>(image.size()), nullptr, nullptr);
        finished.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool terminal = is_terminal(stderr);
    int interrupts_seen = interrupts.load();
    int last_step = -1;
    const auto draw = [&](bool done) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const update_progress progress = progress_after(estimate, elapsed, done);
        if (terminal) {
            std::fprintf(stderr, "\r%s\033[K%s", progress_line(progress).c_str(), done ? "\n" : "");
        } else {
            // Not a terminal: a line per tenth, and the last one.
            const int step = static_cast<int>(progress.fraction * 10);
            if (step == last_step && !done) return progress;
            last_step = step;
            std::fprintf(stderr, "%s\n", progress_line(progress).c_str());
        }
        std::fflush(stderr);
        return progress;
    };
    while (!finished.load()) {
        const update_progress progress = draw(false);
        const int now_seen = interrupts.load();
        if (now_seen != interrupts_seen) {
            interrupts_seen = now_seen;
            if (now_seen >= 2) {
                say("\nupdate abandoned: the controller is left in its boot loader without a complete firmware; "
                    "run the same update again to recover");
                std::_Exit(exit_failed);
            }
            say(std::string(terminal ? "\n" : "") +
                "the update goes on: stopping now would leave the controller in its boot loader without a "
                "complete firmware. About " + minutes_seconds(progress.remaining) +
                " left by estimate; press Ctrl-C again to abandon it anyway");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    draw(true);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    say("the update took " + minutes_seconds(took) + " (estimated " + minutes_seconds(estimate) + ")");

    if (result != DCAXIS_DONE) {
        report_failure("the update", device);
        say("The controller is most likely in its boot loader, without a complete firmware, and does not answer "
            "normal commands. To recover:");
        say("  1. retry: dcaxis -d " + path + " firmware update " + image_path + " --no-backup");
        if (!backup.empty()) say("  2. once that succeeds, restore the settings: dcaxis -d " + path + " settings load " + backup);
        return exit_failed;
    }
    int32_t present = 0;
    if (dcaxis_has_firmware(device, &present) != DCAXIS_DONE) {
        report_failure("the firmware query after the update", device);
        return exit_failed;
    }
    if (!present) {
        say("the boot loader took the image but reports no firmware; retry the update" +
            (backup.empty() ? std::string() : ", then restore the settings from " + backup));
        return exit_failed;
    }
    say("firmware updated; the controller reports a firmware present");
    return exit_ok;
}

}  // namespace dcaxis::cli
