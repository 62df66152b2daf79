// dcaxis core for C++: owning objects over include/dcaxis_core.h, header only.
// One error style: every operation returns a dcaxis::result, which tells what
// happened and converts to true on DCAXIS_DONE; nothing throws.
//
//     dcaxis::controller axis;
//     dcaxis::result opened = axis.open("/dev/ttyACM0");
//     if (!opened) std::puts(opened.text());
//     std::array<int32_t, 9> status{};
//     if (axis.read(DCAXIS_GROUP_STATUS, status)) std::printf("%d\n", status[3]);
//
// It needs C++14 or later (std::exchange); the C header beside it, any C or C++.
#pragma once

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201402L
#error "dcaxis_core.hpp needs C++14 or later (-std=c++14, /std:c++14); include/dcaxis_core.h serves C and C++98"
#endif

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dcaxis_core.h"

namespace dcaxis {

// Holds nothing but the C enum value, so the wrapper methods below can return it by value in place
// of the raw code.
class result {
public:
    // Left implicit so that a method can return a C call's dcaxis_result directly.
    result(dcaxis_result value = DCAXIS_DONE) : value_(value) {}
    // Turns the C sense round: DCAXIS_DONE is 0 and so false as a raw enum, but a result holding
    // it tests true. Being explicit, it works in conditions but does not let a result slip into
    // arithmetic.
    explicit operator bool() const { return value_ == DCAXIS_DONE; }
    dcaxis_result value() const { return value_; }
    const char* text() const { return dcaxis_result_text(value_); }
    bool operator==(dcaxis_result other) const { return value_ == other; }

private:
    dcaxis_result value_;
};

// Owns one dcaxis_controller; closed when the object ends. Movable, not copyable.
class controller {
public:
    controller() = default;
    ~controller() { dcaxis_close(handle_); }
    controller(controller&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    controller& operator=(controller&& other) noexcept {
        // Without this test a self-move would close the controller and then keep the pointer to
        // the freed object.
        if (this != &other) {
            dcaxis_close(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    // Closes any controller held first. `detail` may be null.
    result open(const std::string& path, bool raw = false, dcaxis_outcome* detail = nullptr) {
        close();
        return dcaxis_open(path.c_str(), raw ? 1 : 0, &handle_, detail);
    }
    result open_serial(uint32_t serial_number, dcaxis_outcome* detail = nullptr) {
        close();
        return dcaxis_open_serial(serial_number, &handle_, detail);
    }
    // Finds the same controller again after a loss (dcaxis_reopen).
    result reopen(uint32_t wait_ms, dcaxis_reopen_report* report = nullptr) {
        return dcaxis_reopen(handle_, wait_ms, report);
    }
    std::string path() const { return handle_ ? dcaxis_path(handle_) : std::string(); }
    void close() {
        dcaxis_close(handle_);
        handle_ = nullptr;
    }
    bool is_open() const { return handle_ != nullptr; }
    dcaxis_controller* get() const { return handle_; }

    result command(dcaxis_action action) { return dcaxis_command(handle_, action); }
    result move(int32_t position) { return dcaxis_move(handle_, position); }
    result movr(int32_t offset) { return dcaxis_movr(handle_, offset); }
    result init() { return dcaxis_init(handle_); }

    template <std::size_t count>
    result read(dcaxis_group group, std::array<int32_t, count>& values) {
        return dcaxis_read_group(handle_, group, values.data(), static_cast<uint32_t>(count));
    }
    result read(dcaxis_group group, std::vector<int32_t>& values) {
        const dcaxis_group_info* info = dcaxis_group_describe(group);
        // Sizes the vector from the group's table, for example 21 zeros for DCAXIS_GROUP_PID. The
        // old contents are lost even when the read then fails.
        values.assign(info ? info->field_count : 0, 0);
        return dcaxis_read_group(handle_, group, values.data(), static_cast<uint32_t>(values.size()));
    }
    result write(dcaxis_group group, const std::vector<int32_t>& values) {
        // The size is passed as it stands, so the vector needs exactly the group's field count;
        // one filled by read() for the same group has it.
        return dcaxis_write_group(handle_, group, values.data(), static_cast<uint32_t>(values.size()));
    }

    result set_timeout(uint32_t milliseconds) { return dcaxis_set_timeout(handle_, milliseconds); }
    uint32_t timeout() const { return dcaxis_timeout(handle_); }
    void stop_now() { dcaxis_stop_now(handle_); }
    void interrupt() { dcaxis_interrupt(handle_); }
    dcaxis_outcome last_outcome() const {
        dcaxis_outcome detail{};
        dcaxis_last_outcome(handle_, &detail);
        return detail;
    }

    result reset() { return dcaxis_reset(handle_); }
    result update_firmware(const std::string& image, dcaxis_progress_fn progress = nullptr, void* context = nullptr) {
        return dcaxis_update_firmware(handle_, image.data(), static_cast<uint32_t>(image.size()), progress, context);
    }
    result write_key(uint32_t key) { return dcaxis_write_key(handle_, key); }
    result has_firmware(bool& present) {
        int32_t answer = 0;
        const result r = dcaxis_has_firmware(handle_, &answer);
        // On failure the caller's variable keeps its old value, so check the result before using
        // it.
        if (r) present = answer != 0;
        return r;
    }

private:
    // Null while nothing is open. The C object serialises calls, but this pointer has no lock:
    // open, close and moves must not overlap other use of the wrapper.
    dcaxis_controller* handle_ = nullptr;
};

// The line that says what a reopen changed.
inline std::string reopen_text(const dcaxis_reopen_report& report) {
    std::string text(dcaxis_reopen_text(&report, nullptr, 0), '\0');
    dcaxis_reopen_text(&report, &text[0], text.size() + 1);  // data() is const before C++17
    return text;
}

// The search path of discovery (dcaxis_set_port_search_path); null goes
// back to the environment's.
inline void set_port_search_path(const char* search_path) { dcaxis_set_port_search_path(search_path); }

// The paths discovery finds (with probing: only those that answer as a controller).
inline std::vector<std::string> list_ports(bool probe) {
    char** paths = nullptr;
    int32_t count = 0;
    std::vector<std::string> found;
    // A failed listing looks the same to the caller as one that found no ports.
    if (dcaxis_list_ports(probe ? 1 : 0, &paths, &count) != DCAXIS_DONE) return found;
    for (int32_t i = 0; i < count; ++i) found.emplace_back(paths[i]);
    // Comes after the loop because the strings are copied from this array.
    dcaxis_free_paths(paths, count);
    return found;
}

}  // namespace dcaxis
