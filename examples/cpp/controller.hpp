// A few lines the C++ examples share: the device handle as an owning object,
// and a failed call as an exception that names the function and its result.
// Copy this file along with an example.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include <dcaxis.h>

namespace example {

struct error : std::runtime_error {
    error(const std::string& function, int32_t result)
        : std::runtime_error(function + " failed: " + std::to_string(result)), result(result) {}
    int32_t result;
};

inline void check(const char* function, int32_t result) {
    if (result != DCAXIS_OK) throw error(function, result);
}

// Opens with the init handshake; closes when it goes out of scope, also on an exception.
class controller {
public:
    explicit controller(const std::string& path) : handle_(open_device(path.c_str())) {
        if (handle_ == DCAXIS_NO_DEVICE) throw std::runtime_error("cannot open " + path);
    }
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;
    ~controller() { close_device(handle_); }
    int32_t handle() const { return handle_; }

private:
    int32_t handle_;
};

}  // namespace example
