/*
 * Counts the descriptors listed in /proc/self/fd, skipping the two dot entries; a result of 0
 * means the directory could not be opened.
 */
#include <dirent.h>

#include <cstring>

#include "tests/support/open_handles.h"

namespace dcaxis::test {

std::size_t open_handle_count() {
    DIR* directory = ::opendir("/proc/self/fd");
    if (!directory) return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
    ::closedir(directory);
    return count - 1;  // the directory's own descriptor
}

}  // namespace dcaxis::test
