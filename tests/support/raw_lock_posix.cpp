// The lock file's two parts taken by hand (platform/posix/lock_file.h). The
// library has made the file by the time these run: it is loaded at start.
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/lock_file.h"
#include "tests/support/raw_lock.h"

namespace {

using dcaxis::platform::lock_file;

// stat follows symbolic links, so a link to a directory counts as one.
bool is_directory(const char* path) {
    struct stat info{};
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The directories the library tries, in its order.
lock_file* map_lock_file() {
    char path[4096];
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const unsigned long uid = ::geteuid();
    // An unset, relative or missing runtime directory is passed over. For user 1000 the next
    // choices are /run/user/1000 and then /tmp/dcaxis-1000.
    if (runtime != nullptr && runtime[0] == '/' && is_directory(runtime)) {
        std::snprintf(path, sizeof path, "%s", runtime);
    } else {
        std::snprintf(path, sizeof path, "/run/user/%lu", uid);
        if (!is_directory(path)) std::snprintf(path, sizeof path, "/tmp/dcaxis-%lu", uid);
    }
    std::snprintf(path + std::strlen(path), sizeof path - std::strlen(path), "/whwxwE56R81F17BRR7079XAEHY5U.lock");
    // Without O_CREAT a missing file gives null here, and the callers then return 0.
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* mapped = ::mmap(nullptr, sizeof(lock_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    // The mapping outlives the closed descriptor and is never unmapped, so what is taken through
    // it stays reachable.
    return mapped == MAP_FAILED ? nullptr : static_cast<lock_file*>(mapped);
}

}  // namespace

extern "C" int take_semaphore_alone(void) {
    lock_file* file = map_lock_file();
    if (file == nullptr) return 0;
    for (;;) {
        // A failed exchange overwrites `free_count` with the value it found, so it must be set
        // back to 1 on every round; only a change from 1 to 0 takes the semaphore.
        int32_t free_count = 1;
        if (file->count.compare_exchange_strong(free_count, 0)) return 1;
        ::usleep(1000);
    }
}

extern "C" int take_mark_alone(void) {
    lock_file* file = map_lock_file();
    if (file == nullptr) return 0;
    const int taken = ::pthread_mutex_lock(&file->mark);
    // EOWNERDEAD means the last owner died holding the mutex and this thread now owns it. Unless
    // it is marked consistent before being unlocked, the mutex becomes unusable for everyone.
    if (taken == EOWNERDEAD) ::pthread_mutex_consistent(&file->mark);
    return taken == 0 || taken == EOWNERDEAD;
}
