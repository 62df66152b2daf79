#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <csignal>

#include "cli/tool/platform.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace dcaxis::cli {

std::FILE* silence_standard_error() {
    std::fflush(stderr);
    const int original = ::_dup(2);
    if (original < 0) return nullptr;
    const int null_device = ::_open("NUL", _O_WRONLY);
    if (null_device < 0 || ::_dup2(null_device, 2) < 0) {
        ::_close(original);
        return nullptr;
    }
    ::_close(null_device);
    return ::_fdopen(original, "w");
}

bool is_terminal(std::FILE* stream) { return ::_isatty(::_fileno(stream)) != 0; }

namespace {
std::atomic<int>* counted_presses = nullptr;
extern "C" void on_interrupt(int) {
    counted_presses->fetch_add(1);
    std::signal(SIGINT, on_interrupt);  // the handler is reset on delivery
}
}  // namespace

// The console runs the handler on a thread of its own, beside the library's calls.
void count_interrupts(std::atomic<int>& presses) {
    counted_presses = &presses;
    std::signal(SIGINT, on_interrupt);
}

void prepare_terminal() {
    const HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (::GetConsoleMode(console, &mode)) ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace dcaxis::cli
