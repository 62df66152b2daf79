// Serial ports through termios. The time-out rules of the controller's link
// (a total of n x m ms for n bytes, at most m ms between two bytes, return the
// moment the last byte arrives) are kept per open port and applied with poll.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serial.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

using clock = std::chrono::steady_clock;

// The ports this library opened, indexed by descriptor: whether the entry is
// one of ours and its per-byte time-out (a Windows port keeps its time-outs in
// the driver; a termios port has nowhere to keep them). A plain array of
// atomics has no constructor or destructor and needs no lock: a thread still
// inside an exchange while the program's exit handlers run finds it intact,
// and the hot path costs one load. Descriptors the library did not open (the
// program's own terminal, its files) have no entry and are never touched.
constexpr int max_port_descriptor = 65536;
constexpr uint64_t entry_in_use = uint64_t{1} << 32;
std::atomic<uint64_t> ports[max_port_descriptor];
static_assert(std::atomic<uint64_t>::is_always_lock_free);

bool in_table(int32_t port) { return port >= 0 && port < max_port_descriptor; }

// The port's time-out multiplier, or false (errno EBADF) for a descriptor
// that is not one of the library's open ports.
bool port_multiplier(int32_t port, uint32_t* multiplier_ms) {
    const uint64_t entry = in_table(port) ? ports[port].load(std::memory_order_acquire) : 0;
    if (!(entry & entry_in_use)) {
        errno = EBADF;
        return false;
    }
    *multiplier_ms = static_cast<uint32_t>(entry);
    return true;
}

bool lost_errno(int code) { return code == EIO || code == ENXIO || code == ENODEV; }

// Where the driver has serial flags (UARTs, USB adapters; a pty has none):
// sets or clears low-latency mode. Failures are left unreported.
void set_low_latency(int fd, bool on) {
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return;
    if (((serial.flags & ASYNC_LOW_LATENCY) != 0) == on) return;
    serial.flags = on ? serial.flags | ASYNC_LOW_LATENCY : serial.flags & ~ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &serial);
}

struct saved_port {
    termios line;
    bool has_serial_flags;
    bool low_latency;
};
static_assert(sizeof(saved_port) <= sizeof(port_state::bytes));

// Waits until the descriptor is ready for `events` or the deadline passes.
// Returns 1 when ready, 0 at the deadline, -1 with errno set on a failure or a
// hang-up (reported as EIO, as a failing read would).
// `after_nothing`: the caller's last read or write since its last wait found
// nothing to do, so a hang-up is not hiding unread data and ends the wait as
// a failure. Otherwise a hang-up is reported as ready: the read tells.
int wait_ready(int fd, short events, clock::time_point deadline, bool after_nothing, io_limits* limits) {
    const int wake = limits ? static_cast<int>(limits->wake) : 0;
    if (limits && limits->deadline_ms != 0) {
        const auto now_ms = monotonic_ms();
        const auto cap = clock::now() + std::chrono::milliseconds(limits->deadline_ms > now_ms ? limits->deadline_ms - now_ms : 0);
        deadline = std::min(deadline, cap);
    }
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline) return 0;
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        pollfd entries[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int ready = ppoll(entries, wake > 0 ? 2 : 1, &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (ready == 0) continue;  // re-check the clock; ppoll may wake early
        if (wake > 0 && (entries[1].revents & POLLIN)) {
            limits->woken = true;
            errno = ECANCELED;
            return -1;
        }
        const pollfd& entry = entries[0];
        if (entry.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        if (entry.revents & (POLLHUP | POLLERR)) {
            if (!after_nothing) return 1;
            errno = EIO;
            return -1;
        }
        if (entry.revents & events) return 1;
    }
}

}  // namespace

int32_t port_open(const char* path, bool) {
    // Non-blocking so that neither the open nor a read ever waits on modem lines;
    // every wait goes through wait_ready and its deadlines.
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // flock rather than TIOCEXCL alone: TIOCEXCL does not stop root, and a
    // second program must be refused as Windows refuses it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        errno = EBUSY;
        return -1;
    }
    // A port has to have an entry; past the table the open fails as it would
    // for a program out of descriptors.
    if (!in_table(fd)) {
        ::close(fd);
        errno = EMFILE;
        return -1;
    }
    ports[fd].store(entry_in_use, std::memory_order_release);
    return fd;
}

bool port_configure(int32_t port, uint32_t timeout_multiplier_ms) {
    uint32_t unused = 0;
    if (!port_multiplier(port, &unused)) return false;
    termios settings{};
    if (::tcgetattr(port, &settings) != 0) return false;
    // Raw 8-bit data: no byte translated, dropped or taken as a signal.
    settings.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The parity scheme stays as the port reports it; checking it is off.
    settings.c_cflag &= ~(CSIZE | CRTSCTS);
    settings.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (::cfsetispeed(&settings, B115200) != 0 || ::cfsetospeed(&settings, B115200) != 0) return false;
    if (::tcsetattr(port, TCSANOW, &settings) != 0) return false;
    const int saved = errno;
    // DTR and RTS held off where the port has modem lines; a pty has none.
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(port, TIOCMBIC, &lines);
    // A USB adapter holds a short reply back for its latency timer (16 ms on
    // FTDI chips) unless the port is in low-latency mode; every reply here is short.
    set_low_latency(port, true);
    errno = saved;
    ports[port].store(entry_in_use | timeout_multiplier_ms, std::memory_order_release);
    return true;
}

