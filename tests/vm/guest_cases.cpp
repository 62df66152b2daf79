// The cases that run inside the QEMU guest, on the kernel's own drivers:
// ftdi_sio behind QEMU's USB serial adapter (ttyUSB0), the 8250 driver's
// 16550 UART (ttyS1) and its phantom ports without a UART (ttyS2, ttyS3), and
// the kernel console on ttyS0. A virtual controller on a host pty sits behind
// each of ttyUSB0 and ttyS1.
//
// Prints "ok NAME" or "FAIL NAME: why" per case, then "N passed, M failed".
// What only the host can do (unplug and replug the adapter, silence a
// controller) the guest asks for with a console line "@@host REQUEST"; the
// host answers "@@done REQUEST" on the console's input once it is done.
#include <dirent.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "dcaxis.h"
#include "dcaxis_core.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string usb_port = "/dev/ttyUSB0";
const std::string uart_port = "/dev/ttyS1";
const std::string usb_tty = "/sys/class/tty/ttyUSB0";
// ttyS2 and ttyS3 have no UART behind them: setting their line fails at once.
const std::string phantom_refusal = "can't get comm state due to: Input/output error\n";

// The failures of one case; the case passes when there are none.
class outcome {
public:
    bool check(bool good, const std::string& what) {
        if (!good) failures_.push_back(what);
        return good;
    }
    template <typename T>
    bool equal(const T& got, const T& expected, const std::string& what) {
        std::ostringstream text;
        text << what << " is " << got << ", expected " << expected;
        return check(got == expected, text.str());
    }
    bool equal(const std::string& got, const std::string& expected, const std::string& what) {
        return check(got == expected, what + " is " + quoted(got) + ", expected " + quoted(expected));
    }
    void note(const std::string& text) { notes_.push_back(text); }
    bool passed() const { return failures_.empty(); }
    std::string text() const {
        std::string out;
        for (const auto* parts : {&failures_, &notes_})
            for (const auto& part : *parts) out += (out.empty() ? "" : "; ") + part;
        return out;
    }

private:
    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out + "\"";
    }
    std::vector<std::string> failures_, notes_;
};

// What the library writes to standard error while the object lives.
class log_capture {
public:
    log_capture() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int file = ::open(path_, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, 2);
        ::close(file);
    }
    ~log_capture() {
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::remove(path_);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Everything written since the last call.
    std::string take() {
        std::fflush(stderr);
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(taken_));
        std::ostringstream all;
        all << in.rdbuf();
        taken_ += all.str().size();
        return all.str();
    }

private:
    const char* path_ = "/tmp/dcaxis-vm-stderr.txt";
    int saved_ = -1;
    std::size_t taken_ = 0;
};

// ---- the host's part ----------------------------------------------------------

void announce(const std::string& request) {
    std::printf("@@host %s\n", request.c_str());
    std::fflush(stdout);
}

// Reads the console until the host has done `request`.
bool await_host(const std::string& request) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "@@done " + request) return true;
    }
    return false;
}

bool ask_host(const std::string& request) {
    announce(request);
    return await_host(request);
}

