#include "link/lock.h"

#include "include/dcaxis.h"
#include "link/log.h"
#include "platform/platform.h"

namespace dcaxis {
namespace {

// The library's one global. Written only at load and by reset_locks, read
// without protection by every call; it keeps its value after the unload
// closes it, as the unload line reports.
intptr_t lock_handle = 0;

constexpr uint32_t check_wait_ms = 500;
constexpr uint32_t force_attempt_wait_ms = 10;
constexpr int force_attempts = 50;

long handle_value() { return static_cast<long>(lock_handle); }

void release_or_log() {
    if (!platform::lock_release(lock_handle))
        log_error_line("can't post on semaphore %ld due to ", handle_value());
}

void force_unlock() {
    for (int attempt = 0; attempt < force_attempts; ++attempt) {
        switch (platform::lock_wait(lock_handle, force_attempt_wait_ms)) {
        case platform::wait_result::obtained:
            release_or_log();
            return;
        case platform::wait_result::failed:
            return;
        case platform::wait_result::timed_out:
            break;
        }
    }
    // Nobody released it within about a second: its holder is most likely gone.
    log_line("Force unlocking semaphore!");
    release_or_log();
}

}  // namespace

void acquire_lock() {
    if (platform::lock_wait(lock_handle, platform::wait_forever) != platform::wait_result::obtained)
        log_error_line("can't wait on semaphore %ld due to ", handle_value());
}

int32_t release_lock(int32_t result) {
    release_or_log();
    return result;
}

void check_lock() {
    if (lock_handle == 0) {
        log_line("check_lock: no semaphore");
        return;
    }
    switch (platform::lock_wait(lock_handle, check_wait_ms)) {
    case platform::wait_result::obtained:
        release_or_log();
        return;
    case platform::wait_result::timed_out:
        log_line("check_lock: already locked");
        force_unlock();
        return;
    case platform::wait_result::failed:
        log_error_line("check_lock: can't acquire semaphore, reason due to ");
        return;
    }
}

void init_locks() {
    lock_handle = platform::lock_create(lock_name);
    if (lock_handle == 0) log_error_line("can't create semaphore");
    log_line("semaphore %ld inited", handle_value());
    check_lock();
    log_line("init done");
}

void on_library_load() { init_locks(); }

void on_library_unload() {
    if (lock_handle != 0) {
        check_lock();
        platform::lock_close(lock_handle);
    }
    log_line("semaphore %ld closed", handle_value());
}

}  // namespace dcaxis

DCAXIS_API int32_t reset_locks(void) {
    using namespace dcaxis;
    if (lock_handle != 0) platform::lock_close(lock_handle);
    log_line("locks reset");
    init_locks();
    return 0;
}
