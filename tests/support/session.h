// What a test sees of a virtual controller: its device path and the
// simulator's control language. On the native build the controller runs in
// this process; on the Windows build it runs in the native simulator and is
// reached through a COM port, with the same commands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dcaxis::test {

using bytes = std::vector<uint8_t>;

class controller_backend {
public:
    virtual ~controller_backend() = default;
    virtual std::string device_path() = 0;
    virtual std::string control(const std::string& line) = 0;
};

// Made by the build's backend (local or remote).
std::unique_ptr<controller_backend> start_controller();

// Whether the library runs under wine, where a few host behaviours differ.
bool running_under_wine();

// The host's text for an error, as the library's log lines end with it: the C
// library's on Linux, the system message table's under wine (with its CR LF).
enum class host_error { missing_file, busy, bad_handle, not_a_port, semaphore_at_maximum };
std::string system_text(host_error error);

// A port path that names nothing, and a device that opens but is no serial port.
std::string missing_port_path();
std::string non_port_path();

class controller_session {
public:
    controller_session();

    const std::string& path() const { return path_; }
    // Sends a control line; fails the test unless the answer starts with "ok".
    std::string control(const std::string& line);

    std::vector<bytes> frames();
    bytes last_frame();
    void clear() { control("clear"); }
    void fault(const std::string& description) { control("fault " + description); }
    void reply(const std::string& hex) { control("reply " + hex); }
    void payload(const std::string& code, const std::string& hex) { control("payload " + code + " " + hex); }
    void state(int value) { control("state " + std::to_string(value)); }
    // Waits until the controller has received `count` frames in all.
    void await_frames(std::size_t count, int timeout_ms = 10000);

private:
    std::unique_ptr<controller_backend> backend_;
    std::string path_;
};

bytes hex(const std::string& text);
std::string hex(const bytes& data);

}  // namespace dcaxis::test
