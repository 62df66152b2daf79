/*
 * Predicts how long a firmware update takes and words its progress. The image text is first split
 * into counts of section lines, data lines and data characters; those counts and the line's timing
 * give a total in seconds. While the update runs, the elapsed time is set against that total to
 * get a fraction, which is then drawn as a bar. Nothing here talks to a controller.
 */
#include "cli/core/firmware_estimate.h"

#include <algorithm>
#include <cmath>

namespace dcaxis::cli {
namespace {

bool is_terminator(char c) { return c == '\r' || c == '\n'; }

// A service frame is its command word, a 16-bit length, the payload and a
// CRC-16; every acknowledgement is six bytes.
constexpr double frame_overhead_bytes = 6;
constexpr double acknowledgement_bytes = 6;

}  // namespace

firmware_plan plan_firmware_update(std::string_view image) {
    firmware_plan plan;
    std::size_t start = 0;
    while (start < image.size()) {
        std::size_t end = start;
        while (end < image.size() && !is_terminator(image[end])) ++end;
        if (end == image.size()) break;  // no terminator: the update stops here as damaged
        const std::string_view line = image.substr(start, end - start);
        if (!line.empty() && line[0] == 'q') {
            plan.closed = true;
            break;
        }
        if (!line.empty() && line[0] == '\0') break;
        if (!line.empty() && line[0] == '@') {
            ++plan.section_lines;
        } else {
            // An empty line can only come from a terminator at the very start of the image, since
            // runs are skipped below; it counts as a data line of no characters.
            ++plan.data_lines;
            plan.data_bytes += static_cast<long>(line.size());
        }
        start = end;
        while (start < image.size() && is_terminator(image[start])) ++start;
    }
    return plan;
}

double estimated_update_seconds(const firmware_plan& plan, const line_timing& timing) {
    const double reset = 4 * timing.seconds_per_byte + 0.050;
    const double plain_exchange = (frame_overhead_bytes + acknowledgement_bytes) * timing.seconds_per_byte +
                                  timing.seconds_per_exchange;
    const double connect = plain_exchange, disconnect = plain_exchange;
    // With the default timing a plain exchange is 12 bytes and the turnaround, about 3.1 ms, so a
    // section costs about 504 ms, nearly all of it the wait.
    const double sections = plan.section_lines * (plain_exchange + 8 * timing.seconds_per_byte + 0.500);
    const double data = plan.data_lines * plain_exchange + static_cast<double>(plan.data_bytes) * timing.seconds_per_byte;
    return reset + connect + sections + data + disconnect;
}

update_progress progress_after(double estimated_seconds, double elapsed_seconds, bool finished) {
    update_progress progress{};
    progress.elapsed = std::max(0.0, elapsed_seconds);
    if (finished) {
        progress.fraction = 1;
        return progress;
    }
    // The floor keeps the division below from meeting zero. With an estimate of 10 s and 12 s
    // elapsed, the fraction stays at 0.99 and the remaining time at 0.
    const double total = std::max(estimated_seconds, 0.001);
    progress.fraction = std::min(progress.elapsed / total, 0.99);
    progress.remaining = std::max(0.0, total - progress.elapsed);
    return progress;
}

std::string minutes_seconds(double seconds) {
    // Rounded before the split, so that 59.6 gives "1:00" and not "0:60".
    const long whole = std::lround(std::max(0.0, seconds));
    const long s = whole % 60;
    return std::to_string(whole / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

std::string progress_line(const update_progress& progress, int bar_width) {
    // The fraction must lie within 0 and 1, or one of the two lengths goes negative and its cast
    // becomes huge. At 0.5 and width 30, 15 cells are filled.
    const int filled = static_cast<int>(progress.fraction * bar_width);
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(bar_width - filled), '.') + "] ";
    const int percent = static_cast<int>(progress.fraction * 100);
    line += (percent < 10 ? "  " : percent < 100 ? " " : "") + std::to_string(percent) + "%";
    line += "  elapsed " + minutes_seconds(progress.elapsed);
    if (progress.fraction < 1) line += "  remaining about " + minutes_seconds(progress.remaining) + " (estimate)";
    return line;
}

std::string plan_words(const firmware_plan& plan, double estimated_seconds) {
    return "writing " + std::to_string(plan.section_lines) + " sections, " + std::to_string(plan.data_lines) +
           " data lines; about " + minutes_seconds(estimated_seconds) + " by estimate";
}

}  // namespace dcaxis::cli
