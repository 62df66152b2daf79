// Virtual controllers served over loopback TCP, for hosts that cannot share
// the simulator's process: the Windows tests under wine. Every connection
// gets a new controller whose pty is mapped to a free COM port of a wine
// prefix (a "dosdevices/comN" link), and then carries the control language.
#pragma once

#include <string>

namespace dcaxis::sim {

// Listens on 127.0.0.1:`port` (0: any free port), prints "listening PORT" on
// standard output once connections are accepted, and serves until standard
// input ends or reads "quit". Returns the process's exit code.
//
// Per connection: the first line sent is "ok \\.\COMn" (the device path a
// Windows program opens) or "error ..."; then every line received is one
// control command and is answered with one line. Besides the control
// language a connection takes
//   alias NAME            the port NAME (COM1, com5, LPT1...) also leads to this controller
//   alias NAME nowhere    the port NAME leads nowhere: opening it fails as for
//                         a missing port, even where wine maps it to a port of
//                         the machine
// for a fake host's devices. Closing the connection removes the port's link,
// puts back what the aliases replaced, and removes the controller.
//
// Only the user running the server is served: a connection from a socket of
// another user is closed without a word. At most 64 connections are open at
// once; one more is answered "error 64 connections are open already" and
// closed. A line longer than 65536 bytes is answered "error line longer than
// 65536 bytes" and ends its connection.
int serve_controllers(int port, const std::string& wine_prefix);

}  // namespace dcaxis::sim
