// Standing between a program and a real controller (dcaxis-sim --spy PORT):
// the port is opened with the controller's line settings (115200 baud, 8 data
// bits, no parity, two stop bits, no flow control), the program gets a pty,
// and every byte goes on unchanged both ways while the frames are traced.
#pragma once

#include <string>

#include "sim/framing.h"

namespace dcaxis::sim {

class trace_writer;

class line_spy {
public:
    // Opens `port` and a pty; throws std::runtime_error when either fails.
    line_spy(const std::string& port, trace_writer* trace);
    ~line_spy();
    line_spy(const line_spy&) = delete;
    line_spy& operator=(const line_spy&) = delete;

    const std::string& path() const { return path_; }
    // Forwards until `stop_fd` becomes readable (0) or the port fails or goes
    // away (1, with `error` set).
    int run(int stop_fd, std::string& error);

private:
    void from_host(const uint8_t* data, std::size_t count, sim_clock::time_point at);
    void from_controller(const uint8_t* data, std::size_t count, sim_clock::time_point at);

    trace_writer* trace_;
    std::string path_;
    int port_ = -1;
    int master_ = -1;
    int slave_ = -1;
    // The frames as the controller cuts them, and the reply awaited.
    bytes host_pending_;
    sim_clock::time_point host_last_{};
    bool service_ = false;
    bytes request_;
    std::size_t reply_length_ = 0;
    bytes reply_pending_;
    sim_clock::time_point reply_first_{};
};

}  // namespace dcaxis::sim
