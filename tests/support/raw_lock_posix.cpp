// The lock file's two parts taken by hand (platform/posix/lock_file.h). The
// library has made the file by the time these run: it is loaded at start.
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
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

// Where the library keeps the file: the private lock's directory, else the
// folder of this boot in the user's home.
bool lock_file_path(char (&path)[4096]) {
    const char* chosen = std::getenv("DCAXIS_PRIVATE_LOCK_DIR");
    if (chosen != nullptr && chosen[0] != '\0') {
        std::snprintf(path, sizeof path, "%s", chosen);
    } else {
        const passwd* user = ::getpwuid(::geteuid());
        char boot[37] = {};
        const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (user == nullptr || fd < 0) return false;
        const bool read = ::read(fd, boot, 36) == 36;
        ::close(fd);
        if (!read) return false;
        std::snprintf(path, sizeof path, "%s/.cache/dcaxis/%s", user->pw_dir, boot);
    }
    std::snprintf(path + std::strlen(path), sizeof path - std::strlen(path), "/whwxwE56R81F17BRR7079XAEHY5U.lock");
    return true;
}

lock_file* map_lock_file() {
    char path[4096];
    if (!lock_file_path(path)) return nullptr;
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* mapped = ::mmap(nullptr, sizeof(lock_file), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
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