// Waits, up to a bound against a hang, for a path to appear or to go.
bool await_path(const std::string& path, bool present, milliseconds bound) {
    const auto deadline = clock_type::now() + bound;
    for (;;) {
        if ((::access(path.c_str(), F_OK) == 0) == present) return true;
        if (clock_type::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// ---- helpers ------------------------------------------------------------------

std::vector<std::string> enumerate(outcome& out, bool probe) {
    int32_t count = -7;
    char** list = nullptr;
    const int32_t result = enumerate_devices(&count, &list, probe ? 1 : 0);
    out.check(result == DCAXIS_OK, "enumerate_devices gave " + std::to_string(result));
    std::vector<std::string> paths;
    for (int32_t i = 0; i < count; ++i) paths.emplace_back(list[i]);
    free_enumerate_devices(count, list);
    return paths;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return "[" + out + "]";
}

long elapsed_ms(clock_type::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(clock_type::now() - since).count());
}

// Whether the port is in low-latency mode, through a descriptor of our own
// (the library's lock on the port is advisory); -1 when the driver has no
// serial flags. With `clear`, it is taken out of that mode first.
int low_latency_mode(const std::string& path, bool clear = false) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    serial_struct serial{};
    int result = ::ioctl(fd, TIOCGSERIAL, &serial);
    if (result == 0 && clear) {
        serial.flags &= ~ASYNC_LOW_LATENCY;
        result = ::ioctl(fd, TIOCSSERIAL, &serial);
        if (result == 0) result = ::ioctl(fd, TIOCGSERIAL, &serial);
    }
    ::close(fd);
    return result != 0 ? -1 : (serial.flags & ASYNC_LOW_LATENCY) != 0;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// How many bytes the 8250 driver has sent on ttyS0, the console; -1 if unknown.
long console_bytes_sent() {
    std::ifstream in("/proc/tty/driver/serial");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0:", 0) != 0) continue;
        const std::size_t at = line.find(" tx:");
        return at == std::string::npos ? -1 : std::stol(line.substr(at + 4));
    }
    return -1;
}

bool same_line(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

const char firmware_image[] = "@0000C000\n31 40 00 24\nq\n";

// ---- the cases ------------------------------------------------------------------

void discovery_without_probing(outcome& out) {
    log_capture log;
    out.equal(joined(enumerate(out, false)),
              joined({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/ttyUSB0"}),
              "the ports with a device");
    out.equal(log.take(), std::string(), "the log");
}

void discovery_with_probing(outcome& out) {
    termios console_before{}, console_after{};
    out.check(::tcgetattr(0, &console_before) == 0, "tcgetattr on the console");
    log_capture log;
    const long sent_before = console_bytes_sent();
    out.check(sent_before >= 0, "no transmit count for the console in /proc/tty/driver/serial");
    const auto start = clock_type::now();
    out.equal(joined(enumerate(out, true)), joined({uart_port, usb_port}), "the ports with a controller");
    const long took = elapsed_ms(start);
    // Nothing is printed meanwhile: whatever the console sent was a probe's.
    out.equal(console_bytes_sent() - sent_before, 0L, "the bytes sent on the console while probing");
    out.note("probing took " + std::to_string(took) + " ms");
    // Each phantom port is refused by its driver before a byte is exchanged.
    out.equal(log.take(), phantom_refusal + phantom_refusal, "the log");
    out.check(::tcgetattr(0, &console_after) == 0 && same_line(console_before, console_after),
              "the console's line settings changed");
}

void session(outcome& out, const std::string& path) {
    log_capture log;
    const int32_t device = open_device(path.c_str());
    if (!out.check(device != DCAXIS_NO_DEVICE, "open_device failed: " + log.take())) return;

    status_t status{};
    if (out.equal(get_status(device, &status), DCAXIS_OK, "get_status"))
        out.check(status.state >= 1 && status.state <= 3, "state " + std::to_string(status.state) + " is not ready");
    char manufacturer[5] = {}, short_text[3] = {}, long_text[9] = {};
    if (out.equal(get_device_information(device, manufacturer, short_text, long_text), DCAXIS_OK,
                  "get_device_information"))
        out.equal(std::string(manufacturer), std::string("QOVR"), "the manufacturer");
    int32_t major = -1, minor = -1, release = -1, serial = -1;
    out.equal(get_firmware_version(device, &major, &minor, &release), DCAXIS_OK, "get_firmware_version");
    out.equal(get_serial_number(device, &serial), DCAXIS_OK, "get_serial_number");

    // A move of 4000 steps, polled until it has arrived.
    out.equal(command_zero(device), DCAXIS_OK, "command_zero");
    out.equal(command_move(device, 4000), DCAXIS_OK, "command_move");
    int polls = 0;
    int32_t last = 0;
    bool backwards = false;
    const auto deadline = clock_type::now() + std::chrono::seconds(30);
    while (clock_type::now() < deadline) {
        ++polls;
        if (!out.equal(get_status(device, &status), DCAXIS_OK, "get_status while moving")) break;
        backwards = backwards || status.status3 < last;
        last = status.status3;
        if (last == 4000) break;
    }
    out.equal(last, 4000, "the position after the move");
    out.check(!backwards, "the position went backwards");
    out.note(std::to_string(polls) + " status polls");

    int32_t speed = 0, acceleration = 0, deceleration = 0;
    out.equal(set_move_settings(device, 1200, 300, 250), DCAXIS_OK, "set_move_settings");
    if (out.equal(get_move_settings(device, &speed, &acceleration, &deceleration), DCAXIS_OK, "get_move_settings"))
        out.equal(std::to_string(speed) + " " + std::to_string(acceleration) + " " + std::to_string(deceleration),
                  std::string("1200 300 250"), "the move settings read back");
    out.equal(command_save_settings(device), DCAXIS_OK, "command_save_settings");

    analog_data_t analog{};
    chart_data_t chart{};
    out.equal(get_analog_data(device, &analog), DCAXIS_OK, "get_analog_data");
    out.equal(get_chart_data(device, &chart), DCAXIS_OK, "get_chart_data");

    out.equal(command_update_firmware(device, firmware_image, static_cast<int32_t>(std::strlen(firmware_image))),
              DCAXIS_OK, "command_update_firmware");
    uint8_t present = 0;
    if (out.equal(has_firmware(device, &present), DCAXIS_OK, "has_firmware"))
        out.equal(static_cast<int>(present), 1, "the firmware present");
    out.equal(get_status(device, &status), DCAXIS_OK, "get_status after the update");

    out.equal(close_device(device), DCAXIS_OK, "close_device");
    out.equal(log.take(), std::string(), "the log");
}

void second_open(outcome& out, const std::string& path) {
    log_capture log;
    const int32_t device = open_raw_device(path.c_str());
    if (!out.check(device != DCAXIS_NO_DEVICE, "open_raw_device failed: " + log.take())) return;
    const std::string busy = "can't open device " + path + " due to: Device or resource busy\n";
    out.equal(open_raw_device(path.c_str()), DCAXIS_NO_DEVICE, "a second open_raw_device");
    out.equal(log.take(), busy, "its log");
    out.equal(probe_device(path.c_str()), DCAXIS_DEVICE_LOST, "probe_device of the port in use");
    out.equal(log.take(), busy, "its log");
    status_t status{};
    out.equal(get_status(device, &status), DCAXIS_OK, "get_status on the first handle");
    out.equal(close_device(device), DCAXIS_OK, "close_device");
    const int32_t again = open_raw_device(path.c_str());
    out.check(again != DCAXIS_NO_DEVICE, "the port could not be opened again after close_device");
    if (again != DCAXIS_NO_DEVICE) close_device(again);
    out.equal(log.take(), std::string(), "the log after the close");
}

void low_latency(outcome& out, const std::string& path, const std::string& latency_file) {
    // Earlier cases opened the port: out of low-latency mode first.
    if (!out.equal(low_latency_mode(path, true), 0, "low-latency mode after clearing it")) return;
    // ftdi_sio reports 1 ms for a port in low-latency mode, its timer otherwise.
    const bool has_timer = !latency_file.empty() && ::access(latency_file.c_str(), F_OK) == 0;
    if (has_timer) out.note("latency_timer " + read_text(latency_file) + " before the open");
    if (!latency_file.empty() && !has_timer) out.note("the driver has no latency_timer");
    const int32_t device = open_raw_device(path.c_str());
    if (!out.check(device != DCAXIS_NO_DEVICE, "open_raw_device failed")) return;
    out.equal(low_latency_mode(path), 1, "low-latency mode while the library holds the port");
    if (has_timer) out.equal(read_text(latency_file), std::string("1"), "latency_timer while held");
    out.equal(close_device(device), DCAXIS_OK, "close_device");
}

// ---- unplugging the USB adapter ---------------------------------------------------

enum class unplug_moment { while_a_call_waits, between_two_calls };

void unplug(outcome& out, unplug_moment moment) {
    log_capture log;
    const int32_t device = open_device(usb_port.c_str());
    if (!out.check(device != DCAXIS_NO_DEVICE, "open_device failed: " + log.take())) return;
    status_t status{};
    out.equal(get_status(device, &status), DCAXIS_OK, "get_status before the unplug");

    if (moment == unplug_moment::while_a_call_waits) {
        // The controller stops answering; the host unplugs the adapter once the
        // next request has reached the controller, so the call is then waiting
        // for a reply that cannot come (its time-out: 24 s).
        out.check(ask_host("silence"), "the host did not silence the controller");
        announce("unplug-after-request");
        const auto start = clock_type::now();
        out.equal(get_status(device, &status), DCAXIS_DEVICE_LOST, "the waiting get_status");
        const long waited = elapsed_ms(start);
        out.check(await_host("unplug-after-request"), "the host did not unplug");
        out.check(waited < 12000, "the waiting call took " + std::to_string(waited) + " ms");
        out.note("the waiting call returned after " + std::to_string(waited) + " ms");
        out.equal(log.take(), std::string("read from port failed, read 24 bytes, reason: Input/output error\n"),
                  "the log of the waiting call");
    } else {
        out.check(ask_host("unplug"), "the host did not unplug");
    }
    out.check(await_path(usb_tty, false, milliseconds(10000)), "ttyUSB0 is still in sysfs");

    // From now on every call fails at once, before anything is sent.
    const auto start = clock_type::now();
    char manufacturer[5], short_text[3], long_text[9];
    uint8_t present = 0;
    out.equal(get_status(device, &status), DCAXIS_FAILED, "get_status after the unplug");
    out.equal(command_move(device, 10), DCAXIS_FAILED, "command_move after the unplug");
    out.equal(get_device_information(device, manufacturer, short_text, long_text), DCAXIS_FAILED,
              "get_device_information after the unplug");
    out.equal(has_firmware(device, &present), DCAXIS_FAILED, "has_firmware after the unplug");
    out.check(elapsed_ms(start) < 5000, "the calls after the unplug waited");
    out.equal(log.take(), std::string(), "the log of the calls after the unplug");

    // What a caller does with a -1: see whether the port is still there.
    out.check(::access(usb_port.c_str(), F_OK) != 0 && errno == ENOENT, "the port's path still exists");
    out.equal(open_device(usb_port.c_str()), DCAXIS_NO_DEVICE, "open_device of the vanished port");
    out.equal(log.take(), "can't open device " + usb_port + " due to: No such file or directory\n",
              "the log of the reopen");
    out.equal(close_device(device), DCAXIS_OK, "close_device on the dead handle");
    out.equal(log.take(), std::string(), "the log of close_device");

    // Back again: discovery finds it and a new session works.
    out.check(ask_host("replug"), "the host did not replug");
    if (!out.check(await_path(usb_port, true, milliseconds(20000)), "ttyUSB0 did not come back")) return;
    out.equal(joined(enumerate(out, true)), joined({uart_port, usb_port}), "the ports with a controller");
    out.equal(log.take(), phantom_refusal + phantom_refusal, "the log of the discovery");
    const int32_t again = open_device(usb_port.c_str());
    if (!out.check(again != DCAXIS_NO_DEVICE, "open_device after the replug failed: " + log.take())) return;
    out.equal(get_status(again, &status), DCAXIS_OK, "get_status in the new session");
    out.equal(close_device(again), DCAXIS_OK, "close_device of the new session");
    out.equal(log.take(), std::string(), "the log of the new session");
}

// ---- the ACM gadget: a real ttyACM0 through dummy_hcd and cdc_acm -------------------

const std::string gadget = "/sys/kernel/config/usb_gadget/dcaxis";
const std::string udc_file = gadget + "/UDC";
const std::string udc_name = "dummy_udc.0";
const std::string acm_tty_class = "/sys/class/tty/";
constexpr uint32_t acm_serial_number = 10794;  // the host gives the controller behind ttyS1 this number

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// The gadget: one configuration with the ACM function, bound to dummy_hcd's UDC on plug().
bool make_gadget() {
    if (::access(gadget.c_str(), F_OK) == 0) return true;
    bool made = ::mkdir(gadget.c_str(), 0755) == 0;
    made = made && write_text(gadget + "/idVendor", "0x1d6b") && write_text(gadget + "/idProduct", "0x0104");
    made = made && ::mkdir((gadget + "/strings/0x409").c_str(), 0755) == 0 &&
           write_text(gadget + "/strings/0x409/serialnumber", "dcaxis-acm");
    made = made && ::mkdir((gadget + "/functions/acm.usb0").c_str(), 0755) == 0;
    made = made && ::mkdir((gadget + "/configs/c.1").c_str(), 0755) == 0;
    made = made && ::symlink((gadget + "/functions/acm.usb0").c_str(), (gadget + "/configs/c.1/acm.usb0").c_str()) == 0;
    return made;
}

bool plug() { return write_text(udc_file, udc_name); }
bool unplug_gadget() { return write_text(udc_file, "\n"); }

// The ttyACM nodes there are now.
std::vector<std::string> acm_nodes() {
    std::vector<std::string> found;
    if (DIR* dev = ::opendir("/dev")) {
        while (const dirent* entry = ::readdir(dev))
            if (std::strncmp(entry->d_name, "ttyACM", 6) == 0) found.push_back("/dev/" + std::string(entry->d_name));
        ::closedir(dev);
    }
    return found;
}

// Waits, up to a bound, for a ttyACM node that opens; its path, or "".
std::string await_acm(milliseconds bound) {
    const auto deadline = clock_type::now() + bound;
    while (clock_type::now() < deadline) {
        for (const std::string& node : acm_nodes()) {
            const int fd = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
                return node;
            }
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return "";
}

// How many of this process's descriptors lead to a ttyACM node.
int acm_descriptors() {
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            char target[256] = {};
            const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
            if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strstr(target, "ttyACM")) ++count;
        }
        ::closedir(fds);
    }
    return count;
}

bool raw_line(int fd, bool uart) {
    termios line{};
    if (::tcgetattr(fd, &line) != 0) return false;
    ::cfmakeraw(&line);
    if (uart) {
        ::cfsetispeed(&line, B115200);
        ::cfsetospeed(&line, B115200);
        line.c_cflag |= CSTOPB | CLOCAL | CREAD;
        line.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    }
    return ::tcsetattr(fd, TCSANOW, &line) == 0;
}

// Copies the gadget's side (ttyGS0) to the UART whose controller answers
// (ttyS1) and back, with poll. The UART is taken with flock, so that
// discovery passes it over while the relay has it: the controller behind it
// is the one behind ttyACM0. The gadget's side hangs up at each unplug and
// is opened again. `held` stops the relaying of requests (the controller
// then never answers) until released.
class acm_relay {
public:
    acm_relay() {
        uart_ = ::open(uart_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (uart_ >= 0 && (::flock(uart_, LOCK_EX | LOCK_NB) != 0 || !raw_line(uart_, true))) {
            ::close(uart_);
            uart_ = -1;
        }
        if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        if (uart_ >= 0 && stop_[0] >= 0) thread_ = std::thread([this] { run(); });
    }
    ~acm_relay() {
        if (thread_.joinable()) {
            const char byte = 's';
            [[maybe_unused]] const ssize_t ignored = ::write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (const int fd : {uart_, stop_[0], stop_[1]})
            if (fd >= 0) ::close(fd);
    }
    acm_relay(const acm_relay&) = delete;
    acm_relay& operator=(const acm_relay&) = delete;

    bool running() const { return thread_.joinable(); }
    std::atomic<bool> held{false};
    // Requests that reached the relay while held.
    std::atomic<int> held_bytes{0};

private:
    void run() {
        int gadget_side = -1;
        uint8_t buffer[512];
        for (;;) {
            if (gadget_side < 0) {
                gadget_side = ::open("/dev/ttyGS0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
                if (gadget_side >= 0 && !raw_line(gadget_side, false)) {
                    ::close(gadget_side);
                    gadget_side = -1;
                }
            }
            pollfd fds[3] = {{stop_[0], POLLIN, 0}, {uart_, POLLIN, 0}, {gadget_side, POLLIN, 0}};
            if (::poll(fds, gadget_side >= 0 ? 3 : 2, gadget_side >= 0 ? -1 : 10) < 0 && errno != EINTR) break;
            if (fds[0].revents) break;
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(uart_, buffer, sizeof buffer);
                if (n > 0 && gadget_side >= 0) [[maybe_unused]] const ssize_t w = ::write(gadget_side, buffer, n);
            }
            if (gadget_side >= 0 && fds[2].revents) {
                const ssize_t n = ::read(gadget_side, buffer, sizeof buffer);
                if (n <= 0 && errno != EAGAIN) {
                    ::close(gadget_side);  // hung up by an unplug: opened again
                    gadget_side = -1;
                    continue;
                }
                if (n > 0 && held.load()) held_bytes += static_cast<int>(n);
                else if (n > 0) [[maybe_unused]] const ssize_t w = ::write(uart_, buffer, n);
            }
        }
        if (gadget_side >= 0) ::close(gadget_side);
    }

    int uart_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

acm_relay* relay = nullptr;  // while the ACM cases run

// The gadget made, plugged and relayed; the ttyACM node it made, or "".
std::string acm_ready(outcome& out) {
    if (!out.check(make_gadget(), "the gadget could not be made in configfs")) return "";
    if (!out.check(relay && relay->running(), "the relay between ttyGS0 and ttyS1 did not start")) return "";
    if (acm_nodes().empty()) out.check(plug(), "the gadget could not be bound to " + udc_name);
    const std::string node = await_acm(milliseconds(20000));
    out.check(!node.empty(), "no ttyACM node appeared");
    return node;
}

// A core controller of the ACM gadget's controller, its serial number read.
dcaxis_controller* open_core(outcome& out, const std::string& path) {
    dcaxis_controller* controller = nullptr;
    dcaxis_outcome detail{};
    if (!out.equal(static_cast<int>(dcaxis_open(path.c_str(), 0, &controller, &detail)), 0, "dcaxis_open of " + path))
        return nullptr;
    int32_t number = 0;
    out.equal(static_cast<int>(dcaxis_read_group(controller, DCAXIS_GROUP_SERIAL_NUMBER, &number, 1)), 0,
              "reading the serial number");
    return controller;
}

void acm_session(outcome& out) {
    const std::string node = acm_ready(out);
    if (!node.empty()) session(out, node);
}

void acm_unplug_mid_exchange(outcome& out) {
    const std::string node = acm_ready(out);
    if (node.empty()) return;
    dcaxis_controller* controller = open_core(out, node);
    if (!controller) return;
    dcaxis_set_timeout(controller, 60000);
    relay->held_bytes = 0;
    relay->held = true;  // the request reaches the gadget and goes no further
    auto reading = std::async(std::launch::async, [controller] {
        int32_t values[9];
        return dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9);
    });
    const auto waiting_since = clock_type::now();
    while (relay->held_bytes.load() < 4 && clock_type::now() < waiting_since + std::chrono::seconds(20))
        std::this_thread::sleep_for(milliseconds(5));
    out.check(relay->held_bytes.load() >= 4, "the request did not reach the gadget");
    const auto start = clock_type::now();
    out.check(unplug_gadget(), "the gadget could not be unbound");
    const bool ended = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const long waited = elapsed_ms(start);
    if (out.check(ended, "the waiting call did not end at the unplug (its time-out: 60 s)"))
        out.equal(std::string(dcaxis_result_text(reading.get())), std::string("device lost"), "the waiting call");
    out.note("the waiting call returned " + std::to_string(waited) + " ms after the unplug");
    relay->held = false;
    dcaxis_close(controller);
    out.check(plug(), "the gadget could not be bound again");
    out.check(!await_acm(milliseconds(20000)).empty(), "ttyACM did not come back");
}

void acm_replug_while_held(outcome& out) {
    const std::string node = acm_ready(out);
    if (node.empty()) return;
    dcaxis_controller* controller = open_core(out, node);
    if (!controller) return;
    // Another descriptor of the old node, left open over the replug.
    const int old = ::open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    out.check(old >= 0, "a second descriptor of " + node);
    out.check(unplug_gadget(), "the gadget could not be unbound");
    out.check(await_path(node, false, milliseconds(10000)), node + " stayed after the unplug");
    int32_t values[9];
    out.equal(std::string(dcaxis_result_text(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9))),
              std::string("device lost"), "a reading after the unplug");
    out.check(plug(), "the gadget could not be bound again");
    dcaxis_reopen_report report{};
    const dcaxis_result found = dcaxis_reopen(controller, 30000, &report);
    if (out.equal(std::string(dcaxis_result_text(found)), std::string("done"), "the reopen by serial number")) {
        out.check(std::string(report.path_now) != node, "the new node is another: " + std::string(report.path_now));
        out.equal(std::string(dcaxis_path(controller)), std::string(report.path_now), "the controller's path");
        out.equal(report.port_changed, 1, "port_changed");
        out.equal(std::string(dcaxis_result_text(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9))),
                  std::string("done"), "a reading on the new node");
        char line[600];
        dcaxis_reopen_text(&report, line, sizeof line);
        out.note(line);
    }
    if (old >= 0) ::close(old);
    dcaxis_close(controller);
}

void ftdi_replug_reopen(outcome& out) {
    dcaxis_controller* controller = open_core(out, usb_port);
    if (!controller) return;
    out.check(ask_host("unplug"), "the host did not unplug");
    out.check(await_path(usb_tty, false, milliseconds(10000)), "ttyUSB0 is still in sysfs");
    int32_t values[9];
    out.check(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9) != DCAXIS_DONE,
              "a reading after the unplug succeeded");
    out.check(ask_host("replug"), "the host did not replug");
    dcaxis_reopen_report report{};
    const dcaxis_result found = dcaxis_reopen(controller, 30000, &report);
    if (out.equal(std::string(dcaxis_result_text(found)), std::string("done"), "the reopen by serial number")) {
        out.equal(std::string(report.path_now), usb_port, "where it was found");
        out.equal(std::string(dcaxis_result_text(dcaxis_read_group(controller, DCAXIS_GROUP_STATUS, values, 9))),
                  std::string("done"), "a reading after the reopen");
    }
    dcaxis_close(controller);
}

void acm_replug_storm(outcome& out) {
    const std::string node = acm_ready(out);
    if (node.empty()) return;
    const int before = acm_descriptors();
    dcaxis_controller* controller = open_core(out, node);
    if (!controller) return;
    // Ten unplugs in a second, with the controller looked for the whole time.
    std::atomic<bool> storming{true};
    auto looking = std::async(std::launch::async, [&] {
        int reopened = 0;
        while (storming.load()) reopened += dcaxis_reopen(controller, 100, nullptr) == DCAXIS_DONE;
        return reopened;
    });
    for (int i = 0; i < 10; ++i) {
        unplug_gadget();
        std::this_thread::sleep_for(milliseconds(50));
        plug();
        std::this_thread::sleep_for(milliseconds(50));
    }
    storming = false;
    out.note(std::to_string(looking.get()) + " reopens during the storm");
    out.equal(std::string(dcaxis_result_text(dcaxis_reopen(controller, 30000, nullptr))), std::string("done"),
              "the reopen after the storm");
    dcaxis_close(controller);
    out.equal(acm_descriptors(), before, "descriptors of ttyACM nodes after the storm");
    out.check(!await_acm(milliseconds(20000)).empty(), "ttyACM is not there after the storm");
}

// From a replug to the first good status, against the kernel's own time to
// make the port: the first successful open of the new node, in the same run.
void acm_replug_benchmark(outcome& out) {
    const std::string node = acm_ready(out);
    if (node.empty()) return;
    dcaxis_controller* controller = open_core(out, node);
    if (!controller) return;
    out.check(unplug_gadget(), "the gadget could not be unbound");
    out.check(await_path(node, false, milliseconds(10000)), node + " stayed after the unplug");
    const auto start = clock_type::now();
    auto first_open = std::async(std::launch::async, [start] {
        await_acm(milliseconds(30000));
        return elapsed_ms(start);
    });
    out.check(plug(), "the gadget could not be bound again");
    const dcaxis_result found = dcaxis_reopen(controller, 30000, nullptr);
    const long status_ms = elapsed_ms(start);
    const long open_ms = first_open.get();
    out.equal(std::string(dcaxis_result_text(found)), std::string("done"), "the reopen");
    std::printf("bench replug to first good status: %ld ms; the kernel's first open of the new node: %ld ms; "
                "ratio %.2f\n", status_ms, open_ms, open_ms > 0 ? static_cast<double>(status_ms) / open_ms : 0.0);
    dcaxis_close(controller);
}

struct guest_case {
    std::string name;
    std::function<void(outcome&)> run;
};

}  // namespace

