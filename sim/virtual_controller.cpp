#include "sim/virtual_controller.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "sim/pty_io.h"
#include "sim/trace.h"

namespace dcaxis::sim {
namespace {

// Sleeps until `deadline` on the monotonic clock, which steady_clock is on
// Linux. Waking up takes tens of microseconds, which would add to every
// exchange when it is the last byte of a frame that waits: for those
// (`exact`) the last stretch is spent polling the clock.
void sleep_until(sim_clock::time_point deadline, bool exact = false) {
    constexpr auto wake_up_margin = std::chrono::microseconds(80);
    const auto wake = exact ? deadline - wake_up_margin : deadline;
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
    timespec at{static_cast<time_t>(since_epoch / 1'000'000'000), static_cast<long>(since_epoch % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    while (exact && sim_clock::now() < deadline) {
    }
}

}  // namespace

virtual_controller::virtual_controller(controller_options options) : options_(options) {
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
    hang_up_line();
    ::close(slave_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void virtual_controller::hang_up_line() {
    const int master = master_.exchange(-1);
    if (master >= 0) ::close(master);
}

void virtual_controller::serve() {
    // Wake-ups within a microsecond, so that paced bytes leave close to their deadlines.
    if (options_.paced) ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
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
        auto received = sim_clock::now();
        if (options_.paced) {
            // The bytes are on the line one after another; the last is in when its time is up.
            receive_free_ = std::max(receive_free_, received) + n * byte_time;
            received = std::chrono::time_point_cast<sim_clock::duration>(receive_free_);
            sleep_until(received, true);
        }
        for (const auto& answer : engine_.receive(buffer, static_cast<std::size_t>(n), received)) {
            if (options_.trace) options_.trace->request(options_.index, answer.request, answer.service, received);
            replying_to_ = received;
            deliver(answer, received + options_.turnaround);
            note_reply_ending();  // a reply not sent whole: now

            if (master_ < 0) return;
        }
    }
}

void virtual_controller::note_reply_ending() {
    if (!replying_to_) return;
    engine_.note_replied(*replying_to_, sim_clock::now());
    replying_to_.reset();
}

sim_clock::time_point virtual_controller::send(const uint8_t* data, std::size_t count, sim_clock::time_point& earliest,
                                               bool completes) {
    if (!options_.paced) {
        if (completes) note_reply_ending();
        write_all(master_, data, count);
        return sim_clock::now();
    }
    auto next = std::max(earliest, transmit_free_);
    sim_clock::time_point first{};
    for (std::size_t i = 0; i < count; ++i) {
        next += byte_time;
        sleep_until(next, i + 1 == count);
        if (completes && i + 1 == count) note_reply_ending();
        write_all(master_, data + i, 1);
        const auto now = sim_clock::now();
        if (i == 0) first = now;
        // A line never runs faster than its baud rate: after a wake-up far
        // behind its deadline (a busy machine), the bytes still due go on at
        // the line's pace from now, not in a burst. Small lateness is not
        // carried on, so the pace does not drift with every wake-up.
        if (now > next + byte_time / 2) next = now;
    }
    transmit_free_ = earliest = next;
    return first;
}

bytes virtual_controller::deliver(const protocol_engine::answer& answer, sim_clock::time_point earliest) {
    const bytes& reply = answer.reply;
    if (reply.empty()) return {};
    auto first = sim_clock::now();
    bytes sent;
    const auto send_part = [&](std::size_t from, std::size_t count) {
        const auto left = send(reply.data() + from, count, earliest, from + count == reply.size());
        if (sent.empty()) first = left;
        sent.insert(sent.end(), reply.begin() + static_cast<std::ptrdiff_t>(from),
                    reply.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    switch (answer.fault.kind) {
    case reply_fault::silence:
        if (options_.trace) options_.trace->note(options_.index, "no reply (silence)", first);
        return {};
    case reply_fault::partial:
        send_part(0, std::min(answer.fault.count, reply.size()));
        break;
    case reply_fault::split: {
        // Pieces of `count` bytes with a pause after each but the last.
        const std::size_t piece = std::max<std::size_t>(answer.fault.count, 1);
        for (std::size_t at = 0; at < reply.size(); at += piece) {
            if (at > 0) {
                pollfd wake{wake_[0], POLLIN, 0};
                if (::poll(&wake, 1, static_cast<int>(answer.fault.pause_ms)) > 0) return sent;
                earliest = sim_clock::now();
            }
            send_part(at, std::min(piece, reply.size() - at));
        }
        break;
    }
    case reply_fault::hang_up:
        if (options_.trace) options_.trace->note(options_.index, "the line hangs up", first);
        hang_up_line();
        return {};
    default:
        send_part(0, reply.size());
    }
    if (options_.trace && !sent.empty())
        options_.trace->reply(options_.index, sent, answer.request, answer.service,
                              first, sim_clock::now());
    return sent;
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
    hang_up_line();
}

}  // namespace dcaxis::sim
