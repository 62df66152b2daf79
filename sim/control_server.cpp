#include "sim/control_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/line_buffer.h"
#include "sim/virtual_controller.h"

namespace dcaxis::sim {
namespace {

// COM1 to COM9 are left to wine's own port mapping.
constexpr int first_port_number = 10;
constexpr int last_port_number = 199;  // the tests take COM200 for a port that is missing
// Far more than the tests open at once, far fewer than the COM ports and
// threads a flood of connections would take.
constexpr int max_connections = 64;

bool send_line(int socket, const std::string& text) {
    const std::string line = text + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::send(socket, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// A COM port link of the prefix, claimed by creating it (symlink fails for a
// name that is taken) and removed with the object.
class port_link {
public:
    port_link(const std::string& prefix, const std::string& target) {
        for (int number = first_port_number; number <= last_port_number; ++number) {
            const std::string link = prefix + "/dosdevices/com" + std::to_string(number);
            if (::symlink(target.c_str(), link.c_str()) == 0) {
                link_ = link;
                name_ = "COM" + std::to_string(number);
                return;
            }
            if (errno != EEXIST) return;
        }
    }
    ~port_link() {
        if (!link_.empty()) ::unlink(link_.c_str());
    }
    port_link(const port_link&) = delete;
    port_link& operator=(const port_link&) = delete;

    bool claimed() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    std::string link_;
    std::string name_;
};

// Never a file: /dev/null is no directory. A link to it makes the port's name
// exist in the prefix and lead nowhere, so wine's own mapping of the name is
// not reached either.
constexpr const char* nowhere = "/dev/null/dcaxis-no-port";

std::string read_link(const std::string& link) {
    char target[4096];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length < 0 || static_cast<std::size_t>(length) == sizeof target ? std::string()
                                                                             : std::string(target, length);
}

// A port name of the prefix given to a connection on request ("alias"): its
// link is replaced in one rename, and what was there before (wine's own
// mapping of COM1 to a serial port of the machine, say) is put back when the
// connection ends, unless the link has been replaced again since.
class port_alias {
public:
    port_alias(const std::string& prefix, const std::string& name, const std::string& target)
        : link_(prefix + "/dosdevices/" + name), target_(target) {
        struct stat info{};
        if (::lstat(link_.c_str(), &info) == 0) {
            if (!S_ISLNK(info.st_mode)) {
                error_ = link_ + " is no link";
                return;
            }
            previous_ = read_link(link_);
        }
        if (!replace_link(target_)) error_ = "cannot link " + link_ + ": " + std::strerror(errno);
    }
    ~port_alias() {
        if (!error_.empty() || read_link(link_) != target_) return;
        if (previous_.empty()) ::unlink(link_.c_str());
        else replace_link(previous_);
    }
    port_alias(const port_alias&) = delete;
    port_alias& operator=(const port_alias&) = delete;

    const std::string& error() const { return error_; }

private:
    bool replace_link(const std::string& target) {
        static std::atomic<unsigned> serial{0};
        const std::string temporary = link_ + ".dcaxis-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        if (::symlink(target.c_str(), temporary.c_str()) != 0) return false;
        if (::rename(temporary.c_str(), link_.c_str()) == 0) return true;
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
        return false;
    }

    std::string link_;
    std::string target_;
    std::string previous_;  // empty: there was no link
    std::string error_;
};

// The prefix's link name for a port name: wine looks names up in lower case.
// Empty when the name is not one to give out: only letters and digits, and
// none of the COM ports the server hands out itself.
std::string alias_link_name(const std::string& name) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c); }))
        return {};
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.size() > 3 && lower.compare(0, 3, "com") == 0 &&
        std::all_of(lower.begin() + 3, lower.end(), [](unsigned char c) { return std::isdigit(c); })) {
        const long number = lower.size() > 6 ? last_port_number + 1 : std::stol(lower.substr(3));
        if (number >= first_port_number && number <= last_port_number) return {};
    }
    return lower;
}

