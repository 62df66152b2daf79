#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "cli/tool/platform.h"

namespace dcaxis::cli {

std::string port_identity(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

bool is_terminal(std::FILE* stream) { return ::isatty(::fileno(stream)) == 1; }

void prepare_terminal() {}

void count_interrupts(std::atomic<int>& presses, void (*on_press)()) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // Blocked here, in every thread started later, and taken only by sigwait.
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &interrupt, &before) != 0) return;
    // The counting thread starts with every signal blocked, so that a signal
    // another part of the tool waits for (the panel's SIGTERM) never lands
    // on it and takes its default action there.
    sigset_t every;
    sigfillset(&every);
    ::pthread_sigmask(SIG_SETMASK, &every, nullptr);
    std::thread([interrupt, &presses, on_press] {
        for (;;) {
            int signal_number = 0;
            if (::sigwait(&interrupt, &signal_number) != 0) continue;
            presses.fetch_add(1);
            if (on_press) on_press();
        }
    }).detach();
    sigaddset(&before, SIGINT);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace dcaxis::cli
