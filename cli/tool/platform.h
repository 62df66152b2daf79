// What the tool needs of its host beyond the standard library.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace dcaxis::cli {

bool is_terminal(std::FILE* stream);

// What tells two paths of one port apart from two ports: on POSIX the path
// with every link followed (a /dev/serial/by-id/ name and its tty), on
// Windows the port's name without "\\.\" and in capitals.
std::string port_identity(const std::string& path);

// Counts Ctrl-C presses in `presses` from now on, instead of ending the
// process. A press never interrupts a call of the library in progress: on
// POSIX the signal is taken by a thread of its own, so no exchange's wait is
// cut short by it.
// `on_press`, when given, runs at each press after the count, on the thread
// that takes the signal (POSIX: a thread of its own; Windows: the console's),
// and must be async-signal-safe.
void count_interrupts(std::atomic<int>& presses, void (*on_press)() = nullptr);

// Lets the terminal take the cursor movements that redraw a display in place.
void prepare_terminal();

}  // namespace dcaxis::cli