int main() {
    // The host's answers arrive on the console's input; they are not echoed.
    termios console{};
    if (::tcgetattr(0, &console) == 0) {
        console.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSANOW, &console);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!await_path(usb_port, true, milliseconds(30000))) std::printf("ttyUSB0 did not appear\n");

    const std::string latency_timer = usb_tty + "/device/latency_timer";
    const std::vector<guest_case> cases{
        {"discovery_lists_every_port_with_a_device", discovery_without_probing},
        {"discovery_probing_finds_the_controllers_and_skips_the_console", discovery_with_probing},
        {"session_through_ttyUSB0", [](outcome& out) { session(out, usb_port); }},
        {"session_through_ttyS1", [](outcome& out) { session(out, uart_port); }},
        {"second_open_refused_on_ttyUSB0", [](outcome& out) { second_open(out, usb_port); }},
        {"second_open_refused_on_ttyS1", [](outcome& out) { second_open(out, uart_port); }},
        {"low_latency_while_held_on_ttyUSB0", [&](outcome& out) { low_latency(out, usb_port, latency_timer); }},
        {"low_latency_while_held_on_ttyS1", [](outcome& out) { low_latency(out, uart_port, ""); }},
        {"unplug_while_a_call_waits", [](outcome& out) { unplug(out, unplug_moment::while_a_call_waits); }},
        {"unplug_between_two_calls", [](outcome& out) { unplug(out, unplug_moment::between_two_calls); }},
        {"ftdi_unplugged_and_plugged_back_is_reopened_by_its_serial_number", ftdi_replug_reopen},
        {"session_through_ttyACM0", acm_session},
        {"acm_unplug_mid_exchange_is_lost_at_once", acm_unplug_mid_exchange},
        {"acm_replug_while_the_old_node_is_held_comes_back_elsewhere_and_is_found", acm_replug_while_held},
        {"acm_replug_storm_leaves_no_descriptor", acm_replug_storm},
        {"acm_replug_benchmark", acm_replug_benchmark},
    };
    // The ACM cases' controller is the one behind ttyS1, relayed once the UART's own cases are done.
    std::unique_ptr<acm_relay> relaying;
    int passed = 0, failed = 0;
    for (const guest_case& c : cases) {
        if (!relaying && (c.name.rfind("acm", 0) == 0 || c.name.find("ttyACM0") != std::string::npos)) {
            relaying = std::make_unique<acm_relay>();
            relay = relaying.get();
        }
        outcome out;
        const auto start = clock_type::now();
        c.run(out);
        const std::string details = out.text();
        std::printf("%s %s (%ld ms)%s%s\n", out.passed() ? "ok" : "FAIL", c.name.c_str(), elapsed_ms(start),
                    details.empty() ? "" : ": ", details.c_str());
        ++(out.passed() ? passed : failed);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
