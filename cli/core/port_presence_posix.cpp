// A port is present while its device node (or the link to it) leads somewhere.
#include <sys/stat.h>

#include "cli/core/results.h"

namespace dcaxis::cli {

bool port_present(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace dcaxis::cli
