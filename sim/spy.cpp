/*
 * Relays bytes between a pty and a serial port and traces what passes. One loop waits on both ends
 * and on a stop descriptor; it forwards a chunk first and only then hands it to the tracing side,
 * which never alters the bytes. Requests are cut from the host's stream, and the latest one tells
 * how long a reply to expect and how to read it. Bytes that fit neither a request nor an awaited
 * reply are traced as loose.
 */
#include "sim/spy.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/boot_loader.h"
#include "sim/pty_io.h"
#include "sim/trace.h"

namespace dcaxis::sim {
namespace {

std::runtime_error system_error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

line_spy::line_spy(const std::string& port, trace_writer* trace) : trace_(trace) {
    // O_NOCTTY keeps the port from becoming the process's controlling terminal, and O_NONBLOCK
    // keeps the open from waiting for a carrier signal.
    port_ = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (port_ < 0) throw system_error("cannot open " + port);
    termios line{};
    // Also turns away a path that is no terminal, such as a plain file. The port is closed by hand
    // because the destructor does not run when a constructor throws.
    if (::tcgetattr(port_, &line) != 0) {
        ::close(port_);
        throw system_error(port + " is no serial port");
    }
    ::cfmakeraw(&line);
    ::cfsetispeed(&line, B115200);
    ::cfsetospeed(&line, B115200);
    // CLOCAL ignores the modem control lines and CREAD turns the receiver on.
    line.c_cflag = (line.c_cflag & ~(CSIZE | PARENB | CRTSCTS)) | CS8 | CSTOPB | CLOCAL | CREAD;
    // With software flow control on, the data bytes 0x11 and 0x13 would be taken as start and stop
    // signals.
    line.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
    ::tcsetattr(port_, TCSANOW, &line);
    char name[128] = {};
    // The slave end is kept open here too, so the master sees no hang-up when the program closes
    // its side and the program can open the path again.
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        ::close(port_);
        throw system_error("openpty failed");
    }
    path_ = name;
    // Without raw mode the pty would echo the controller's bytes back towards the port and
    // translate line ends.
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

line_spy::~line_spy() {
    ::close(port_);
    ::close(master_);
    ::close(slave_);
}

void line_spy::from_host(const uint8_t* data, std::size_t count, sim_clock::time_point at) {
    if (!trace_) return;
    // The same pause rule as the protocol engine's: a stale fragment is traced with the time of
    // its last byte and not joined to what follows.
    if (!host_pending_.empty() && at - host_last_ > frame_gap) {
        trace_->loose(0, true, host_pending_, host_last_);
        host_pending_.clear();
    }
    host_pending_.insert(host_pending_.end(), data, data + count);
    host_last_ = at;
    while (const std::size_t used = request_frame_length(host_pending_.data(), host_pending_.size(), service_)) {
        const bytes frame(host_pending_.begin(), host_pending_.begin() + static_cast<std::ptrdiff_t>(used));
        host_pending_.erase(host_pending_.begin(), host_pending_.begin() + static_cast<std::ptrdiff_t>(used));
        const bool service = service_ || is_short_service_frame(frame.data());
        trace_->request(0, frame, service, at);
        if (!reply_pending_.empty()) trace_->loose(0, false, reply_pending_, at);  // an answer cut short
        reply_pending_.clear();
        // Set inside the loop, so frames after a reset in the same chunk are already cut as
        // service frames.
        if (le16(frame.data()) == service_word::reset && is_short_service_frame(frame.data())) service_ = true;
        request_ = frame;
        // Zero means that no reply of known length is awaited; whatever the controller then sends
        // is traced as loose.
        reply_length_ = reply_frame_length(frame, service).value_or(0);
    }
}

void line_spy::from_controller(const uint8_t* data, std::size_t count, sim_clock::time_point at) {
    if (!trace_) return;
    if (reply_length_ == 0) {
        trace_->loose(0, false, bytes(data, data + count), at);
        return;
    }
    // A reply may come in several reads; the trace gets the times of its first and last chunk.
    if (reply_pending_.empty()) reply_first_ = at;
    reply_pending_.insert(reply_pending_.end(), data, data + count);
    if (reply_pending_.size() < reply_length_) return;
    const bytes reply(reply_pending_.begin(), reply_pending_.begin() + static_cast<std::ptrdiff_t>(reply_length_));
    // With 8 bytes awaited, chunks of 5 and 6 give a reply of 8 and leave 3 loose bytes.
    const bytes rest(reply_pending_.begin() + static_cast<std::ptrdiff_t>(reply_length_), reply_pending_.end());
    const bool service = service_ || is_short_service_frame(request_.data());
    trace_->reply(0, reply, request_, service, reply_first_, at);
    // An accepted disconnect hands the line back to the firmware.
    if (service_ && le16(request_.data()) == service_word::disconnect && le16(reply.data() + 2) == boot_status::accepted)
        service_ = false;
    reply_pending_.clear();
    reply_length_ = 0;
    if (!rest.empty()) trace_->loose(0, false, rest, at);
}

int line_spy::run(int stop_fd, std::string& error) {
    uint8_t buffer[512];
    while (true) {
        pollfd entries[3] = {{master_, POLLIN, 0}, {port_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(entries, 3, -1) < 0) {
            if (errno == EINTR) continue;
            error = std::string("poll failed: ") + std::strerror(errno);
            return 1;
        }
        // Looked at first, so a stop request wins over data that is waiting. A hang-up on stop_fd
        // counts as well.
        if (entries[2].revents) return 0;
        if (entries[0].revents & POLLIN) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                // Taken before the write, which may have to wait for a full buffer.
                const auto at = sim_clock::now();
                if (!write_all(port_, buffer, static_cast<std::size_t>(n))) {
                    error = std::string("cannot write to the port: ") + std::strerror(errno);
                    return 1;
                }
                from_host(buffer, static_cast<std::size_t>(n), at);
            }
        }
        // Hang-up and error are included so that the read below reports them; otherwise poll would
        // return at once again and again.
        if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(port_, buffer, sizeof buffer);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                error = n == 0 ? std::string("the port went away") : std::string("cannot read the port: ") + std::strerror(errno);
                return 1;
            }
            const auto at = sim_clock::now();
            write_all(master_, buffer, static_cast<std::size_t>(n));
            from_controller(buffer, static_cast<std::size_t>(n), at);
        }
    }
}

}  // namespace dcaxis::sim
