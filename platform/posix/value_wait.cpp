// Waiting for a value to change: the C++ library's atomic wait, which on
// Linux is a futex on the value itself.
#include "platform/platform.h"

namespace dcaxis::platform {

void wait_while_equal(const std::atomic<uint32_t>& value, uint32_t old) { value.wait(old, std::memory_order_acquire); }

void wake_value_waiters(const std::atomic<uint32_t>& value) {
    // notify_all is declared non-const, but changes nothing of the value.
    const_cast<std::atomic<uint32_t>&>(value).notify_all();
}

}  // namespace dcaxis::platform
