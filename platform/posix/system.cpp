// Error codes, their texts, sleeping, and the shared object's load hooks.
#include <time.h>

#include <cerrno>
#include <cstring>

#include "link/lock.h"
#include "platform/platform.h"

namespace dcaxis::platform {

uint32_t last_error() { return static_cast<uint32_t>(errno); }

std::size_t append_error_text(uint32_t code, char* out, std::size_t capacity) {
    if (capacity == 0) return 0;
    char text[256];
    // The GNU strerror_r returns its text, which may or may not be `text`.
    const char* message = ::strerror_r(static_cast<int>(code), text, sizeof text);
    std::size_t length = std::strlen(message);
    if (length > capacity - 1) length = capacity - 1;
    std::memcpy(out, message, length);
    out[length] = '\0';
    return length;
}

void sleep_ms(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

namespace {

// Loading and unloading the shared object set up and close the library lock,
// as a Windows DLL's entry point does on process attach and detach.
__attribute__((constructor)) void library_loaded() { on_library_load(); }
__attribute__((destructor)) void library_unloaded() { on_library_unload(); }

}  // namespace

}  // namespace dcaxis::platform
