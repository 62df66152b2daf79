/*
 * Supplies what the panel needs from a POSIX system: a poll for SIGTERM, the machine's names and
 * addresses, a file private to the user, and the start of a browser. The termination calls are a
 * pair: one blocks the signal, the other collects it. The path from write_private_file can go to
 * open_in_browser, and remove_private_file later takes it to delete both file and folder. A failed
 * lookup or write gives an empty result; a failed browser start reaches the callback.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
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

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    // A write may take part of the text: if 4 of 10 bytes go out, the next round sends 6 from
    // offset 4.
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}
}  // namespace

// Call this before starting other threads, which inherit the mask: one with SIGTERM unblocked
// would take the signal, and its default action ends the process.
void reserve_termination() {
    const sigset_t set = termination();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool termination_requested() {
    const sigset_t set = termination();
    const timespec tick{0, 100 * 1000 * 1000};
    // Waits up to 100 ms, so a loop around this needs no sleep. A timeout gives -1, hence false; a
    // signal is consumed once reported.
    return ::sigtimedwait(&set, nullptr, &tick) == SIGTERM;
}

std::vector<std::string> machine_names() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return {};
    // A name that does not resolve here would be printed as an address
    // that leads nowhere.
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
    std::vector<std::string> names{name};
    // The canonical name is on the first entry of the list, and is left out when it repeats the
    // host name.
    if (found->ai_canonname && names.front() != found->ai_canonname) names.emplace_back(found->ai_canonname);
    ::freeaddrinfo(found);
    return names;
}

std::vector<std::string> machine_addresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) addresses.emplace_back(text);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // A link-local address needs an interface zone to be reached, which the bare text
            // lacks.
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
            if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) addresses.emplace_back(text);
        }
    }
    ::freeifaddrs(list);
    return addresses;
}

std::string write_private_file(const std::string& name, const std::string& contents) {
    // The session's runtime folder where there is one, else the temporary
    // folder; either way a folder of the panel's own in it, mode 0700, which
    // no other user can enter whatever the folder above allows.
    const char* base = std::getenv("XDG_RUNTIME_DIR");
    struct stat about {};
    if (!base || !*base || ::stat(base, &about) != 0 || !S_ISDIR(about.st_mode) || about.st_uid != ::geteuid())
        base = std::getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    std::string folder = std::string(base) + "/dcaxis-ui-XXXXXX";
    // Replaces the six X's in place, so folder then holds the real name.
    if (!::mkdtemp(folder.data())) return {};
    const std::string path = folder + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        ::rmdir(folder.c_str());
        return {};
    }
    // 0600 whatever the umask took away.
    const bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, contents);
    // Closing comes first so that the descriptor is released even after a failed write; an error
    // from close also counts as failure.
    if (::close(fd) != 0 || !written) {
        remove_private_file(path);
        return {};
    }
    return path;
}

void remove_private_file(const std::string& path) {
    ::unlink(path.c_str());
    const std::size_t slash = path.rfind('/');
    // rmdir takes an empty folder alone, so the file must go first.
    if (slash != std::string::npos && slash > 0) ::rmdir(path.substr(0, slash).c_str());
}

void open_in_browser(const std::string& file, std::function<void(const std::string& why)> failed) {
    // xdg-open picks the program the user chose for pages; without a desktop
    // or a browser it fails, with a line of its own on standard error.
    pid_t child = 0;
    const char* argv[] = {"xdg-open", file.c_str(), nullptr};
    if (const int error = ::posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ);
        error != 0) {
        failed(std::string("xdg-open: ") + std::strerror(error));
        return;
    }
    // Reaps the child without holding up the caller, so failed may run on this thread, after
    // open_in_browser has returned.
    std::thread([child, failed = std::move(failed)] {
        int status = 0;
        if (::waitpid(child, &status, 0) != child) return;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            failed("xdg-open ended with exit status " + std::to_string(WEXITSTATUS(status)));
        else if (WIFSIGNALED(status))
            failed("xdg-open ended on signal " + std::to_string(WTERMSIG(status)));
    }).detach();
}

}  // namespace dcaxis::ui
