#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <csignal>
#include <ctime>
#include <thread>

#include "cli/ui/platform.h"

extern char** environ;

namespace dcaxis::ui {
namespace {
sigset_t termination() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void reserve_termination() {
    const sigset_t set = termination();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool termination_requested() {
    const sigset_t set = termination();
    const timespec tick{0, 100 * 1000 * 1000};
    return ::sigtimedwait(&set, nullptr, &tick) == SIGTERM;
}

void open_in_browser(const std::string& url) {
    // xdg-open picks the user's browser; without a desktop it fails.
    pid_t child = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    if (::posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
}

}  // namespace dcaxis::ui
