// The library lock: one named semaphore shared by every process of the user's
// session, so that no two calls anywhere interleave their exchanges. It is not
// re-entrant: nothing that already holds it may take it again.
#pragma once

#include <cstdint>

namespace dcaxis {

// The name every process opens; the host layer may add a per-user part.
inline constexpr const char* lock_name = "whwxwE56R81F17BRR7079XAEHY5U";

void acquire_lock();
int32_t release_lock(int32_t result);

// Creates or opens the semaphore, logs, and repairs a lock left taken.
void init_locks();
// Frees a lock that stays taken for about a second.
void check_lock();

// What the shared object's load and unload hooks run.
void on_library_load();
void on_library_unload();

// Holds the lock for the lifetime of the object.
class lock_hold {
public:
    lock_hold() { acquire_lock(); }
    ~lock_hold() { release_lock(0); }
    lock_hold(const lock_hold&) = delete;
    lock_hold& operator=(const lock_hold&) = delete;
};

}  // namespace dcaxis
