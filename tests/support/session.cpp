/*
 * Drives a simulated controller through text control lines and turns its answers into values the
 * tests can compare. Every request passes through control(), which fails the test unless the
 * answer begins with "ok"; frames() and await_frames() are built on it. The two hex() functions
 * convert between bytes and spaced text, and the remaining functions pick error texts and paths to
 * suit Linux or wine.
 */
#include "tests/support/session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace dcaxis::test {

// `path_` is read from `backend_`, so the class must declare `backend_` first: members are
// initialised in order of declaration.
controller_session::controller_session() : backend_(start_controller()), path_(backend_->device_path()) {}

std::string controller_session::control(const std::string& line) {
    std::string answer = backend_->control(line);
    EXPECT_EQ(answer.rfind("ok", 0), 0u) << "simulator refused \"" << line << "\": " << answer;
    // Drops "ok" and the space after it: "ok 12" gives "12", and a bare "ok" gives an empty
    // string.
    return answer.size() > 3 ? answer.substr(3) : std::string();
}

std::vector<bytes> controller_session::frames() {
    std::vector<bytes> out;
    std::string all = control("frames");
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t bar = all.find('|', start);
        // The last frame has no bar after it, so the end of the text closes it. "34 12|31 67"
        // gives two frames, and an empty answer gives none.
        if (bar == std::string::npos) bar = all.size();
        out.push_back(hex(all.substr(start, bar - start)));
        start = bar + 1;
    }
    return out;
}

bytes controller_session::last_frame() {
    auto all = frames();
    return all.empty() ? bytes{} : all.back();
}

void controller_session::await_frames(std::size_t count, int timeout_ms) {
    // The simulator does the waiting; an answer other than "ok" fails the test through control().
    control("await " + std::to_string(count) + " " + std::to_string(timeout_ms));
}

std::string system_text(host_error error) {
    struct texts {
        host_error error;
        const char* linux_text;
        const char* wine_text;
    };
    static const texts table[] = {
        {host_error::missing_file, "No such file or directory", "File not found.\r\n"},
        {host_error::busy, "Device or resource busy", "Access denied.\r\n"},
        {host_error::bad_handle, "Bad file descriptor", "Invalid handle.\r\n"},
        {host_error::not_a_port, "Inappropriate ioctl for device", "Invalid handle.\r\n"},
        {host_error::semaphore_at_maximum, "Value too large for defined data type", "Too many posts to semaphore.\r\n"},
    };
    for (const auto& entry : table)
        if (entry.error == error) return running_under_wine() ? entry.wine_text : entry.linux_text;
    ADD_FAILURE() << "no text for host error " << static_cast<int>(error);
    return {};
}

std::string missing_port_path() { return running_under_wine() ? "\\\\.\\COM200" : "/dev/dcaxis-no-such-port"; }

std::string non_port_path() { return running_under_wine() ? "NUL" : "/dev/null"; }

bytes hex(const std::string& text) {
    bytes out;
    std::istringstream in(text);
    std::string item;
    while (in >> item) out.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    return out;
}

std::string hex(const bytes& data) {
    std::string out;
    char piece[4];
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Four bytes just hold a space, two digits and the terminating null; the first byte goes
        // without the space.
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", data[i]);
        out += piece;
    }
    return out;
}

}  // namespace dcaxis::test
