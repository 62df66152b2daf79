#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "cli/tool/platform.h"

namespace dcaxis::cli {
namespace {

// The original standard error, when -q took it away before the library loaded.
int early_messages = -1;

// The library's entry point writes its lock lines when it is loaded, before
// main. Functions of an executable's preinit array run before any shared
// library's initialisers, so -q can act from here on the bare command line.
void silence_before_the_library(int argc, char** argv, char**) {
    bool quiet = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "-q") == 0 || std::strcmp(argv[i], "--quiet") == 0) quiet = true;
    if (!quiet) return;
    const int original = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (original < 0 || null_device < 0 || ::dup2(null_device, 2) < 0) {
        if (original >= 0) ::close(original);
        if (null_device >= 0) ::close(null_device);
        return;
    }
    ::close(null_device);
    early_messages = original;
}

__attribute__((section(".preinit_array"), used)) void (*const silence_early)(int, char**, char**) =
    silence_before_the_library;

}  // namespace

std::FILE* silence_standard_error() {
    if (early_messages >= 0) return ::fdopen(early_messages, "w");
    const int original = ::dup(2);
    if (original < 0) return nullptr;
    const int null_device = ::open("/dev/null", O_WRONLY);
    if (null_device < 0 || ::dup2(null_device, 2) < 0) {
        ::close(original);
        return nullptr;
    }
    ::close(null_device);
    ::fcntl(original, F_SETFD, FD_CLOEXEC);
    return ::fdopen(original, "w");
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void prepare_terminal() {}

void count_interrupts(std::atomic<int>& presses) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // Blocked here, in every thread started later, and taken only by sigwait.
    if (::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) != 0) return;
    std::thread([interrupt, &presses] {
        for (;;) {
            int signal_number = 0;
            if (::sigwait(&interrupt, &signal_number) == 0) presses.fetch_add(1);
        }
    }).detach();
}

}  // namespace dcaxis::cli
