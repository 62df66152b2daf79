// httplib.h (through sockets.h) brings winsock2.h before windows.h.
#include "cli/ui/sockets.h"

#include <climits>

namespace dcaxis::ui::sockets {
namespace {
// Waits with select on a set holding just this one socket; a time-out gives 0 and a failure
// SOCKET_ERROR, so both come back as false.
bool wait_for(socket_t socket, bool write, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    // Seconds and microseconds: 1500 ms becomes 1 and 500000.
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    // The first argument is ignored by Winsock.
    return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &limit) > 0;
}

// Winsock takes lengths as int, so a larger size is cut to INT_MAX; callers must go on from the
// count returned.
int chunk(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }
}  // namespace

bool set_nonblocking(socket_t socket) {
    u_long on = 1;
    return ::ioctlsocket(socket, FIONBIO, &on) == 0;
}

bool wait_readable(socket_t socket, int ms) { return wait_for(socket, false, ms); }

bool wait_writable(socket_t socket, int ms) { return wait_for(socket, true, ms); }

long receive(socket_t socket, char* data, std::size_t size, bool& would_block) {
    const int got = ::recv(socket, data, chunk(size), 0);
    // Winsock reports errors here, not in errno; read it before another socket call can replace
    // it.
    would_block = got == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
    return got == SOCKET_ERROR ? -1 : got;
}

long peek(socket_t socket, char* data, std::size_t size) {
    const int got = ::recv(socket, data, chunk(size), MSG_PEEK);
    return got == SOCKET_ERROR ? -1 : got;
}

long send(socket_t socket, const char* data, std::size_t size, bool& would_block) {
    // Needs no MSG_NOSIGNAL: Windows has no SIGPIPE, and a lost connection shows as -1 with
    // `would_block` false.
    const int sent = ::send(socket, data, chunk(size), 0);
    would_block = sent == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK;
    return sent == SOCKET_ERROR ? -1 : sent;
}

void set_backlog(socket_t, int) {}

void accept_ipv4_too(socket_t socket) {
    const DWORD no = 0;
    ::setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);  // fails harmlessly on IPv4
}

void end_sending(socket_t socket) { ::shutdown(socket, SD_SEND); }

void cut(socket_t socket) { ::shutdown(socket, SD_BOTH); }

// The handle must not be used afterwards, as Windows may reuse its value for a new socket.
void close(socket_t socket) {
    ::shutdown(socket, SD_BOTH);
    ::closesocket(socket);
}

}  // namespace dcaxis::ui::sockets
