#include <windows.h>

#include "tests/core/core_fixture.h"

namespace dcaxis::test {

// Built into the same folder as the tests.
std::string core_client_program() {
    char path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
    const std::string program(path, length);
    return program.substr(0, program.find_last_of("\\/") + 1) + "core_client.exe";
}

}  // namespace dcaxis::test
