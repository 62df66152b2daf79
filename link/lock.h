// The library lock: one named semaphore shared by every process of the user's
// session, so that no two calls anywhere interleave their exchanges, and
// beside it the holder's mark, which the host gives up when its holder dies:
// a lock whose holder is gone is taken over by the next caller, and a live
// holder's lock is never broken open. It is not re-entrant: a thread already
// inside a call that holds it is refused instead of waiting for itself.
#pragma once

#include <cstdint>

// Who holds the library lock is checked by the compiler: clang's thread-safety
// analysis treats `library_lock` as a capability, `lock_hold` acquires it for
// its scope, and every internal operation that talks to a controller says
// DCAXIS_REQUIRES(library_lock), so calling one without the lock fails the
// build (-Werror=thread-safety). Other compilers see nothing.
#if defined(__clang__)
#define DCAXIS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DCAXIS_THREAD_ANNOTATION(x)
#endif
#define DCAXIS_CAPABILITY(name) DCAXIS_THREAD_ANNOTATION(capability(name))
#define DCAXIS_SCOPED_CAPABILITY DCAXIS_THREAD_ANNOTATION(scoped_lockable)
#define DCAXIS_REQUIRES(...) DCAXIS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DCAXIS_ACQUIRE(...) DCAXIS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DCAXIS_TRY_ACQUIRE(...) DCAXIS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define DCAXIS_RELEASE(...) DCAXIS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DCAXIS_NO_THREAD_SAFETY_ANALYSIS DCAXIS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dcaxis {

// The name every process opens; the host layer may add a per-user part.
inline constexpr const char* lock_name = "whwxwE56R81F17BRR7079XAEHY5U";

// The lock as the compiler sees it: no state, only the name of what is held.
class DCAXIS_CAPABILITY("library lock") library_lock_capability {};
extern library_lock_capability library_lock;

// Waits for the lock as long as a live holder keeps it. False, at once and
// without a line, when this thread is already inside a call that takes the
// lock (a signal handler's call): nothing is taken then, and the call returns
// -1. True otherwise, also when the wait failed and the call goes on without
// the lock (logged). Only lock_hold calls these two.
bool acquire_lock() DCAXIS_TRY_ACQUIRE(true, library_lock);
int32_t release_lock(int32_t result) DCAXIS_RELEASE(library_lock);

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
class DCAXIS_SCOPED_CAPABILITY lock_hold {
public:
    // A refused hold returns from the call at once (refused() below), so the
    // analysis may count the lock as held for the rest of the scope.
    lock_hold() DCAXIS_ACQUIRE(library_lock) DCAXIS_NO_THREAD_SAFETY_ANALYSIS : taken_(acquire_lock()) {}
    ~lock_hold() DCAXIS_RELEASE() DCAXIS_NO_THREAD_SAFETY_ANALYSIS {
        if (taken_) release_lock(0);
    }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;

    bool refused() const { return !taken_; }

private:
    bool taken_;
};

}  // namespace dcaxis
