// `dcaxis firmware update`: the library's update is one blocking call that
// holds the controller in its boot loader until the image's last line, so the
// tool checks the image and saves the settings first, runs the call on a
// thread of its own, draws an estimated progress meanwhile and refuses to be
// stopped half-way by a first Ctrl-C.
#include <dcaxis_core.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "cli/core/firmware_estimate.h"
#include "cli/core/results.h"
#include "cli/core/settings_file.h"
#include "cli/tool/platform.h"
#include "cli/tool/tool.h"

namespace dcaxis::cli {
namespace {

// The core checks an image whole before its update resets the controller,
// and its first progress report comes between the two: a report that cancels
// there has the check run and nothing sent.
int32_t cancel_at_first_report(void*, uint32_t, uint32_t) { return 1; }

// Whether the core would take `image`: nothing is sent either way. Empty
// when it would; else why not, with the line.
std::string image_refusal(dcaxis_controller* device, const std::string& image) {
    const dcaxis_result result = dcaxis_update_firmware(device, image.data(), static_cast<uint32_t>(image.size()),
                                                        cancel_at_first_report, nullptr);
    if (result == DCAXIS_CANCELLED) return {};
    return last_outcome_words(device);
}

// The update's own thread reports to the one that draws the progress.
struct update_run {
    std::atomic<bool> started{false};  // the check passed: the reset follows
    std::atomic<bool> finished{false};
    dcaxis_outcome outcome{};  // the update's, read on its own thread; set before `finished`
};

// The first report comes before the reset: a Ctrl-C until then cancels the
// update with nothing sent; from then on it runs to its end.
int32_t note_start(void* context, uint32_t sent, uint32_t) {
    if (sent != 0) return 0;
    if (interrupts.load() > 0) return 1;
    static_cast<update_run*>(context)->started.store(true);
    return 0;
}

}  // namespace

int run_firmware_update(const std::string& image_path, const std::optional<std::string>& backup_path, bool no_backup) {
    std::string image;
    if (const auto why = read_bounded(image_path, max_image_bytes, image)) {
        say("cannot read " + shown_file(image_path) + ": " + *why + "; nothing was sent");
        return exit_bad_arguments;
    }
    if (image.size() > max_image_bytes) {
        say(shown_file(image_path) + ": larger than " + std::to_string(max_image_bytes / (1024 * 1024)) +
            " MiB, more than a controller's firmware; nothing was sent");
        return exit_bad_arguments;
    }
    const firmware_plan plan = plan_firmware_update(image);

    // Opened without the handshake first: nothing is sent until the image
    // has passed the check.
    opened chosen = open_chosen(true);
    if (!chosen.device) return chosen.exit;
    const std::string path = dcaxis_path(chosen.device->get());
    const std::string retry = "dcaxis -d " + path + " firmware update " + image_path + " --no-backup";

    // The image the controller's boot loader would refuse only once it has
    // erased the firmware held is refused here, before the reset.
    // Under -v the core's line for this check reads "update firmware: cancelled".
    if (options.verbose > 0 && !options.quiet) say("checking the image through the core, which sends nothing");
    if (const std::string refusal = image_refusal(chosen.device->get(), image); !refusal.empty()) {
        say(shown_file(image_path) + ": " + refusal);
        say("nothing was sent; the controller is untouched");
        return exit_bad_arguments;
    }
    if (!no_backup) {
        // A backup needs the controller's normal protocol: the open with its
        // handshake recognises one that answers only its boot loader before
        // anything else is asked of it.
        chosen.device.reset();
        chosen = open_path(path, false);
        for (const std::string& line : chosen.lines) say(line);
        if (!chosen.device) {
            if (chosen.in_boot_loader)
                say("nothing was sent: a controller in its boot loader cannot give its settings for a backup; "
                    "update it without one: " + retry);
            return chosen.exit;
        }
    }
    dcaxis_controller* const device = chosen.device->get();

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
    const auto recovery = [&] {
        say("  1. retry: " + retry);
        if (!backup.empty()) say("  2. once that succeeds, restore the settings: dcaxis -d " + path + " settings load " + backup);
    };

    const double estimate = estimated_update_seconds(plan);
    say(plan_words(plan, estimate));

    update_run run;
    dcaxis_result result = DCAXIS_DONE;
    std::thread worker([&] {
        result = dcaxis_update_firmware(device, image.data(), static_cast<uint32_t>(image.size()), note_start, &run);
        // The outcome is this thread's own: the core keeps one per thread.
        dcaxis_last_outcome(device, &run.outcome);
        run.finished.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    const bool terminal = is_terminal(stderr);
    int interrupts_seen = interrupts.load();
    int last_step = -1;
    bool drawn = false;  // a progress line stands unfinished on the terminal
    const auto draw = [&](bool done) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const update_progress progress = progress_after(estimate, elapsed, done);
        if (terminal) {
            std::fprintf(stderr, "\r%s\033[K%s", progress_line(progress).c_str(), done ? "\n" : "");
            drawn = !done;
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
    const auto end_line = [&] {
        if (drawn) std::fprintf(stderr, "\n");
        drawn = false;
    };
    while (!run.finished.load()) {
        if (!run.started.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const update_progress progress = draw(false);
        const int now_seen = interrupts.load();
        if (now_seen != interrupts_seen) {
            interrupts_seen = now_seen;
            end_line();
            if (now_seen >= 2) {
                say("update abandoned: the controller is left in its boot loader without a complete firmware; "
                    "to recover:");
                recovery();
                std::_Exit(exit_failed);
            }
            say("the update goes on: stopping now would leave the controller in its boot loader without a "
                "complete firmware. About " + minutes_seconds(progress.remaining) +
                " left by estimate; press Ctrl-C again to abandon it anyway");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    const std::string words = outcome_words(run.outcome, path, dcaxis_timeout(device));
    if (!run.started.load()) {
        // Refused or cancelled before the reset: nothing went out.
        if (result == DCAXIS_CANCELLED) {
            say("Ctrl-C before the update began: nothing was sent; the controller is untouched");
            return exit_interrupted;
        }
        say("the update failed: " + words);
        say("nothing was sent; the controller is untouched");
        return result == DCAXIS_DAMAGED_IMAGE || result == DCAXIS_BAD_ARGUMENT ? exit_bad_arguments : exit_failed;
    }
    if (result == DCAXIS_DONE) draw(true);
    end_line();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    say("the update took " + minutes_seconds(took) + " (estimated " + minutes_seconds(estimate) + ")");

    if (result != DCAXIS_DONE) {
        say("the update failed: " + words);
        say("The controller is most likely in its boot loader, without a complete firmware, and does not answer "
            "normal commands. To recover:");
        recovery();
        return exit_failed;
    }
    int32_t present = 0;
    if (dcaxis_has_firmware(device, &present) != DCAXIS_DONE) {
        report_failure("the firmware query after the update", device);
        return exit_failed;
    }
    if (!present) {
        say("the boot loader took the image but reports no firmware; retry: " + retry +
            (backup.empty() ? std::string() : ", then restore the settings from " + backup));
        return exit_failed;
    }
    say("firmware updated; the boot loader reports a firmware present");
    return exit_ok;
}

}  // namespace dcaxis::cli
