// The socket operations the panel's connections need beyond cpp-httplib's.
// Every one returns at once or after the wait it is given: the connection
// code waits in short steps of its own, so that it sees the panel stop and
// its own time limits pass whatever the client does.
#pragma once

#include <cstddef>

#include <httplib.h>  // socket_t

namespace dcaxis::ui::sockets {

// Makes receive and send on `socket` return at once instead of waiting.
bool set_nonblocking(socket_t socket);

// Waits up to `ms` for data (or the end of the stream) to read, or for room
// to write. False on time-out, on an interrupted wait and on failure.
bool wait_readable(socket_t socket, int ms);
bool wait_writable(socket_t socket, int ms);

// What can be done at once: the count of bytes, 0 when the peer has ended the
// stream (receive only), or -1. After -1 `would_block` says that nothing
// could be done now (wait and try again) rather than that the socket failed.
long receive(socket_t socket, char* data, std::size_t size, bool& would_block);
long send(socket_t socket, const char* data, std::size_t size, bool& would_block);

// What has arrived on `socket`, left there for the next receive: the count
// of bytes, or -1 when nothing has (or the socket failed).
long peek(socket_t socket, char* data, std::size_t size);

// Lets `backlog` connections wait for accept on the listening `socket`
// instead of the few cpp-httplib asks for; beyond them a client's connect is
// retried only after a second or more. Windows keeps the backlog of the first
// listen, which the build sets (CPPHTTPLIB_LISTEN_BACKLOG).
void set_backlog(socket_t socket, int backlog);

// Lets an IPv6 `socket` bound to :: take IPv4 connections too, as Linux
// does by default and Windows does not: --listen :: means every address.
void accept_ipv4_too(socket_t socket);

// Ends the sending direction: the peer reads what was sent, then the end.
void end_sending(socket_t socket);

// Ends both directions, leaving the socket open: a wait on it returns.
void cut(socket_t socket);

// Ends both directions and closes the socket.
void close(socket_t socket);

}  // namespace dcaxis::ui::sockets
