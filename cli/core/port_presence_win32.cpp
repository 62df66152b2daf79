// A COM port is present while the system maps its name to a device; the
// device path "\\.\COM7" names it as COM7.
#include <windows.h>

#include "cli/core/results.h"

namespace dcaxis::cli {

bool port_present(const std::string& path) {
    const std::string prefix = "\\\\.\\";
    const std::string name = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
    char target[1024];
    if (::QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) return true;
    // A name the system does not map at all may still be a file path.
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

}  // namespace dcaxis::cli