bool port_purge(int32_t port) {
    uint32_t unused = 0;
    return port_multiplier(port, &unused) && ::tcflush(port, TCIOFLUSH) == 0;
}

bool port_write(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written, io_limits* limits) {
    *written = 0;
    uint32_t multiplier = 0;
    if (!port_multiplier(port, &multiplier)) return false;
    const auto deadline = clock::now() + std::chrono::milliseconds(uint64_t{count} * multiplier);
    while (*written < count) {
        const ssize_t n = ::write(port, data + *written, count - *written);
        if (n > 0) {
            *written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        const int ready = wait_ready(port, POLLOUT, deadline, true, limits);
        if (ready < 0) return false;
        if (ready == 0) break;
    }
    return true;
}

bool port_write_at_once(int32_t port, const uint8_t* data, uint32_t count, uint32_t* written) {
    *written = 0;
    uint32_t multiplier = 0;
    if (!port_multiplier(port, &multiplier)) return false;
    while (*written < count) {
        const ssize_t n = ::write(port, data + *written, count - *written);
        if (n > 0) {
            *written += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full buffer (EAGAIN on the non-blocking descriptor) takes no more now.
        return n == 0 || errno == EAGAIN;
    }
    return true;
}

bool port_read(int32_t port, uint8_t* data, uint32_t count, uint32_t* received, io_limits* limits) {
    *received = 0;
    uint32_t multiplier = 0;
    if (!port_multiplier(port, &multiplier)) return false;
    const auto interval = std::chrono::milliseconds(multiplier);
    const auto total_deadline = clock::now() + std::chrono::milliseconds(uint64_t{count} * multiplier);
    auto deadline = total_deadline;
    // The wait comes before the read: a reply is read soon after its request
    // was written, when the controller cannot have answered yet, so a read
    // first would only find nothing, one system call more per exchange.
    bool found_nothing = false;  // the last read since the last wait
    while (*received < count) {
        const int ready = wait_ready(port, POLLIN, deadline, found_nothing, limits);
        if (ready < 0) return false;
        // Bytes that came as the time ran out still count: one last read.
        if (ready == 0 && found_nothing) break;
        const ssize_t n = ::read(port, data + *received, count - *received);
        if (n > 0) {
            *received += static_cast<uint32_t>(n);
            found_nothing = false;
            // From the first byte on, the line may also not fall silent for
            // longer than one interval.
            deadline = std::min(total_deadline, clock::now() + interval);
            continue;
        }
        // A 0 from read is a silent line or a hang-up; the next wait tells which.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
        found_nothing = true;
    }
    return true;
}

bool port_close(int32_t port) {
    // Given up before the close: once the number is free, the system may hand
    // it to any open of the program, which must not look like a port of ours.
    if (!in_table(port) || !(ports[port].exchange(0, std::memory_order_acq_rel) & entry_in_use)) {
        errno = EBADF;
        return false;
    }
    // The exclusive lock belongs to the open file, which a forked child's
    // copy of the descriptor keeps open: given back explicitly, so that the
    // port can be opened again whatever copies live on.
    ::flock(port, LOCK_UN);
    return ::close(port) == 0;
}

bool port_save_state(int32_t port, port_state* state) {
    uint32_t unused = 0;
    if (!port_multiplier(port, &unused)) return false;
    saved_port found{};
    if (::tcgetattr(port, &found.line) != 0) return false;
    serial_struct serial{};
    const int saved = errno;
    found.has_serial_flags = ::ioctl(port, TIOCGSERIAL, &serial) == 0;
    errno = saved;
    found.low_latency = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    std::memcpy(state->bytes, &found, sizeof found);
    return true;
}

bool port_restore_state(int32_t port, const port_state& state) {
    uint32_t unused = 0;
    if (!port_multiplier(port, &unused)) return false;
    saved_port found;
    std::memcpy(&found, state.bytes, sizeof found);
    if (found.has_serial_flags) set_low_latency(port, found.low_latency);
    return ::tcsetattr(port, TCSANOW, &found.line) == 0;
}

bool is_device_lost(uint32_t error_code) { return lost_errno(static_cast<int>(error_code)); }

// A tty that has hung up refuses tcflush with EIO, as its reads and writes.
bool is_hang_up(uint32_t error_code) { return lost_errno(static_cast<int>(error_code)); }

}  // namespace dcaxis::platform
