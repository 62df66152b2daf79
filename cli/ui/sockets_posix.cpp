#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "cli/ui/sockets.h"

namespace dcaxis::ui::sockets {
namespace {
bool wait_for(socket_t socket, short events, int ms) {
    pollfd entry{socket, events, 0};
    // An interrupted wait (Ctrl-C) counts as a time-out: the caller looks
    // at its limits and the panel's end, and waits again.
    return ::poll(&entry, 1, ms) > 0;
}

bool again() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
}  // namespace

bool set_nonblocking(socket_t socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool wait_readable(socket_t socket, int ms) { return wait_for(socket, POLLIN, ms); }

bool wait_writable(socket_t socket, int ms) { return wait_for(socket, POLLOUT, ms); }

long receive(socket_t socket, char* data, std::size_t size, bool& would_block) {
    const ssize_t got = ::recv(socket, data, size, 0);
    would_block = got < 0 && again();
    return static_cast<long>(got);
}

long peek(socket_t socket, char* data, std::size_t size) {
    return static_cast<long>(::recv(socket, data, size, MSG_PEEK));
}

long send(socket_t socket, const char* data, std::size_t size, bool& would_block) {
    // A client that has gone must not end the panel with SIGPIPE.
    const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
    would_block = sent < 0 && again();
    return static_cast<long>(sent);
}

void set_backlog(socket_t socket, int backlog) { ::listen(socket, backlog); }

void accept_ipv4_too(socket_t socket) {
    const int no = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // fails harmlessly on IPv4
}

void end_sending(socket_t socket) { ::shutdown(socket, SHUT_WR); }

void cut(socket_t socket) { ::shutdown(socket, SHUT_RDWR); }

void close(socket_t socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

}  // namespace dcaxis::ui::sockets
