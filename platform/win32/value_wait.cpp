// Waiting for a value to change, with a lock and a condition variable per
// bucket of addresses. The C++ library's own atomic wait is not used here:
// without a futex it looks at the value outside its lock and wakes without
// taking the lock, so a change that falls between a waiter's look and its
// sleep wakes nobody and the waiter sleeps for good.
#include <windows.h>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

struct waiters {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

waiters& waiters_of(const void* address) {
    // Plain data with constant initialisers: usable before and after the
    // library's constructors and destructors run.
    static waiters buckets[16];
    return buckets[(reinterpret_cast<uintptr_t>(address) >> 2) % 16];
}

}  // namespace

void wait_while_equal(const std::atomic<uint32_t>& value, uint32_t old) {
    waiters& bucket = waiters_of(&value);
    ::AcquireSRWLockExclusive(&bucket.lock);
    while (value.load(std::memory_order_acquire) == old)
        ::SleepConditionVariableSRW(&bucket.changed, &bucket.lock, INFINITE, 0);
    ::ReleaseSRWLockExclusive(&bucket.lock);
}

void wake_value_waiters(const std::atomic<uint32_t>& value) {
    waiters& bucket = waiters_of(&value);
    // A waiter that saw the old value holds the lock until it sleeps: once the
    // lock has been had here, every such waiter sleeps and the wake reaches it.
    ::AcquireSRWLockExclusive(&bucket.lock);
    ::ReleaseSRWLockExclusive(&bucket.lock);
    ::WakeAllConditionVariable(&bucket.changed);
}

}  // namespace dcaxis::platform
