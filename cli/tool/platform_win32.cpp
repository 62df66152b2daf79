#include <io.h>
#include <windows.h>

#include <csignal>

#include "cli/tool/platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace dcaxis::cli {

port_refusal port_refusal_kind(uint32_t system_code) {
    switch (system_code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME: return port_refusal::missing;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER: return port_refusal::not_a_port;
    case ERROR_SHARING_VIOLATION: return port_refusal::busy;
    case ERROR_ACCESS_DENIED: return port_refusal::denied;
    default: return port_refusal::other;
    }
}

std::string port_identity(const std::string& path) {
    std::string name = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c == '/' ? '\\' : c);
    return name;
}

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

namespace {
std::atomic<int>* counted_presses = nullptr;
void (*press_action)() = nullptr;
extern "C" void on_interrupt(int) {
    counted_presses->fetch_add(1);
    if (press_action) press_action();
    std::signal(SIGINT, on_interrupt);  // the handler is reset on delivery
}
}  // namespace

// The console runs the handler on a thread of its own, beside the library's calls.
void count_interrupts(std::atomic<int>& presses, void (*on_press)()) {
    counted_presses = &presses;
    press_action = on_press;
    std::signal(SIGINT, on_interrupt);
}

void prepare_terminal() {
    const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(console, &mode)) ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace dcaxis::cli
