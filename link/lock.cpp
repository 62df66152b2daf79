#include "link/lock.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "include/dcaxis.h"
#include "link/log.h"
#include "platform/platform.h"

// The per-thread state is read from signal handlers; the initial-exec model
// makes that a plain load, never a call into the dynamic loader.
#if defined(__GNUC__) && !defined(__MINGW32__)
#define DCAXIS_SIGNAL_SAFE_TLS __attribute__((tls_model("initial-exec")))
#else
#define DCAXIS_SIGNAL_SAFE_TLS
#endif

namespace dcaxis {

library_lock_capability library_lock;

namespace {

// The library's one global with state: the semaphore's handle in this
// process. Written only at load and by reset_locks, while no call is in
// flight; it keeps its value after the unload closes it, as the unload line
// reports.
std::atomic<intptr_t> lock_handle{0};

constexpr uint32_t check_wait_ms = 500;
constexpr uint32_t force_attempt_wait_ms = 10;
constexpr int force_attempts = 50;

// What this thread holds, from the first step of taking the lock to the last
// step of giving it back.
struct thread_hold {
    bool inside = false;        // in a call that takes the lock
    bool has_semaphore = false;
    bool queued = false;        // holds this process's queue
    intptr_t mark = 0;
    intptr_t handle = 0;        // the lock this call waited for
};
DCAXIS_SIGNAL_SAFE_TLS thread_local thread_hold this_thread;

// Calls in flight, and reset_locks, which waits for them to end before it
// closes the handle they use; new calls wait for the reset in turn. Both
// sides write their own flag first and then read the other's.
std::atomic<int> calls_in_flight{0};
std::atomic<bool> resetting{false};
constexpr uint32_t reset_poll_ms = 1;

void enter_call() {
    for (;;) {
        while (resetting.load()) platform::sleep_ms(reset_poll_ms);
        calls_in_flight.fetch_add(1);
        if (!resetting.load()) return;
        calls_in_flight.fetch_sub(1);
    }
}

void leave_call() { calls_in_flight.fetch_sub(1); }

// The threads of this process take their turns here, in the order they came,
// before they take the holder's mark: a ticket each, served one by one. The
// mark alone lets the thread that just gave the lock back take it again
// before a waiter has woken, and a thread could wait for ever while its
// siblings come round again and again. It changes nothing in who may hold
// the lock: the mark and the semaphore exclude every other hold anyway.
// Neither side makes a system call while no thread waits.
class ticket_queue {
public:
    void enter() {
        std::unique_lock<std::mutex> held(guard_);
        const uint64_t mine = next_++;
        while (serving_ != mine) turn_.wait(held);
    }
    void leave() {
        bool waiters;
        {
            std::lock_guard<std::mutex> held(guard_);
            ++serving_;
            waiters = next_ != serving_;
        }
        if (waiters) turn_.notify_all();
    }
    // In a forked child: the parent's other threads, with their tickets, are
    // not there to be served.
    void reset_in_child() {
        new (&guard_) std::mutex;
        new (&turn_) std::condition_variable;
        next_ = serving_ = 0;
    }

private:
    std::mutex guard_;
    std::condition_variable turn_;
    uint64_t next_ = 0;
    uint64_t serving_ = 0;
};
// Never destroyed: a thread still inside a call while the program's exit
// handlers run finds it intact, and unloading leaves no destructor behind.
alignas(ticket_queue) unsigned char process_queue_storage[sizeof(ticket_queue)];
ticket_queue& process_queue = *new (process_queue_storage) ticket_queue;

void begin_reset() {
    bool expected = false;
    while (!resetting.compare_exchange_weak(expected, true)) {
        expected = false;
        platform::sleep_ms(reset_poll_ms);
    }
    while (calls_in_flight.load() != 0) platform::sleep_ms(reset_poll_ms);
}

bool try_begin_reset() {
    bool expected = false;
    if (!resetting.compare_exchange_strong(expected, true)) return false;
    if (calls_in_flight.load() == 0) return true;
    resetting.store(false);
    return false;
}

void end_reset() { resetting.store(false); }

long handle_value(intptr_t handle) { return static_cast<long>(handle); }

void release_or_log(intptr_t handle, intptr_t mark) {
    if (!platform::lock_release(handle, mark))
        log_error_line("can't post on semaphore %ld due to ", handle_value(handle));
}

// The host's text for the current error, and where the lock was refused.
void log_refused_lock() {
    const char* place = platform::lock_place_name(0);
    if (place[0] == '\0') {
        log_error_line("can't create semaphore due to ");
        return;
    }
    char reason[log_line_capacity] = {};
    platform::append_error_text(platform::last_error(), reason, sizeof reason);
    log_line("can't create semaphore due to %s (%s)", reason, place);
}

void log_replaced_file(intptr_t handle) {
    const long long size = platform::lock_take_replaced_file_size();
    if (size >= 0)
        log_line("replaced the damaged lock file %s (%lld bytes)", platform::lock_place_name(handle), size);
}

// A program that had no lock at load (no descriptor was free then, say)
// tries again at each call until it has one. One thread at a time: the
// others come after it and use what it made, or try again themselves.
std::atomic<bool> creating{false};
constexpr uint32_t creating_poll_ms = 1;

intptr_t create_late() {
    bool expected = false;
    while (!creating.compare_exchange_weak(expected, true)) {
        expected = false;
        platform::sleep_ms(creating_poll_ms);
    }
    intptr_t handle = lock_handle.load();
    if (handle == 0) {
        handle = platform::lock_create(lock_name);
        if (handle != 0) {
            lock_handle.store(handle);
            log_replaced_file(handle);
        }
    }
    creating.store(false);
    return handle;
}

// How often a call whose lock file was replaced, and which cannot open the
// new one yet, tries again.
constexpr uint32_t unreachable_retry_ms = 10;

// Mark and semaphore within `timeout_ms` in all; on success the caller holds
// both and *mark is its mark.
platform::wait_result take_within(intptr_t handle, uint32_t timeout_ms, intptr_t* mark) {
    const platform::wait_result marked = platform::mark_take(lock_name, timeout_ms, mark);
    if (marked != platform::wait_result::obtained) return marked;
    const platform::wait_result taken = platform::lock_wait(handle, timeout_ms);
    if (taken != platform::wait_result::obtained) {
        platform::mark_drop(*mark);
        *mark = 0;
    }
    return taken;
}

void give_back(intptr_t handle, intptr_t mark) {
    release_or_log(handle, mark);
    platform::mark_drop(mark);
}

// Whoever holds the mark and finds the semaphore taken knows that its taker
// is gone: every live holder holds the mark from before it takes the
// semaphore until after it gives it back. (A program that uses the semaphore
// alone cannot be told from a dead holder; it is given the second the check
// has always allowed.) True with the semaphore this thread's: obtained
// within that second, or taken over from the holder that is gone.
bool wait_under_mark(intptr_t handle) {
    const platform::wait_result first = platform::lock_wait(handle, check_wait_ms);
    if (first != platform::wait_result::timed_out) return first == platform::wait_result::obtained;
    log_line("check_lock: already locked");
    for (int attempt = 0; attempt < force_attempts; ++attempt) {
        const platform::wait_result taken = platform::lock_wait(handle, force_attempt_wait_ms);
        if (taken != platform::wait_result::timed_out) return taken == platform::wait_result::obtained;
    }
    // The count stays at 0 and passes to this thread: the holder that took it
    // will never give it back.
    log_line("Force unlocking semaphore!");
    return true;
}

void force_unlock(intptr_t handle) {
    intptr_t mark = 0;
    for (int attempt = 0; attempt < force_attempts; ++attempt) {
        switch (take_within(handle, force_attempt_wait_ms, &mark)) {
        case platform::wait_result::obtained:
            give_back(handle, mark);
            return;
        case platform::wait_result::failed:
        case platform::wait_result::unreachable:
            return;
        case platform::wait_result::timed_out:
            break;
        }
    }
    // A live caller holds the mark (or is taking the lock over from a holder
    // that is gone, as every waiter does): its lock is left alone.
    if (platform::mark_take(lock_name, 0, &mark) != platform::wait_result::obtained) return;
    if (platform::lock_wait(handle, 0) == platform::wait_result::obtained) {
        give_back(handle, mark);
        return;
    }
    log_line("Force unlocking semaphore!");
    give_back(handle, mark);
}

}  // namespace

bool acquire_lock() DCAXIS_NO_THREAD_SAFETY_ANALYSIS {
    thread_hold& self = this_thread;
    if (self.inside) return false;
    self.inside = true;
    enter_call();
    process_queue.enter();
    self.queued = true;
    intptr_t handle = lock_handle.load();
    if (handle == 0) handle = create_late();  // sets the error the line reports when it fails
    self.handle = handle;
    if (handle != 0) {
        if (platform::lock_take_both_now(handle, lock_name, &self.mark) == platform::wait_result::obtained) {
            self.has_semaphore = true;
            return true;
        }
        platform::wait_result marked = platform::mark_take(lock_name, platform::wait_forever, &self.mark);
        if (marked == platform::wait_result::unreachable) {
            log_error_line("can't open the lock file %s, waiting until it can, due to ",
                           platform::lock_place_name(handle));
            do {
                platform::sleep_ms(unreachable_retry_ms);
                marked = platform::mark_take(lock_name, platform::wait_forever, &self.mark);
            } while (marked == platform::wait_result::unreachable);
        }
        log_replaced_file(handle);
        if (marked == platform::wait_result::obtained) {
            self.has_semaphore = wait_under_mark(handle);
            if (self.has_semaphore) return true;
        } else {
            // Without the mark this call cannot tell a dead holder from a
            // live one, nor reach a file that replaced its own: said, and
            // it still waits for the semaphore it has.
            log_error_line("can't wait on semaphore %ld due to ", handle_value(handle));
            self.mark = 0;
            self.has_semaphore = platform::lock_wait(handle, platform::wait_forever) == platform::wait_result::obtained;
            return true;
        }
    }
    log_error_line("can't wait on semaphore %ld due to ", handle_value(handle));
    return true;
}

int32_t release_lock(int32_t result) DCAXIS_NO_THREAD_SAFETY_ANALYSIS {
    thread_hold& self = this_thread;
    const intptr_t handle = self.handle;
    // A semaphore this call never obtained is not given back: it may be a live
    // holder's. Without a semaphore at all the release fails as the wait did.
    if (self.has_semaphore || handle == 0) release_or_log(handle, self.mark);
    self.has_semaphore = false;
    self.handle = 0;
    platform::mark_drop(self.mark);
    self.mark = 0;
    if (self.queued) {
        self.queued = false;
        process_queue.leave();
    }
    if (self.inside) {
        leave_call();
        self.inside = false;
    }
    return result;
}

void check_lock() {
    const intptr_t handle = lock_handle.load();
    if (handle == 0) {
        log_line("check_lock: no semaphore");
        return;
    }
    intptr_t mark = 0;
    switch (take_within(handle, check_wait_ms, &mark)) {
    case platform::wait_result::obtained:
        give_back(handle, mark);
        break;
    case platform::wait_result::timed_out:
        log_line("check_lock: already locked");
        force_unlock(handle);
        break;
    case platform::wait_result::failed:
    case platform::wait_result::unreachable:
        log_error_line("check_lock: can't acquire semaphore, reason due to ");
        break;
    }
    // The check takes the mark as any call does, and may find the file
    // damaged and make it anew on the way: at a program's exit this is the
    // only line that can say so.
    log_replaced_file(handle);
}

void init_locks() {
    const intptr_t handle = platform::lock_create(lock_name);
    if (handle == 0) log_refused_lock();
    lock_handle.store(handle);
    log_replaced_file(handle);
    log_line("semaphore %ld inited", handle_value(handle));
    check_lock();
    log_line("init done");
}

void on_library_load() {
    // The first use of the per-thread state may set up what the host keeps
    // for it (handles under Windows): at loading, not inside a client's call.
    this_thread.inside = false;
    init_locks();
}

void on_library_unload() {
    const intptr_t handle = lock_handle.load();
    // Threads still inside a call keep the handle they use.
    if (handle != 0 && try_begin_reset()) {
        check_lock();
        platform::lock_close(handle);
        end_reset();
    }
    log_line("semaphore %ld closed", handle_value(handle));
}

void on_fork_in_child() {
    calls_in_flight.store(0);
    resetting.store(false);
    creating.store(false);
    // Another thread of the parent may have held the queue at the fork; it
    // has no thread here to give it back.
    process_queue.reset_in_child();
}

}  // namespace dcaxis

DCAXIS_API int32_t reset_locks(void) {
    using namespace dcaxis;
    thread_hold& self = this_thread;
    if (self.inside) return DCAXIS_FAILED;
    self.inside = true;
    begin_reset();
    if (const intptr_t handle = lock_handle.load(); handle != 0) platform::lock_close(handle);
    log_line("locks reset");
    init_locks();
    end_reset();
    self.inside = false;
    return 0;
}
