// The library lock as a Windows named semaphore, and its holder's mark as a
// named mutex. Without a namespace prefix both names live in the log-on
// session's own object namespace, which is exactly the reach the lock needs.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

HANDLE as_handle(intptr_t lock) { return reinterpret_cast<HANDLE>(lock); }

// A mutex belongs to the thread that took it; when that thread ends, dies
// with its process or not, the next wait obtains it "abandoned".
std::atomic<HANDLE> mark_mutex{nullptr};

}  // namespace

intptr_t lock_create(const char* name) {
    // The mark's handle is opened once and kept for the life of the process,
    // so that a call leaves the process's handles as it found them.
    if (mark_mutex.load() == nullptr) {
        char mark_name[MAX_PATH];
        std::snprintf(mark_name, sizeof mark_name, "%s.holder", name);
        HANDLE expected = nullptr;
        const HANDLE mutex = ::CreateMutexA(nullptr, FALSE, mark_name);
        if (mutex == nullptr) return 0;
        if (!mark_mutex.compare_exchange_strong(expected, mutex)) ::CloseHandle(mutex);
    }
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

bool lock_release(intptr_t lock, intptr_t) { return ::ReleaseSemaphore(as_handle(lock), 1, nullptr) != 0; }

void lock_close(intptr_t lock) { ::CloseHandle(as_handle(lock)); }

// The semaphore lives in the log-on's object namespace, under its name.
const char* lock_place_name(intptr_t) { return ""; }

long long lock_take_replaced_file_size() { return -1; }

wait_result mark_take(const char*, uint32_t timeout_ms, intptr_t* mark) {
    const HANDLE mutex = mark_mutex.load();
    if (mutex == nullptr) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return wait_result::failed;
    }
    switch (::WaitForSingleObject(mutex, timeout_ms)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        *mark = reinterpret_cast<intptr_t>(mutex);
        return wait_result::obtained;
    case WAIT_TIMEOUT:
        return wait_result::timed_out;
    default:
        return wait_result::failed;
    }
}

void mark_drop(intptr_t mark) {
    if (mark != 0) ::ReleaseMutex(as_handle(mark));
}

wait_result lock_take_both_now(intptr_t lock, const char*, intptr_t* mark) {
    const HANDLE mutex = mark_mutex.load();
    if (mutex == nullptr || lock == 0) return wait_result::timed_out;
    const HANDLE both[2] = {mutex, as_handle(lock)};
    // Waiting for all takes both or neither; an abandoned mark comes with a
    // free semaphore here, so its holder was gone outside its hold.
    const DWORD result = ::WaitForMultipleObjects(2, both, TRUE, 0);
    if (result <= WAIT_OBJECT_0 + 1 || (result >= WAIT_ABANDONED_0 && result <= WAIT_ABANDONED_0 + 1)) {
        *mark = reinterpret_cast<intptr_t>(mutex);
        return wait_result::obtained;
    }
    return wait_result::timed_out;
}

}  // namespace dcaxis::platform
