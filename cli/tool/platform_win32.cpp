#include <io.h>
#include <windows.h>

#include <csignal>

#include "cli/tool/platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace dcaxis::cli {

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
    // Both pointers are set before the handler is installed: a press right after std::signal would
    // otherwise find counted_presses null.
    counted_presses = &presses;
    press_action = on_press;
    std::signal(SIGINT, on_interrupt);
}

void prepare_terminal() {
    const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when output is redirected to a file or pipe, and nothing is changed
    // then. Or-ing the flag in keeps the console's other modes.
    if (::GetConsoleMode(console, &mode)) ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace dcaxis::cli
