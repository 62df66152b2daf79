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
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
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

// The one setting the lock takes from the environment: the directory of a
// lock of the program's own, for a test or a sandbox that must not share the
// user's.
constexpr const char* private_lock_variable = "DCAXIS_PRIVATE_LOCK_DIR";

// ---- where the file lives ----

// What lock_create found, for the lines that report it: the path of the lock's
// file, or of the place that refused it, and the size of a damaged file it
// replaced there (-1: none).
// Written only while lock_create runs, which no other call of the lock runs
// beside; a move to a new file (mark_take) says nothing here.
char reported_place[PATH_MAX + 64] = {};
bool reporting_place = false;
std::atomic<long long> replaced_file_size{-1};

void report_place(const char* path) {
    if (reporting_place) std::snprintf(reported_place, sizeof reported_place, "%s", path);
}

// A directory this user owns and no one else may add files to; the
// descriptor, or -1 with errno set (ENOENT when there is none).
int open_private_directory(const char* path) {
    report_place(path);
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

// The user's home as the password database gives it: the same for every
// program of the user whatever its environment ($HOME, su without -).
// Looked up once; true with `path` set.
bool home_of_user(char (&path)[PATH_MAX]) {
    static char home[PATH_MAX] = {};
    if (home[0] == '\0') {
        char buffer[16384];
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found);
        if (found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
            std::snprintf(path, sizeof path, "the home of user %lu", static_cast<unsigned long>(::geteuid()));
            report_place(path);
            errno = error != 0 ? error : ENOENT;
            return false;
        }
        std::snprintf(home, sizeof home, "%s", entry.pw_dir);
    }
    std::snprintf(path, sizeof path, "%s", home);
    return true;
}

// This boot of the machine's kernel: the same in every namespace and
// container on it, and another on every machine that shares the home.
bool boot_id(char (&id)[40]) {
    report_place("/proc/sys/kernel/random/boot_id");
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t length = ::read(fd, id, 36);
    ::close(fd);
    if (length != 36) {
        errno = EINVAL;
        return false;
    }
    id[36] = '\0';
    for (int at = 0; at < 36; ++at)
        if (std::strchr("0123456789abcdef-", id[at]) == nullptr) {
            errno = EINVAL;
            return false;
        }
    return true;
}

bool names_a_boot(const char* name) {
    if (std::strlen(name) != 36) return false;
    for (const char* at = name; *at; ++at)
        if (std::strchr("0123456789abcdef-", *at) == nullptr) return false;
    return true;
}

// Whether `dir` is on a file system that other machines may share (a home on
// NFS): their boots' folders there are in use.
bool shared_with_other_machines(int dir) {
    struct statfs info{};
    if (::fstatfs(dir, &info) != 0) return true;
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x2FC12FC1:  // ZFS
    case 0xF2F52010:  // F2FS
    case 0x794C7630:  // overlayfs
        return false;
    default:
        return true;
    }
}

// The folders of earlier boots of this machine, each with the lock file that
// nothing can hold any more, taken away by the first program of a boot.
void forget_earlier_boots(int base, const char* this_boot) {
    if (shared_with_other_machines(base)) return;
    const int listing = ::dup(base);
    if (listing < 0) return;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
        ::close(listing);
        return;
    }
    while (const dirent* entry = ::readdir(entries)) {
        if (!names_a_boot(entry->d_name) || std::strcmp(entry->d_name, this_boot) == 0) continue;
        const int earlier = ::openat(base, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (earlier < 0) continue;
        struct stat info{};
        if (::fstat(earlier, &info) == 0 && info.st_uid == ::geteuid()) {
            if (DIR* files = ::fdopendir(earlier)) {
                while (const dirent* file = ::readdir(files))
                    if (file->d_name[0] != '.') ::unlinkat(dirfd(files), file->d_name, 0);
                ::closedir(files);
            } else {
                ::close(earlier);
            }
            ::unlinkat(base, entry->d_name, AT_REMOVEDIR);
        } else {
            ::close(earlier);
        }
    }
    ::closedir(entries);
}

