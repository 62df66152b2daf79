// The library lock on Linux: one small file of the user's, mapped by every
// process that loads the library, holding the holder's mark (a robust,
// process-shared mutex, which the kernel hands on with EOWNERDEAD when its
// holder dies) and the semaphore's count beside it. Neither costs a system
// call while nobody waits.
//
// The file lives in a directory where only this user can create files: the
// session's runtime directory, or one of the user's own. No other user can
// plant a file there that the lock would use or be refused by; a directory
// that fails that check is refused, and the library then reports on every
// call that it has no lock.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/posix/lock_file.h"

namespace dcaxis::platform {
namespace {

// ---- where the file lives ----

// A directory this user owns and no one else may add files to; the
// descriptor, or -1 with errno set (ENOENT when there is none).
int open_private_directory(const char* path) {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    struct stat info{};
    if (::fstat(dir, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(dir);
        errno = EACCES;
        return -1;
    }
    return dir;
}

// The session's runtime directory if there is one, else /run/user/UID as
// logind makes it, else a directory of the user's own under /tmp, made here.
// A candidate that exists but that others could write to is refused, not
// passed over: a program that went on to the next would use another lock
// than its sibling that was refused.
int open_lock_directory(char (&path)[PATH_MAX]) {
    const unsigned long uid = ::geteuid();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        std::snprintf(path, sizeof path, "%s", runtime);
        const int dir = open_private_directory(path);
        if (dir >= 0 || errno != ENOENT) return dir;
    }
    std::snprintf(path, sizeof path, "/run/user/%lu", uid);
    if (const int dir = open_private_directory(path); dir >= 0 || errno != ENOENT) return dir;
    std::snprintf(path, sizeof path, "/tmp/dcaxis-%lu", uid);
    if (::mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    return open_private_directory(path);
}

// ---- the file ----

// Descriptors are handed out lowest first, and a client may close numbers it
// believes its own; the lock's one descriptor lives far above them.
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

// Maps an open lock file after checking that it is one: this user's, a
// regular file of the right size and format. Null with errno set.
lock_file* map_checked(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return nullptr;
    if (info.st_uid != ::geteuid() || !S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(sizeof(lock_file))) {
        errno = EACCES;
        return nullptr;
    }
    void* mapped = ::mmap(nullptr, sizeof(lock_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* file = static_cast<lock_file*>(mapped);
    if (file->format != lock_file_format) {
        ::munmap(mapped, sizeof(lock_file));
        errno = EACCES;
        return nullptr;
    }
    return file;
}

// One process's view of the lock: its file's descriptor and mapping, and the
// path, which another file may take over if this one is removed.
struct lock_place {
    int fd = -1;
    lock_file* file = nullptr;
    char path[PATH_MAX] = {};
};

// Takes the mark of a file that was removed while programs of this user still
// used it, and marks it retired: those programs wait no longer on it but come
// over to the file now at the path. Its holder, if alive, finishes first.
void retire(lock_file* orphan) {
    const int taken = ::pthread_mutex_lock(&orphan->mark);
    if (taken != 0 && taken != EOWNERDEAD) return;
    if (taken == EOWNERDEAD) ::pthread_mutex_consistent(&orphan->mark);
    orphan->retired.store(1);
    ::pthread_mutex_unlock(&orphan->mark);
}

// Whether a descriptor's target, as /proc shows it, may be a removed lock
// file: a name that begins with the lock file's and ends in " (deleted)". In
// any directory: a caller that found no runtime directory any more makes its
// file elsewhere, and must still wait for those who used the old one. And
// under either name the file had: the program that made it opened it under
// the name it was made with (publish_fresh_file), which /proc goes on
// showing, removed, for as long as the file is open.
bool may_be_removed_lock_file(const char* target, const char* file_name) {
    static constexpr char removed[] = " (deleted)";
    const std::size_t length = std::strlen(target), suffix = sizeof removed - 1;
    const char* base = std::strrchr(target, '/');
    return base != nullptr && length >= suffix && std::strcmp(target + length - suffix, removed) == 0 &&
           std::strncmp(base + 1, file_name, std::strlen(file_name)) == 0;
}

// A file's identity across every mount: other mounts (a private /tmp of
// another mount namespace) number their inodes on their own.
struct file_identity {
    dev_t device;
    ino_t inode;
    bool operator==(const file_identity&) const = default;
};

file_identity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// Whether process `pid` uses the lock of this directory: it is in this
// process's mount namespace, or it sees the same directory at the same path
// (a sandbox that shares the runtime directory). A process of another
// namespace with a directory of its own at that path (another session's or a
// test's private /run/user or /tmp) has a lock of its own; waiting for it
// would tie unrelated sessions together.
bool shares_lock_directory(const char* pid, const char* directory, const struct stat& own_namespace,
                           const struct stat& own_directory) {
    char path[PATH_MAX + 320];  // the process number and the directory
    struct stat info{};
    std::snprintf(path, sizeof path, "/proc/%s/ns/mnt", pid);
    if (::stat(path, &info) == 0 && identity_of(info) == identity_of(own_namespace)) return true;
    std::snprintf(path, sizeof path, "/proc/%s/root%s", pid, directory);
    return ::stat(path, &info) == 0 && identity_of(info) == identity_of(own_directory);
}

// Finds the lock files that were removed (logind removes a user's runtime
// directory and IPC objects at the last logout) while a process of this user
// that shares this lock directory still has one open, and retires each. Only
// processes whose descriptors this user may read are seen: this user's.
void retire_removed_files(int dir, const char* directory, const char* file_name, const struct stat& fresh) {
    struct stat own_namespace{}, own_directory{};
    if (::stat("/proc/self/ns/mnt", &own_namespace) != 0 || ::fstat(dir, &own_directory) != 0) return;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return;
    constexpr int most_files = 16;
    file_identity retired[most_files];
    int retired_count = 0;
    while (const dirent* process = ::readdir(processes)) {
        if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
        char fd_dir[300];
        std::snprintf(fd_dir, sizeof fd_dir, "/proc/%s/fd", process->d_name);
        DIR* fds = ::opendir(fd_dir);
        if (fds == nullptr) continue;
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            char link[PATH_MAX], target[PATH_MAX + 16];
            std::snprintf(link, sizeof link, "%s/%s", fd_dir, entry->d_name);
            const ssize_t length = ::readlink(link, target, sizeof target - 1);
            if (length <= 0) continue;
            target[length] = '\0';
            if (!may_be_removed_lock_file(target, file_name)) continue;
            if (!shares_lock_directory(process->d_name, directory, own_namespace, own_directory)) break;
            // Looked at before it is opened: the number may name something
            // else by now, which opening could disturb (a device).
            const int path_only = ::open(link, O_PATH | O_CLOEXEC);
            if (path_only < 0) continue;
            struct stat info{};
            // Removed from every directory: a file still at a path is in use
            // there, whatever name this descriptor shows.
            const bool candidate = ::fstat(path_only, &info) == 0 && S_ISREG(info.st_mode) &&
                                   info.st_uid == ::geteuid() && info.st_nlink == 0 &&
                                   identity_of(info) != identity_of(fresh) &&
                                   std::find(retired, retired + retired_count, identity_of(info)) ==
                                       retired + retired_count;
            int fd = -1;
            if (candidate) {
                char reopen[64];
                std::snprintf(reopen, sizeof reopen, "/proc/self/fd/%d", path_only);
                fd = ::open(reopen, O_RDWR | O_CLOEXEC);
            }
            ::close(path_only);
            if (fd < 0) continue;
            lock_file* orphan = map_checked(fd);
            ::close(fd);
            if (orphan == nullptr) continue;
            if (retired_count < most_files) retired[retired_count++] = identity_of(info);
            retire(orphan);
            ::munmap(orphan, sizeof(lock_file));
        }
        ::closedir(fds);
    }
    ::closedir(processes);
}

// Makes a new lock file and puts it at the path, unless another process got
// there first. It is set up under a name of its own and linked into place,
// so that no process ever maps a half-made one, with its mark already held:
// callers that open it wait until files removed under live programs have
// been retired. The descriptor, or -1 (errno EEXIST when another was first).
int publish_fresh_file(int dir, const char* directory, const char* name) {
    char temporary[200];
    std::snprintf(temporary, sizeof temporary, "%s.%ld.new", name, static_cast<long>(::gettid()));
    ::unlinkat(dir, temporary, 0);
    const int made = ::openat(dir, temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (made < 0) return -1;
    const int fd = high_descriptor(made);
    const auto fail = [&] {
        const int error = errno;
        ::unlinkat(dir, temporary, 0);
        ::close(fd);
        errno = error;
        return -1;
    };
    if (::ftruncate(fd, sizeof(lock_file)) != 0) return fail();
    void* mapped = ::mmap(nullptr, sizeof(lock_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return fail();
    auto* file = static_cast<lock_file*>(mapped);
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&file->mark, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    file->count.store(1);
    file->retired.store(0);
    file->format = lock_file_format;
    ::pthread_mutex_lock(&file->mark);
    if (::linkat(dir, temporary, dir, name, 0) != 0) {
        ::pthread_mutex_unlock(&file->mark);
        ::munmap(mapped, sizeof(lock_file));
        return fail();
    }
    ::unlinkat(dir, temporary, 0);
    struct stat fresh{};
    if (::fstat(fd, &fresh) == 0) retire_removed_files(dir, directory, name, fresh);
    ::pthread_mutex_unlock(&file->mark);
    ::munmap(mapped, sizeof(lock_file));
    return fd;
}

// Whether `name` in `dir` is the file open as `fd`.
bool names_file(int dir, const char* name, int fd) {
    struct stat at_path{}, opened{};
    return ::fstatat(dir, name, &at_path, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           identity_of(at_path) == identity_of(opened);
}

// Opens the lock file at the place's path, making it if there is none.
bool open_place(const char* name, lock_place* place) {
    const int dir = open_lock_directory(place->path);
    if (dir < 0) return false;
    char file_name[128];
    std::snprintf(file_name, sizeof file_name, "%s.lock", name);
    const std::size_t directory_length = std::strlen(place->path);
    char directory[sizeof place->path];
    std::snprintf(directory, sizeof directory, "%s", place->path);
    std::snprintf(place->path + directory_length, sizeof place->path - directory_length, "/%s", file_name);
    int fd = -1;
    // Another process may make the file, or remove it, between two tries.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const int opened = ::openat(dir, file_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (opened >= 0) {
            fd = high_descriptor(opened);
            // A file removed while it was being opened may have been passed
            // over by the scan of the program that replaced it; one still at
            // its path once the descriptor is this process's is seen by every
            // later scan.
            if (!names_file(dir, file_name, fd)) {
                ::close(fd);
                fd = -1;
                errno = ENOENT;
            }
        } else if (errno == ENOENT) {
            fd = publish_fresh_file(dir, directory, file_name);
            if (fd < 0 && errno != EEXIST) break;
        } else {
            break;
        }
    }
    const int error = errno;
    ::close(dir);
    if (fd < 0) {
        errno = error;
        return false;
    }
    lock_file* file = map_checked(fd);
    if (file == nullptr) {
        const int mapping_error = errno;
        ::close(fd);
        errno = mapping_error;
        return false;
    }
    place->fd = fd;
    place->file = file;
    return true;
}

// The place of the lock this process uses now; the mark operations, which
// are given no handle, work on it.
std::atomic<lock_place*> current{nullptr};

lock_place* as_place(intptr_t lock) { return reinterpret_cast<lock_place*>(lock); }

timespec monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool passed_ms(const timespec& since, uint32_t ms) {
    const timespec now = monotonic_now();
    const long long elapsed =
        (now.tv_sec - since.tv_sec) * 1000LL + (now.tv_nsec - since.tv_nsec) / 1000000LL;
    return elapsed >= ms;
}

// One take of the file's mark. A holder that died gives it up with
// EOWNERDEAD: the mark is then this thread's, and the semaphore count beside
// it tells the lock's own logic whether the dead holder was inside a hold.
wait_result take_mark_of(lock_file* file, uint32_t timeout_ms) {
    int taken;
    if (timeout_ms == 0) {
        taken = ::pthread_mutex_trylock(&file->mark);
        if (taken == EBUSY) return wait_result::timed_out;
    } else if (timeout_ms == wait_forever) {
        taken = ::pthread_mutex_lock(&file->mark);
    } else {
        // Short tries until the deadline: the timed waits run only in the
        // lock's checks, and a timed lock would be one that ThreadSanitizer
        // does not follow.
        const timespec start = monotonic_now();
        while ((taken = ::pthread_mutex_trylock(&file->mark)) == EBUSY) {
            if (passed_ms(start, timeout_ms)) return wait_result::timed_out;
            const timespec pause{0, 1000000L};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (taken == EOWNERDEAD) {
        ::pthread_mutex_consistent(&file->mark);
        taken = 0;
    }
    if (taken != 0) {
        errno = taken;
        return wait_result::failed;
    }
    file->takes.fetch_add(1, std::memory_order_relaxed);
    return wait_result::obtained;
}

// A mutex lets the thread that gives it up take it again at once, before the
// waiter it woke has run: one program in a loop would keep the lock from the
// others for long stretches. So a program that gives the mark up while
// others wait for it lets one of them have it first, or a few milliseconds
// pass, before it takes it again (a waiter that was killed meanwhile then
// costs that once). Nothing of this runs while nobody waits.
constexpr long turn_for_waiters_ns = 5000000L;
struct given_up {
    std::atomic<lock_file*> file{nullptr};
    std::atomic<uint32_t> takes{0};
    std::atomic<long long> until_ns{0};
};
given_up last_given_up;

long long monotonic_ns() {
    const timespec now = monotonic_now();
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Whether another program waits for the mark this thread holds: glibc keeps
// that in the mutex's own lock word.
bool others_wait_for(lock_file* file) {
#if defined(__GLIBC__)
    return (__atomic_load_n(&file->mark.__data.__lock, __ATOMIC_RELAXED) & FUTEX_WAITERS) != 0;
#else
    (void)file;
    return false;
#endif
}

bool owes_waiters_a_turn(lock_file* file) { return last_given_up.file.load(std::memory_order_relaxed) == file; }

void give_waiters_their_turn(lock_file* file) {
    if (!owes_waiters_a_turn(file)) return;
    const uint32_t takes = last_given_up.takes.load();
    const long long until = last_given_up.until_ns.load();
    // The woken waiter takes it within microseconds: yielding the processor
    // meanwhile lets it have ours if it needs one.
    while (file->takes.load() == takes && monotonic_ns() < until) ::sched_yield();
    last_given_up.file.store(nullptr);
}

// Moves the place over to the file now at its path, the one it had having
// been retired. The old mapping stays: a thread of this process may still
// read it as it leaves.
bool move_to_current_file(const char* name, lock_place* place) {
    lock_place fresh;
    if (!open_place(name, &fresh)) return false;
    const int old_fd = place->fd;
    place->fd = fresh.fd;
    place->file = fresh.file;
    ::close(old_fd);
    return true;
}

}  // namespace

intptr_t lock_create(const char* name) {
    // One place per process: the lock is closed before it is made again.
    static lock_place only_place;
    lock_place* place = &only_place;
    *place = lock_place{};
    if (!open_place(name, place)) return 0;
    current.store(place);
    return reinterpret_cast<intptr_t>(place);
}

// The semaphore is only ever waited for by a thread that holds the mark, so a
// count at 0 then belongs to a holder that is gone and never changes by
// itself except through a forced release: short sleeps until the deadline.
wait_result lock_wait(intptr_t lock, uint32_t timeout_ms) {
    if (lock == 0) {
        errno = EINVAL;
        return wait_result::failed;
    }
    lock_file* file = as_place(lock)->file;
    const timespec start = monotonic_now();
    for (;;) {
        int32_t free_count = 1;
        if (file->count.compare_exchange_strong(free_count, 0)) return wait_result::obtained;
        if (timeout_ms != wait_forever && passed_ms(start, timeout_ms)) return wait_result::timed_out;
        const timespec pause{0, 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

bool lock_release(intptr_t lock) {
    if (lock == 0) {
        errno = EINVAL;
        return false;
    }
    int32_t taken = 0;
    if (!as_place(lock)->file->count.compare_exchange_strong(taken, 1)) {
        errno = EOVERFLOW;  // the count is already at its maximum of 1
        return false;
    }
    return true;
}

void lock_close(intptr_t lock) {
    if (lock == 0) return;
    lock_place* place = as_place(lock);
    lock_place* expected = place;
    current.compare_exchange_strong(expected, nullptr);
    ::munmap(place->file, sizeof(lock_file));
    ::close(place->fd);
    *place = lock_place{};
}

wait_result mark_take(const char* name, uint32_t timeout_ms, intptr_t* mark) {
    lock_place* place = current.load();
    if (place == nullptr) {
        errno = EINVAL;
        return wait_result::failed;
    }
    for (;;) {
        lock_file* file = place->file;
        give_waiters_their_turn(file);
        const wait_result taken = take_mark_of(file, timeout_ms);
        if (taken != wait_result::obtained) return taken;
        if (file->retired.load() == 0) {
            *mark = reinterpret_cast<intptr_t>(file);
            return wait_result::obtained;
        }
        ::pthread_mutex_unlock(&file->mark);
        if (!move_to_current_file(name, place)) return wait_result::failed;
    }
}

void mark_drop(intptr_t mark) {
    if (mark == 0) return;
    lock_file* file = reinterpret_cast<lock_file*>(mark);
    const bool waited_for = others_wait_for(file);
    if (waited_for) {
        last_given_up.takes.store(file->takes.load());
        last_given_up.until_ns.store(monotonic_ns() + turn_for_waiters_ns);
        last_given_up.file.store(file);
    }
    ::pthread_mutex_unlock(&file->mark);
}

// Both from user space: a try of the mark and a swap of the count.
wait_result lock_take_both_now(intptr_t lock, const char*, intptr_t* mark) {
    if (lock == 0) return wait_result::timed_out;
    lock_file* file = as_place(lock)->file;
    if (owes_waiters_a_turn(file) || take_mark_of(file, 0) != wait_result::obtained) return wait_result::timed_out;
    int32_t free_count = 1;
    if (file->retired.load() == 0 && file->count.compare_exchange_strong(free_count, 0)) {
        *mark = reinterpret_cast<intptr_t>(file);
        return wait_result::obtained;
    }
    ::pthread_mutex_unlock(&file->mark);
    return wait_result::timed_out;
}

}  // namespace dcaxis::platform
