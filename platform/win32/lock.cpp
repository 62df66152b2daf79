// The library lock as a Windows named semaphore. Without a namespace prefix
// the name lives in the log-on session's own object namespace, which is
// exactly the reach the lock needs.
#include <windows.h>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

HANDLE as_handle(intptr_t lock) { return reinterpret_cast<HANDLE>(lock); }

}  // namespace

intptr_t lock_create(const char* name) {
    // Opens the semaphore with its current count when another process of the
    // session already has it.
    const HANDLE semaphore = ::CreateSemaphoreA(nullptr, 1, 1, name);
    return reinterpret_cast<intptr_t>(semaphore);
}

wait_result lock_wait(intptr_t lock, uint32_t timeout_ms) {
    static_assert(wait_forever == INFINITE);
    switch (::WaitForSingleObject(as_handle(lock), timeout_ms)) {
    case WAIT_OBJECT_0:
        return wait_result::obtained;
    case WAIT_TIMEOUT:
        return wait_result::timed_out;
    default:
        return wait_result::failed;
    }
}

bool lock_release(intptr_t lock) { return ::ReleaseSemaphore(as_handle(lock), 1, nullptr) != 0; }

void lock_close(intptr_t lock) { ::CloseHandle(as_handle(lock)); }

}  // namespace dcaxis::platform
