// The library lock: one named semaphore shared by every process of the user's
// session, so that no two calls anywhere interleave their exchanges, and
// beside it the holder's mark, which the host gives up when its holder dies:
// a lock whose holder is gone is taken over by the next caller, and a live
// holder's lock is never broken open. It is not re-entrant: a thread already
// inside a call that holds it is refused instead of waiting for itself.
#pragma once

#include <cstdint>

namespace dcaxis {

// The name every process opens; the host layer may add a per-user part.
inline constexpr const char* lock_name = "whwxwE56R81F17BRR7079XAEHY5U";

// Waits for the lock as long as a live holder keeps it. False, at once and
// without a line, when this thread is already inside a call that takes the
// lock (a signal handler's call): nothing is taken then, and the call returns
// -1. True otherwise, also when the wait failed and the call goes on without
// the lock (logged).
bool acquire_lock();
int32_t release_lock(int32_t result);

// Creates or opens the semaphore, logs, and repairs a lock left taken.
void init_locks();
// Frees a lock that stays taken for about a second by a holder that is gone.
void check_lock();

// What the shared object's load and unload hooks run.
void on_library_load();
void on_library_unload();
// What a forked child runs before anything else: the calls in flight were
// the parent's threads', which the child does not have.
void on_fork_in_child();

// Holds the lock for the lifetime of the object; the one way every exported
// function takes it. A refused hold holds nothing and releases nothing.
class lock_hold {
public:
    lock_hold() : taken_(acquire_lock()) {}
    ~lock_hold() {
        if (taken_) release_lock(0);
    }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;

    bool refused() const { return !taken_; }

private:
    bool taken_;
};

}  // namespace dcaxis
