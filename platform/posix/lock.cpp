// The library lock as a POSIX named semaphore. Windows keeps its named objects
// per log-on; here the name carries the user id, and a semaphore of that name
// that belongs to another user is refused, so no one else can hold or break
// this user's lock.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace dcaxis::platform {
namespace {

sem_t* as_semaphore(intptr_t lock) { return reinterpret_cast<sem_t*>(lock); }

// Linux keeps named semaphores as files "sem.NAME" in /dev/shm; their owner is
// the semaphore's owner.
bool owned_by_someone_else(const char* name) {
    char file[300];
    std::snprintf(file, sizeof file, "/dev/shm/sem.%s", name + 1);
    struct stat info{};
    if (::stat(file, &info) != 0) return false;
    return info.st_uid != ::geteuid();
}

}  // namespace

intptr_t lock_create(const char* name) {
    char full_name[256];
    std::snprintf(full_name, sizeof full_name, "/%s.%lu", name, static_cast<unsigned long>(::geteuid()));
    sem_t* semaphore = ::sem_open(full_name, O_CREAT, 0600, 1);
    if (semaphore == SEM_FAILED) return 0;
    if (owned_by_someone_else(full_name)) {
        ::sem_close(semaphore);
        errno = EACCES;
        return 0;
    }
    return reinterpret_cast<intptr_t>(semaphore);
}

wait_result lock_wait(intptr_t lock, uint32_t timeout_ms) {
    if (lock == 0) {
        errno = EINVAL;
        return wait_result::failed;
    }
    sem_t* semaphore = as_semaphore(lock);
    if (timeout_ms == wait_forever) {
        while (::sem_wait(semaphore) != 0)
            if (errno != EINTR) return wait_result::failed;
        return wait_result::obtained;
    }
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (::sem_clockwait(semaphore, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) return wait_result::timed_out;
        if (errno != EINTR) return wait_result::failed;
    }
    return wait_result::obtained;
}

bool lock_release(intptr_t lock) {
    if (lock == 0) {
        errno = EINVAL;
        return false;
    }
    sem_t* semaphore = as_semaphore(lock);
    int count = 0;
    if (::sem_getvalue(semaphore, &count) != 0) return false;
    // A POSIX semaphore has no maximum; the lock's is 1, as on Windows.
    if (count >= 1) {
        errno = EOVERFLOW;
        return false;
    }
    if (::sem_post(semaphore) != 0) return false;
    // Two releases racing past the check above would leave the count at 2.
    while (::sem_getvalue(semaphore, &count) == 0 && count > 1)
        if (::sem_trywait(semaphore) != 0) break;
    return true;
}

void lock_close(intptr_t lock) {
    if (lock != 0) ::sem_close(as_semaphore(lock));
}

}  // namespace dcaxis::platform
