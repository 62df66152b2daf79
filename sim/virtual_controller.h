// A virtual controller behind a pseudo-terminal: the protocol engine, a thread
// that serves the pty's master side, and the delivery faults (silence, partial
// or split replies, hang-up, stale bytes). The library opens the slave path as
// it would open a real port.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <thread>

#include "sim/protocol_engine.h"

namespace dcaxis::sim {

class virtual_controller {
public:
    virtual_controller();  // throws std::runtime_error when no pty can be had
    ~virtual_controller();
    virtual_controller(const virtual_controller&) = delete;
    virtual_controller& operator=(const virtual_controller&) = delete;

    const std::string& path() const { return path_; }
    protocol_engine& engine() { return engine_; }

    // Bytes that reach the host's receive buffer without a request; returns
    // once they are queued there.
    void send_unsolicited(const bytes& data);
    // The line goes away for good, as when the cable is pulled.
    void hang_up();
    bool hung_up() const { return master_ < 0; }

    // One line of the control language (see control.cpp); returns "ok ..." or
    // "error ...". The same language drives the simulator from outside.
    std::string control(std::string_view line);

private:
    void serve();
    void deliver(const protocol_engine::answer& answer);
    void close_line();

    protocol_engine engine_;
    std::string path_;
    std::atomic<int> master_{-1};
    int slave_ = -1;  // kept open so the pty lives between the host's opens
    int wake_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread server_;
};

}  // namespace dcaxis::sim