// A folder of the user's at `path`, made when missing; false with errno set.
bool make_folder(const char* path) {
    report_place(path);
    return ::mkdir(path, 0700) == 0 || errno == EEXIST;
}

// The directory of the lock: by default HOME/.cache/dcaxis/BOOT, HOME from
// the password database and BOOT this boot's id, which no other user can
// write to and which every program of the user on this machine finds, whatever
// its environment, login state or mount namespace shows in /tmp or /run/user.
// A folder per boot: a lock file outlives the boot on disk, and the marks in
// it would name threads of the boot before. private_lock_variable names a
// directory instead, for a program that is to have a lock of its own.
// A directory that others could write to is refused, not passed over.
int open_lock_directory(char (&path)[PATH_MAX]) {
    if (const char* chosen = std::getenv(private_lock_variable); chosen != nullptr && chosen[0] != '\0') {
        std::snprintf(path, sizeof path, "%s", chosen);
        if (chosen[0] != '/') {
            report_place(path);
            errno = EINVAL;
            return -1;
        }
        return open_private_directory(path);
    }
    char boot[40];
    if (!boot_id(boot) || !home_of_user(path)) return -1;
    std::size_t length = std::strlen(path);
    std::snprintf(path + length, sizeof path - length, "/.cache");
    if (!make_folder(path)) return -1;
    length = std::strlen(path);
    std::snprintf(path + length, sizeof path - length, "/dcaxis");
    if (!make_folder(path)) return -1;
    const int base = open_private_directory(path);
    if (base < 0) return -1;
    length = std::strlen(path);
    std::snprintf(path + length, sizeof path - length, "/%s", boot);
    report_place(path);
    const bool first_of_boot = ::mkdirat(base, boot, 0700) == 0;
    if (!first_of_boot && errno != EEXIST) {
        ::close(base);
        return -1;
    }
    if (first_of_boot) forget_earlier_boots(base, boot);
    ::close(base);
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

bool intact(const lock_file* file) {
    return __atomic_load_n(&file->format, __ATOMIC_RELAXED) == lock_file_format &&
           __atomic_load_n(&file->end_format, __ATOMIC_RELAXED) == lock_file_format;
}

// ---- a file cut short under its users ----
// Anyone who may write the file may cut it short, and a mapped page past its
// end kills whoever touches it (SIGBUS). So the library keeps a list of its
// mappings and, for a fault in one, gives the file its size back (the page
// then reads as zeros, which no longer reads as intact, and every program
// moves to a new file) or, with no descriptor of it left, puts a page of
// zeros of its own there. Any other bus error goes where it went before.

struct mapping_slot {
    std::atomic<uintptr_t> base{0};
    std::atomic<int> fd{-1};
};
constexpr int most_mappings = 32;
mapping_slot mappings[most_mappings];
struct sigaction bus_error_before{};
std::atomic<bool> bus_error_guarded{false};
long page_size = 4096;

void pass_bus_error_on(int signal, siginfo_t* info, void* context) {
    const struct sigaction& before = bus_error_before;
    if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
        before.sa_sigaction(signal, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN && before.sa_handler != nullptr) {
        before.sa_handler(signal);
    } else {
        // Its default: a fault comes again on return, a signal sent is sent again.
        struct sigaction standard{};
        standard.sa_handler = SIG_DFL;
        ::sigaction(signal, &standard, nullptr);
        if (info == nullptr || info->si_code <= 0) ::raise(signal);
    }
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    const int error = errno;
    if (info != nullptr && info->si_code > 0) {
        const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
        for (mapping_slot& slot : mappings) {
            const uintptr_t base = slot.base.load();
            if (base == 0 || at < base || at >= base + static_cast<uintptr_t>(page_size)) continue;
            const int fd = slot.fd.load();
            if (fd < 0 || ::ftruncate(fd, sizeof(lock_file)) != 0)
                ::mmap(reinterpret_cast<void*>(base), static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                       MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            errno = error;
            return;
        }
    }
    pass_bus_error_on(signal, info, context);
    errno = error;
}

void guard_against_bus_errors() {
    if (bus_error_guarded.exchange(true)) return;
    page_size = ::sysconf(_SC_PAGESIZE);
    struct sigaction guard{};
    guard.sa_sigaction = on_bus_error;
    guard.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&guard.sa_mask);
    ::sigaction(SIGBUS, &guard, &bus_error_before);
}

// Maps the lock file open as `fd` under the guard; null with errno set.
lock_file* map_guarded(int fd) {
    void* mapped = ::mmap(nullptr, sizeof(lock_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return nullptr;
    for (mapping_slot& slot : mappings) {
        uintptr_t free_slot = 0;
        if (slot.base.load() != 0) continue;
        slot.fd.store(fd);
        if (slot.base.compare_exchange_strong(free_slot, reinterpret_cast<uintptr_t>(mapped))) break;
    }
    return static_cast<lock_file*>(mapped);
}

mapping_slot* slot_of(const lock_file* file) {
    for (mapping_slot& slot : mappings)
        if (slot.base.load() == reinterpret_cast<uintptr_t>(file)) return &slot;
    return nullptr;
}

// The mapping stays, its descriptor is about to close.
void forget_descriptor(const lock_file* file) {
    if (mapping_slot* slot = slot_of(file)) slot->fd.store(-1);
}

void unmap_guarded(lock_file* file) {
    if (mapping_slot* slot = slot_of(file)) {
        slot->fd.store(-1);
        slot->base.store(0);
    }
    ::munmap(file, sizeof(lock_file));
}

// Every program asleep on the mark of a damaged file, whose holder may never
// wake them: its word was lost with the rest.
void wake_every_waiter(lock_file* file) {
    ::syscall(SYS_futex, reinterpret_cast<int*>(&file->mark), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

enum class file_check { usable, damaged, refused };

// What the file open as `fd` is: a lock file of this user's (mapped into
// *file), one of the user's that is no lock file (cut short, written over, of
// another layout, no regular file: put aside and made anew), or another
// user's (refused, EACCES). `size` receives its size.
file_check check_file(int fd, lock_file** file, long long* size) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return file_check::refused;
    *size = info.st_size;
    if (info.st_uid != ::geteuid()) {
        errno = EACCES;
        return file_check::refused;
    }
    if (!S_ISREG(info.st_mode) || info.st_size != static_cast<off_t>(sizeof(lock_file))) return file_check::damaged;
    *file = map_guarded(fd);
    if (*file == nullptr) return file_check::refused;
    if (intact(*file)) return file_check::usable;
    unmap_guarded(*file);
    *file = nullptr;
    return file_check::damaged;
}

// Maps an open lock file after checking that it is one. Null with errno set.
lock_file* map_checked(int fd) {
    lock_file* file = nullptr;
    long long size = 0;
    const file_check check = check_file(fd, &file, &size);
    if (check == file_check::usable) return file;
    if (check == file_check::damaged) errno = EBADMSG;
    return nullptr;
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
// file: a name that begins with the lock file's and ends in " (deleted)",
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

// Whether the removed file that process `pid` shows as `target` was this
// directory's lock: it lay at this directory's path, and the process is in
// this process's mount namespace or sees the same directory there (a sandbox
// that shares the home). A lock of another directory (a program's private
// one), or of a namespace with a file system of its own at that path (a
// private home), is another lock; waiting for it would tie unrelated
// programs together.
bool shares_lock_directory(const char* pid, const char* target, const char* directory,
                           const struct stat& own_namespace, const struct stat& own_directory) {
    const std::size_t length = std::strlen(directory);
    if (std::strncmp(target, directory, length) != 0 || target[length] != '/' ||
        std::strchr(target + length + 1, '/') != nullptr)
        return false;
    char path[PATH_MAX + 320];  // the process number and the directory
    struct stat info{};
    std::snprintf(path, sizeof path, "/proc/%s/ns/mnt", pid);
    if (::stat(path, &info) == 0 && identity_of(info) == identity_of(own_namespace)) return true;
    std::snprintf(path, sizeof path, "/proc/%s/root%s", pid, directory);
    return ::stat(path, &info) == 0 && identity_of(info) == identity_of(own_directory);
}

// Finds the lock files that were removed (anyone may delete the file, or the
// folder with it) while a process of this user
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
            if (!shares_lock_directory(process->d_name, target, directory, own_namespace, own_directory)) continue;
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
            // A damaged one holds nothing to wait on: its users see the
            // damage themselves and come over.
            lock_file* orphan = map_checked(fd);
            if (orphan != nullptr) forget_descriptor(orphan);
            ::close(fd);
            if (orphan == nullptr) continue;
            if (retired_count < most_files) retired[retired_count++] = identity_of(info);
            retire(orphan);
            unmap_guarded(orphan);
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
    lock_file* file = map_guarded(fd);
    if (file == nullptr) return fail();
    pthread_mutexattr_t attributes;
    ::pthread_mutexattr_init(&attributes);
    ::pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&file->mark, &attributes);
    ::pthread_mutexattr_destroy(&attributes);
    file->count.store(1);
    file->retired.store(0);
    file->format = lock_file_format;
    file->end_format = lock_file_format;
    ::pthread_mutex_lock(&file->mark);
    if (::linkat(dir, temporary, dir, name, 0) != 0) {
        ::pthread_mutex_unlock(&file->mark);
        unmap_guarded(file);
        return fail();
    }
    ::unlinkat(dir, temporary, 0);
    struct stat fresh{};
    if (::fstat(fd, &fresh) == 0) retire_removed_files(dir, directory, name, fresh);
    ::pthread_mutex_unlock(&file->mark);
    unmap_guarded(file);
    return fd;
}

// Whether `name` in `dir` is the file open as `fd`.
bool names_file(int dir, const char* name, int fd) {
    struct stat at_path{}, opened{};
    return ::fstatat(dir, name, &at_path, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &opened) == 0 &&
           identity_of(at_path) == identity_of(opened);
}

// Takes the damaged file that was found at `name` away, unless another
// program has put a new one there meanwhile: the look and the removal are
// made under the directory's lock, so that no program removes a file that
// another has just put in place. (Putting one in place needs no lock: a link
// fails where a file is.)
void put_aside_damaged_file(int dir, const char* name, const file_identity& damaged) {
    if (::flock(dir, LOCK_EX) != 0) return;
    struct stat at_path{};
    if (::fstatat(dir, name, &at_path, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(at_path) == damaged)
        ::unlinkat(dir, name, 0);
    ::flock(dir, LOCK_UN);
}

// Opens the lock file at the place's path, making it if there is none, and
// making it anew if the one there is a damaged one of the user's.
bool open_place(const char* name, lock_place* place) {
    const int dir = open_lock_directory(place->path);
    if (dir < 0) return false;
    char file_name[128];
    std::snprintf(file_name, sizeof file_name, "%s.lock", name);
    const std::size_t directory_length = std::strlen(place->path);
    char directory[sizeof place->path];
    std::snprintf(directory, sizeof directory, "%s", place->path);
    std::snprintf(place->path + directory_length, sizeof place->path - directory_length, "/%s", file_name);
    report_place(place->path);
    int fd = -1;
    lock_file* file = nullptr;
    // Another process may make the file, or remove it, between two tries.
    for (int attempt = 0; attempt < 8 && file == nullptr; ++attempt) {
        // Not blocking: what a user left at the name may be a FIFO.
        const int opened = ::openat(dir, file_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (opened < 0 && errno == ENOENT) {
            fd = publish_fresh_file(dir, directory, file_name);
            if (fd < 0 && errno != EEXIST) break;
            if (fd < 0) continue;
        } else if (opened < 0) {
            // A link of the user's own at the name is as damaged as a file.
            struct stat link{};
            if (errno != ELOOP || ::fstatat(dir, file_name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
                link.st_uid != ::geteuid()) {
                if (errno == ELOOP) errno = EACCES;
                break;
            }
            replaced_file_size = link.st_size;
            put_aside_damaged_file(dir, file_name, identity_of(link));
            errno = ENOENT;
            continue;
        } else {
            fd = high_descriptor(opened);
            // A file removed while it was being opened may have been passed
            // over by the scan of the program that replaced it; one still at
            // its path once the descriptor is this process's is seen by every
            // later scan.
            if (!names_file(dir, file_name, fd)) {
                ::close(fd);
                fd = -1;
                errno = ENOENT;
                continue;
            }
        }
        long long size = 0;
        const file_check check = check_file(fd, &file, &size);
        if (check == file_check::usable) break;
        const int error = errno;
        struct stat damaged{};
        const bool known = ::fstat(fd, &damaged) == 0;
        ::close(fd);
        fd = -1;
        if (check == file_check::refused || !known) {
            errno = error;
            break;
        }
        replaced_file_size = size;
        put_aside_damaged_file(dir, file_name, identity_of(damaged));
        errno = ENOENT;
    }
    const int error = errno;
    ::close(dir);
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        errno = error;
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
    forget_descriptor(place->file);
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
    guard_against_bus_errors();
    reporting_place = true;
    const bool opened = open_place(name, place);
    reporting_place = false;
    if (!opened) return 0;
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
        if (!intact(file)) {
            errno = ESTALE;  // what the count said was lost with the file
            return wait_result::failed;
        }
        int32_t free_count = 1;
        if (file->count.compare_exchange_strong(free_count, 0)) return wait_result::obtained;
        if (timeout_ms != wait_forever && passed_ms(start, timeout_ms)) return wait_result::timed_out;
        const timespec pause{0, 1000000L};
        ::nanosleep(&pause, nullptr);
    }
}

bool lock_release(intptr_t lock, intptr_t mark) {
    if (lock == 0) {
        errno = EINVAL;
        return false;
    }
    // The count of the file whose mark was taken: another thread may have
    // moved the place on to a new file since.
    lock_file* file = mark != 0 ? reinterpret_cast<lock_file*>(mark) : as_place(lock)->file;
    int32_t taken = 0;
    if (!file->count.compare_exchange_strong(taken, 1)) {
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
    unmap_guarded(place->file);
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
        const bool damaged = !intact(file);
        if (!damaged && file->retired.load() == 0) {
            *mark = reinterpret_cast<intptr_t>(file);
            return wait_result::obtained;
        }
        ::pthread_mutex_unlock(&file->mark);
        if (damaged) wake_every_waiter(file);
        if (!move_to_current_file(name, place))
            return errno == EMFILE || errno == ENFILE || errno == ENOMEM ? wait_result::unreachable
                                                                          : wait_result::failed;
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
    if (!intact(file)) wake_every_waiter(file);
}

// Both from user space: a try of the mark and a swap of the count.
wait_result lock_take_both_now(intptr_t lock, const char*, intptr_t* mark) {
    if (lock == 0) return wait_result::timed_out;
    lock_file* file = as_place(lock)->file;
    if (owes_waiters_a_turn(file) || take_mark_of(file, 0) != wait_result::obtained) return wait_result::timed_out;
    int32_t free_count = 1;
    if (intact(file) && file->retired.load() == 0 && file->count.compare_exchange_strong(free_count, 0)) {
        *mark = reinterpret_cast<intptr_t>(file);
        return wait_result::obtained;
    }
    ::pthread_mutex_unlock(&file->mark);
    if (!intact(file)) wake_every_waiter(file);
    return wait_result::timed_out;
}

const char* lock_place_name(intptr_t lock) { return lock != 0 ? as_place(lock)->path : reported_place; }

long long lock_take_replaced_file_size() { return replaced_file_size.exchange(-1); }

}  // namespace dcaxis::platform
