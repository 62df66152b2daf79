// Error codes, their texts, sleeping and the clock, and wake objects.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

uint64_t monotonic_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec / 1000000) + 1;
}

// An eventfd: a write of its counter is one async-signal-safe system call, and
// poll sees it readable until it is read back.
intptr_t wake_create() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? 0 : fd;
}

void wake_close(intptr_t wake) {
    if (wake > 0) ::close(static_cast<int>(wake));
}

void wake_signal(intptr_t wake) {
    const int saved = errno;  // a signal handler must leave errno as it found it
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(wake), &one, sizeof one);
    errno = saved;
}

void wake_clear(intptr_t wake) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(static_cast<int>(wake), &count, sizeof count);
}

bool wake_sleep(intptr_t wake, uint32_t milliseconds) {
    const uint64_t deadline = monotonic_ms() + milliseconds;
    for (;;) {
        const uint64_t now = monotonic_ms();
        if (now >= deadline) return false;
        pollfd entry{static_cast<int>(wake), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(deadline - now));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace dcaxis::platform