// "alias NAME [nowhere]": the port NAME also leads to this connection's
// controller, or (with "nowhere") to nothing, until the connection ends.
std::string add_alias(const std::string& line, const std::string& prefix, const std::string& pty,
                      std::vector<std::unique_ptr<port_alias>>& aliases) {
    std::istringstream in(line);
    std::string verb, name, where, extra;
    in >> verb >> name >> where >> extra;
    if (!extra.empty() || (!where.empty() && where != "nowhere")) return "error alias NAME [nowhere]";
    const std::string link_name = alias_link_name(name);
    if (link_name.empty())
        return "error " + name + ": letters and digits, not COM" + std::to_string(first_port_number) + " to COM" +
               std::to_string(last_port_number);
    auto alias = std::make_unique<port_alias>(prefix, link_name, where.empty() ? pty : nowhere);
    if (!alias->error().empty()) return "error " + alias->error();
    aliases.push_back(std::move(alias));
    return "ok";
}

void serve_connection(int socket, const std::string& prefix, std::atomic<int>& open_count) {
    std::unique_ptr<virtual_controller> controller;
    std::optional<port_link> port;
    // The connection counts as open until just before its COM port's link
    // goes: whoever sees the link gone may connect again at once.
    struct count_t {
        std::atomic<int>& open_count;
        ~count_t() { --open_count; }
    } counted{open_count};
    try {
        controller = std::make_unique<virtual_controller>();
    } catch (const std::exception& error) {
        send_line(socket, std::string("error ") + error.what());
        return;
    }
    port.emplace(prefix, controller->path());
    if (!port->claimed()) {
        send_line(socket, "error no free COM port in " + prefix + "/dosdevices");
        return;
    }
    if (!send_line(socket, "ok \\\\.\\" + port->name())) return;
    // Gone before the controller, whose pty they lead to; the latest first.
    std::vector<std::unique_ptr<port_alias>> aliases;
    struct release_t {
        std::vector<std::unique_ptr<port_alias>>& aliases;
        ~release_t() {
            while (!aliases.empty()) aliases.pop_back();
        }
    } release{aliases};

    line_buffer buffered;
    char chunk[65536];
    for (;;) {
        std::string line;
        switch (buffered.next(line)) {
        case line_buffer::taken::line: {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string answer = line.rfind("alias ", 0) == 0
                                           ? add_alias(line, prefix, controller->path(), aliases)
                                           : controller->control(line);
            if (!send_line(socket, answer)) return;
            continue;
        }
        case line_buffer::taken::too_long:
            // No client of ours sends such a line: this one is not speaking the language.
            send_line(socket, "error line longer than " + std::to_string(line_buffer::max_line) + " bytes");
            return;
        case line_buffer::taken::nothing: break;
        }
        const ssize_t n = ::recv(socket, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        buffered.append(chunk, static_cast<std::size_t>(n));
    }
}

// The connections still open, so that the end of the server can close them.
// A connection's socket is closed as soon as it ends, so that a client the
// server has stopped reading (a line too long) sees the end at once.
class connections {
public:
    explicit connections(std::string prefix) : prefix_(std::move(prefix)) {}

    void start(int socket) {
        std::lock_guard guard(mutex_);
        reap();
        if (open_count_ >= max_connections) {
            send_line(socket, "error " + std::to_string(max_connections) + " connections are open already");
            ::close(socket);
            return;
        }
        ++open_count_;
        auto& entry = open_.emplace_back();
        entry.socket = socket;
        entry.worker = std::thread([this, &entry] {
            serve_connection(entry.socket, prefix_, open_count_);
            std::lock_guard ended(mutex_);
            ::close(entry.socket);
            entry.socket = -1;
        });
    }

    void close_all() {
        std::list<entry_t> ending;
        {
            std::lock_guard guard(mutex_);
            for (auto& entry : open_)
                if (entry.socket >= 0) ::shutdown(entry.socket, SHUT_RDWR);
            ending.splice(ending.end(), open_);
        }
        for (auto& entry : ending) entry.worker.join();
    }

private:
    struct entry_t {
        int socket = -1;  // -1 once the connection has ended
        std::thread worker;
    };

    void reap() {
        for (auto it = open_.begin(); it != open_.end();) {
            if (it->socket >= 0) {
                ++it;
                continue;
            }
            it->worker.join();
            it = open_.erase(it);
        }
    }

    std::string prefix_;
    std::mutex mutex_;
    std::list<entry_t> open_;
    std::atomic<int> open_count_{0};
};

// Whether the other end of `socket`, a loopback TCP connection, belongs to the
// user running this server: the kernel's tables of the TCP sockets of this
// network namespace name each socket's owner, and the connecting socket is
// the one whose local end is this connection's remote end. An IPv6 socket
// that reaches this IPv4 listener through its v4-mapped address
// (::ffff:127.0.0.1) is listed in the IPv6 table, with both ends mapped.
// Anyone on the machine can connect to a loopback port, and a connection can
// point the user's own COM ports elsewhere ("alias").
bool from_this_user(int socket) {
    sockaddr_in here{}, there{};
    socklen_t length = sizeof here;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&here), &length) != 0) return false;
    length = sizeof there;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&there), &length) != 0) return false;
    // An address in a table is the 32-bit values of its bytes in memory, in
    // hexadecimal, four of them for IPv6; ports are numbers.
    const auto owner_in = [&](const char* table_path, bool mapped) -> std::optional<unsigned long> {
        std::FILE* table = std::fopen(table_path, "re");
        if (table == nullptr) return std::nullopt;
        static constexpr uint8_t mapped_prefix_bytes[4] = {0, 0, 0xFF, 0xFF};
        uint32_t mapped_prefix = 0;
        std::memcpy(&mapped_prefix, mapped_prefix_bytes, sizeof mapped_prefix);
        std::optional<unsigned long> found;
        char line[512];
        while (!found && std::fgets(line, sizeof line, table)) {
            // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
            unsigned local[4] = {}, remote[4] = {};
            unsigned local_port = 0, remote_port = 0;
            unsigned long owner = 0;
            const bool parsed =
                mapped ? std::sscanf(line, " %*u: %8X%8X%8X%8X:%4X %8X%8X%8X%8X:%4X %*X %*X:%*X %*X:%*X %*X %lu",
                                     &local[0], &local[1], &local[2], &local[3], &local_port, &remote[0], &remote[1],
                                     &remote[2], &remote[3], &remote_port, &owner) == 11
                       : std::sscanf(line, " %*u: %8X:%4X %8X:%4X %*X %*X:%*X %*X:%*X %*X %lu", &local[3],
                                     &local_port, &remote[3], &remote_port, &owner) == 5;
            if (!parsed) continue;
            const auto is = [&](const unsigned (&address)[4], uint32_t v4) {
                return address[3] == v4 &&
                       (!mapped || (address[0] == 0 && address[1] == 0 && address[2] == mapped_prefix));
            };
            if (is(local, there.sin_addr.s_addr) && local_port == ntohs(there.sin_port) &&
                is(remote, here.sin_addr.s_addr) && remote_port == ntohs(here.sin_port))
                found = owner;
        }
        std::fclose(table);
        return found;
    };
    std::optional<unsigned long> owner = owner_in("/proc/net/tcp", false);
    if (!owner) owner = owner_in("/proc/net/tcp6", true);
    return owner && *owner == ::geteuid();
}

bool input_ended() {
    char chunk[256];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0) return errno != EINTR && errno != EAGAIN;
    return n == 0 || std::strncmp(chunk, "quit", 4) == 0;
}

}  // namespace

int serve_controllers(int port, const std::string& wine_prefix) {
    struct stat info{};
    if (::stat((wine_prefix + "/dosdevices").c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::fprintf(stderr, "dcaxis-sim: %s/dosdevices: no wine prefix there\n", wine_prefix.c_str());
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "dcaxis-sim: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 2;
    }
    std::printf("listening %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    connections open(wine_prefix);
    for (;;) {
        pollfd entries[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (entries[1].revents && input_ended()) break;
        if (entries[0].revents & POLLIN) {
            const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket < 0) continue;
            if (!from_this_user(socket)) {
                // Not a word to another user: the port might as well be closed.
                ::close(socket);
                continue;
            }
            // Control lines are short and answered one by one.
            const int no_delay = 1;
            ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
            open.start(socket);
        }
    }
    open.close_all();
    ::close(listener);
    return 0;
}

}  // namespace dcaxis::sim
