// The library lock as a POSIX named semaphore, and its holder's mark as a file
// lock. Windows keeps its named objects per log-on; here both names carry the
// user id, and a semaphore or mark file of that name that belongs to another
// user is refused, so no one else can hold or break this user's lock.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "link/lock.h"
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

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

timespec after_ms(timespec from, uint32_t ms) {
    from.tv_sec += ms / 1000;
    from.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (from.tv_nsec >= 1000000000L) {
        from.tv_sec += 1;
        from.tv_nsec -= 1000000000L;
    }
    return from;
}

bool reached(const timespec& deadline) {
    const timespec now = monotonic_now();
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// ---- the holder's mark ----
// flock belongs to an open file, not to a process or a thread: the kernel
// drops it when the last descriptor of that open file is closed, which a
// process's death does. So each thread holds the mark through an open file of
// its own (two threads sharing one open file would both "hold" it), which it
// keeps from its first hold to its end: a hold is then two flock calls, not
// also an open, a stat and a close. The open files of this process are listed
// here so that a forked child closes its copies at once: a child that went on
// living after its parent died holding the mark would otherwise keep the
// mark, and with it the lock, for ever. The child's closing never touches the
// parent's lock, which stays with the parent's own descriptor.
constexpr int listed_marks = 256;
std::atomic<int> open_marks[listed_marks];  // descriptor + 1; 0 is a free slot
// Moves on in a forked child, where every listed descriptor has been closed:
// a thread's kept mark from before the fork is gone then.
std::atomic<unsigned> mark_generation{0};

bool list_mark(int fd) {
    for (auto& slot : open_marks) {
        int expected = 0;
        if (slot.compare_exchange_strong(expected, fd + 1)) return true;
    }
    // More open marks than slots: this one is not closed in a child, and so
    // is never kept beyond its hold.
    return false;
}

void unlist_mark(int fd) {
    for (auto& slot : open_marks) {
        int expected = fd + 1;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void close_marks_in_child() {
    for (auto& slot : open_marks)
        if (const int listed = slot.exchange(0); listed != 0) ::close(listed - 1);
    mark_generation.fetch_add(1);
    on_fork_in_child();
}

// The mark this thread keeps between its holds. Plain data, so that it is
// still there for a call made after the thread's end has closed it: such a
// call opens one for its hold alone.
struct kept_mark {
    int fd = -1;
    unsigned generation = 0;
    const char* name = nullptr;
    bool held = false;
    bool closed_for_good = false;  // the thread is ending: keep nothing more

    bool usable(const char* for_name) const {
        return fd >= 0 && !held && name == for_name && generation == mark_generation.load();
    }
};
thread_local kept_mark this_thread_mark;

// Closes the thread's kept mark as the thread ends. A key's destructor, not a
// thread_local object's: those are registered on the heap, and a forked child
// would hold that block of each of its parent's threads with no thread to
// reach it (a leak to the sanitizers). Threads only: at the process's end the
// system closes what is left.
void close_kept_mark(void*) {
    kept_mark& kept = this_thread_mark;
    if (kept.fd >= 0 && !kept.held && kept.generation == mark_generation.load()) {
        unlist_mark(kept.fd);
        ::close(kept.fd);
    }
    kept.fd = -1;
    kept.closed_for_good = true;
}

pthread_key_t kept_mark_key;
const bool kept_mark_key_made = ::pthread_key_create(&kept_mark_key, close_kept_mark) == 0;

void mark_path(const char* name, char (&path)[300]) {
    std::snprintf(path, sizeof path, "/dev/shm/%s.%lu.holder", name, static_cast<unsigned long>(::geteuid()));
}

// Descriptors are handed out lowest first, so the one a hold opens would be
// the number of the port a client has just closed, and a client's second
// close of that handle would close the mark instead of failing. Marks live
// far above the numbers ports get.
int high_descriptor(int fd) {
    static const int floor = [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 512;
        return static_cast<int>(std::min<rlim_t>(512, limit.rlim_cur / 2));
    }();
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, floor);
    if (high < 0) return fd;
    ::close(fd);
    return high;
}

int open_mark(const char* name) {
    char path[300];
    mark_path(name, path);
    const int opened = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (opened < 0) return -1;
    const int fd = high_descriptor(opened);
    struct stat info{};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

intptr_t lock_create(const char* name) {
    static const bool fork_handler = ::pthread_atfork(nullptr, nullptr, close_marks_in_child) == 0;
    (void)fork_handler;
    char full_name[256];
    std::snprintf(full_name, sizeof full_name, "/%s.%lu", name, static_cast<unsigned long>(::geteuid()));
    sem_t* semaphore = ::sem_open(full_name, O_CREAT, 0600, 1);
    if (semaphore == SEM_FAILED) return 0;
    if (owned_by_someone_else(full_name)) {
        ::sem_close(semaphore);
        errno = EACCES;
        return 0;
    }
    const int mark = open_mark(name);
    if (mark < 0) {
        const int error = errno;
        ::sem_close(semaphore);
        errno = error;
        return 0;
    }
    ::close(mark);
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
    const timespec deadline = after_ms(monotonic_now(), timeout_ms);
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

wait_result mark_take(const char* name, uint32_t timeout_ms, intptr_t* mark) {
    kept_mark& kept = this_thread_mark;
    const bool reuse = kept.usable(name);
    int fd = reuse ? kept.fd : open_mark(name);
    if (fd < 0) return wait_result::failed;
    const bool listed = reuse || list_mark(fd);
    // Kept for the next hold when a child would close it (listed) and no
    // other is kept; a thread's nested take (the lock's own check) opens anew.
    const bool keep = reuse || (listed && kept_mark_key_made && !kept.closed_for_good &&
                                (kept.fd < 0 || kept.generation != mark_generation.load()));
    if (keep && !reuse) {
        ::pthread_setspecific(kept_mark_key, &kept);  // the thread's end then closes it
        kept.fd = fd;
        kept.generation = mark_generation.load();
        kept.name = name;
    }
    const auto give_up = [&](wait_result result) {
        const int error = errno;
        if (keep) {
            kept.held = false;
        } else {
            if (listed) unlist_mark(fd);
            ::close(fd);
        }
        errno = error;
        return result;
    };
    if (keep) kept.held = true;
    if (timeout_ms == wait_forever) {
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return give_up(wait_result::failed);
    } else {
        // flock has no time limit of its own: short tries until the deadline.
        const timespec deadline = after_ms(monotonic_now(), timeout_ms);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) return give_up(wait_result::failed);
            if (reached(deadline)) return give_up(wait_result::timed_out);
            const timespec pause{0, 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    *mark = fd + 1;
    return wait_result::obtained;
}

void mark_drop(intptr_t mark) {
    if (mark == 0) return;
    const int fd = static_cast<int>(mark - 1);
    // Explicitly: a forked child's copy of this open file must not keep it.
    ::flock(fd, LOCK_UN);
    kept_mark& kept = this_thread_mark;
    if (kept.held && kept.fd == fd && kept.generation == mark_generation.load()) {
        kept.held = false;
        return;
    }
    unlist_mark(fd);
    ::close(fd);
}

// flock and the semaphore have no common call: taking them one by one costs
// the same as any fast path would.
wait_result lock_take_both_now(intptr_t, const char*, intptr_t*) { return wait_result::timed_out; }

}  // namespace dcaxis::platform
