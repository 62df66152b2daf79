// Frames in words: what --trace and --spy print. Each frame is named by its
// command (four-letter code, or the boot loader's command word), its fields
// by the names the public header gives them (state, status1.., setting1..,
// value1..), and its checksum as good or bad.
//
// A trace line:  SECONDS #N DIRECTION DECODED [HEX]
//   SECONDS    since the trace began, monotonic clock, microsecond digits;
//              the time the frame's last byte was received or sent
//   N          the controller (or, for --spy, 0)
//   DIRECTION  "host>" for a frame from the host, "<ctrl" for one from the controller
// A reply line ends with "in MS ms", the time from its first byte to its last.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "sim/framing.h"

namespace dcaxis::sim {

// `service`: the frame belongs to the boot loader's protocol. A reply is
// decoded against the request it answers.
std::string describe_request(const bytes& frame, bool service);
std::string describe_reply(const bytes& reply, const bytes& request, bool service);

class trace_writer {
public:
    // Writes to `file` ("-" or empty: standard error); throws std::runtime_error
    // when it cannot be opened.
    explicit trace_writer(const std::string& file);
    ~trace_writer();
    trace_writer(const trace_writer&) = delete;
    trace_writer& operator=(const trace_writer&) = delete;

    void request(int controller, const bytes& frame, bool service, sim_clock::time_point at);
    void reply(int controller, const bytes& reply, const bytes& request, bool service, sim_clock::time_point first,
               sim_clock::time_point last);
    // Bytes that fit no frame (unasked bytes from the controller, a cut-off request).
    void loose(int controller, bool from_host, const bytes& data, sim_clock::time_point at);
    void note(int controller, const std::string& text, sim_clock::time_point at);

private:
    void line(int controller, const char* direction, const std::string& text, const bytes& data,
              sim_clock::time_point at, const std::string& tail = {});

    std::mutex mutex_;
    std::FILE* out_;
    bool owned_;
    sim_clock::time_point began_ = sim_clock::now();
};

}  // namespace dcaxis::sim
