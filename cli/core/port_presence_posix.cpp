// A port is present while its device node (or the link to it) leads somewhere.
#include <sys/stat.h>

#include "cli/core/results.h"

namespace dcaxis::cli {

bool port_present(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string not_a_port(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    if (S_ISDIR(info.st_mode)) return "a directory";
    if (S_ISREG(info.st_mode)) return "a regular file";
    if (!S_ISCHR(info.st_mode)) return "not a character device";
    return {};
}

}  // namespace dcaxis::cli
