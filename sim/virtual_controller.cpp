#include "sim/virtual_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace dcaxis::sim {
namespace {

void write_all(int fd, const uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd entry{fd, POLLOUT, 0};
                ::poll(&entry, 1, 100);
                continue;
            }
            return;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
}

}  // namespace

virtual_controller::virtual_controller() {
    char name[128] = {};
    int master = -1;
    if (::openpty(&master, &slave_, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    master_ = master;
    path_ = name;
    termios raw{};
    ::tcgetattr(slave_, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    server_ = std::thread([this] { serve(); });
}

virtual_controller::~virtual_controller() {
    stopping_ = true;
    const char stop = 's';
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &stop, 1);
    if (server_.joinable()) server_.join();
    close_line();
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void virtual_controller::close_line() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    master_ = slave_ = -1;
}

void virtual_controller::serve() {
    uint8_t buffer[512];
    while (!stopping_ && master_ >= 0) {
        pollfd entries[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        if (!(entries[0].revents & POLLIN)) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) continue;
        const auto received = sim_clock::now();
        for (const auto& answer : engine_.receive(buffer, static_cast<std::size_t>(n), received)) {
            deliver(answer);
            engine_.note_replied(received, sim_clock::now());
            if (master_ < 0) return;
        }
    }
}

void virtual_controller::deliver(const protocol_engine::answer& answer) {
    const bytes& reply = answer.reply;
    switch (answer.fault.kind) {
    case reply_fault::silence:
        return;
    case reply_fault::partial:
        write_all(master_, reply.data(), std::min(answer.fault.count, reply.size()));
        return;
    case reply_fault::split: {
        // Pieces of `count` bytes with a pause after each but the last.
        const std::size_t piece = std::max<std::size_t>(answer.fault.count, 1);
        for (std::size_t sent = 0; sent < reply.size(); sent += piece) {
            if (sent > 0) {
                pollfd wake{wake_[0], POLLIN, 0};
                if (::poll(&wake, 1, static_cast<int>(answer.fault.pause_ms)) > 0) return;
            }
            write_all(master_, reply.data() + sent, std::min(piece, reply.size() - sent));
        }
        return;
    }
    case reply_fault::hang_up:
        close_line();
        return;
    default:
        write_all(master_, reply.data(), reply.size());
    }
}

void virtual_controller::send_unsolicited(const bytes& data) {
    if (master_ < 0) return;
    int before = 0;
    ::ioctl(slave_, FIONREAD, &before);
    write_all(master_, data.data(), data.size());
    // The tty layer hands the bytes on asynchronously; wait until the host side has them.
    for (int tries = 0; tries < 1000; ++tries) {
        int queued = 0;
        if (::ioctl(slave_, FIONREAD, &queued) != 0 || queued >= before + static_cast<int>(data.size())) return;
        pollfd none{-1, 0, 0};
        ::poll(&none, 0, 1);
    }
}

void virtual_controller::hang_up() {
    stopping_ = true;
    const char stop = 's';
    [[maybe_unused]] ssize_t ignored = ::write(wake_[1], &stop, 1);
    if (server_.joinable()) server_.join();
    close_line();
}

}  // namespace dcaxis::sim
