// What a lock file of the Linux lock holds: the page every process of the
// user maps (platform/posix/lock.cpp). Plain data in shared memory.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace dcaxis::platform {

// Changes whenever the layout does, so that a file of another layout is told
// from a lock file and replaced.
inline constexpr uint32_t lock_file_format = 0x64634c33;  // "dcL3"

struct lock_file {
    // lock_file_format, here and at the end: a file cut short or written over
    // loses one or the other, whichever part of the page it lost.
    uint32_t format;
    // Held from before the semaphore is taken until after it is given back.
    pthread_mutex_t mark;
    // The semaphore: 1 free, 0 taken.
    std::atomic<int32_t> count;
    // Set once the file was removed from its path and its users have moved
    // to the file that replaced it.
    std::atomic<uint32_t> retired;
    // How many times the mark was taken: a program that gave it up to
    // waiting programs sees from it when one of them has had its turn.
    std::atomic<uint32_t> takes;
    uint32_t end_format;
};

static_assert(std::atomic<int32_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace dcaxis::platform
