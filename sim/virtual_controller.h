// A virtual controller behind a pseudo-terminal: the protocol engine, a thread
// that serves the pty's master side, and the delivery faults (silence, partial
// or split replies, hang-up, stale bytes). The library opens the slave path as
// it would open a real port.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sim/protocol_engine.h"

namespace dcaxis::sim {

class trace_writer;

// The serial line's pace: 115200 baud, 11 bits a byte (start, 8 data, parity
// or a second stop bit, stop), so one byte every 95.49 microseconds.
constexpr std::chrono::nanoseconds byte_time{1'000'000'000LL * 11 / 115200};

struct controller_options {
    // Every byte of a request arrives, and every byte of a reply leaves, at
    // the line's pace; a reply starts `turnaround` after its request's last
    // byte. Deadlines are absolute on the monotonic clock, so the delays of
    // waking up do not add up over a frame.
    bool paced = false;
    std::chrono::microseconds turnaround{0};
    trace_writer* trace = nullptr;  // frames both ways, when set
    int index = 0;                  // the controller's number in the trace
};

class virtual_controller {
public:
    explicit virtual_controller(controller_options options = {});  // throws std::runtime_error when no pty can be had
    ~virtual_controller();
    virtual_controller(const virtual_controller&) = delete;
    virtual_controller& operator=(const virtual_controller&) = delete;

    const std::string& path() const { return path_; }
    protocol_engine& engine() { return engine_; }

    // Bytes that reach the host's receive buffer without a request; returns
    // once they are queued there.
    void send_unsolicited(const bytes& data);
    // The line goes away for good, as when the cable is pulled: its path
    // is gone, and its pty's number stays taken while this controller lives,
    // so that a host that opens the path again finds nothing rather than a
    // pty another program has just made.
    void hang_up();
    bool hung_up() const { return master_ < 0; }

    // One line of the control language (see control.cpp); returns "ok ..." or
    // "error ...". The same language drives the simulator from outside.
    std::string control(std::string_view line);

private:
    void serve();
    // Sends the reply as its fault says; the bytes that left.
    bytes deliver(const protocol_engine::answer& answer, sim_clock::time_point earliest);
    // Writes `data`, at the line's pace when paced, starting no sooner than
    // `earliest`, which it moves on; when its first byte left.
    // `completes`: these bytes end the reply.
    sim_clock::time_point send(const uint8_t* data, std::size_t count, sim_clock::time_point& earliest,
                               bool completes);
    // The master side alone: the path goes, the slave keeps the number.
    void hang_up_line();

    controller_options options_;
    protocol_engine engine_;
    std::string path_;
    std::atomic<int> master_{-1};
    int slave_ = -1;  // kept open so the pty lives between the host's opens, and its number after a hang-up
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    sim_clock::time_point receive_free_{};   // when the line towards the controller is next idle
    sim_clock::time_point transmit_free_{};  // the same towards the host
    // The request whose reply is on its way: its interval is noted just
    // before the reply's last byte is written (note_reply_ending), when the
    // host cannot yet have the whole reply, nor so have let another call go.
    // Noted later, a busy machine could let the host's next call, or its
    // reading of the intervals, come first.
    std::optional<sim_clock::time_point> replying_to_;
    void note_reply_ending();
    std::thread server_;
};

}  // namespace dcaxis::sim
