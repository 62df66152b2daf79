// How long a firmware update will take, worked out before it starts. The
// library's update is one blocking call that reports nothing while it runs, so
// a progress display can only compare the time elapsed with this estimate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dcaxis::cli {

// The largest image the tool reads. A controller's whole 32-bit address
// space could in principle take gigabytes of text, but the text goes over the
// line at 115200 baud: 16 MiB take about 27 minutes on the wire alone, far
// more than any firmware a controller of this kind holds, and reading more
// would only cost the host its memory.
inline constexpr std::size_t max_image_bytes = 16 * 1024 * 1024;

// The frames an image makes, split by the same line rules as the library's
// update (any run of CR and LF separates two lines; "q" closes, "@" opens a
// section, anything else is data; nothing after the closing line counts).
struct firmware_plan {
    int section_lines = 0;
    int data_lines = 0;
    long data_bytes = 0;  // the characters of every data line together
    bool closed = false;  // a closing line was found (the update can succeed)
};
firmware_plan plan_firmware_update(std::string_view image);

// The line's cost: 115200 baud with 8 data bits and 2 stop bits is 11 bits per
// byte; and a turnaround per exchange (USB adapter and controller latency).
struct line_timing {
    double seconds_per_byte = 11.0 / 115200.0;
    double seconds_per_exchange = 0.002;
};

// Every frame's bytes and reply at the line rate, the turnaround of every
// exchange, and the waits the update makes: 50 ms after the reset and 500 ms
// after each section line.
double estimated_update_seconds(const firmware_plan& plan, const line_timing& timing = {});

struct update_progress {
    double fraction;   // 0 to 1; held below 1 until the call has returned
    double elapsed;    // seconds
    double remaining;  // seconds, by the estimate; 0 once it is overdue
};
update_progress progress_after(double estimated_seconds, double elapsed_seconds, bool finished);

// "[#########.........]  45%  elapsed 0:04  remaining about 0:05 (estimate)"
std::string progress_line(const update_progress& progress, int bar_width = 30);

// "writing 4 sections, 4 data lines; about 0:03 by estimate": what an
// update is about to do, before it starts.
std::string plan_words(const firmware_plan& plan, double estimated_seconds);

// "1:05" for 65 seconds.
std::string minutes_seconds(double seconds);

}  // namespace dcaxis::cli
