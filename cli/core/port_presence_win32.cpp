// A COM port is present while opening it finds a device. The tool holds the
// port open itself when it asks, so a refusal (access denied, sharing) also
// means it is there; only "not found" means it has gone.
#include <windows.h>

#include "cli/core/results.h"

namespace dcaxis::cli {

bool port_present(const std::string& path) {
    const HANDLE port = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port != INVALID_HANDLE_VALUE) {
        ::CloseHandle(port);
        return true;
    }
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

// A device path ("\\.\COM7", or a bare "COM7") has no file attributes to
// go by; only a path of the file system (with a folder or a drive in it) is
// looked at.
std::string not_a_port(const std::string& path) {
    if (path.rfind("\\\\.\\", 0) == 0 || path.find_first_of("\\/:") == std::string::npos) return {};
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return {};
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? "a directory" : "a regular file";
}

}  // namespace dcaxis::cli
