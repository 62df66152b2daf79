// What the tool needs of its host beyond the standard library.
#pragma once

#include <atomic>
#include <cstdio>

namespace dcaxis::cli {

// Sends the process's standard error (where the library writes its diagnostic
// lines) to the null device and returns a stream on the original standard
// error for the tool's own messages. Null when that fails.
std::FILE* silence_standard_error();

bool is_terminal(std::FILE* stream);

// Counts Ctrl-C presses in `presses` from now on, instead of ending the
// process. A press never interrupts a call of the library in progress: on
// POSIX the signal is taken by a thread of its own, so no exchange's wait is
// cut short by it.
void count_interrupts(std::atomic<int>& presses);

// Lets the terminal take the cursor movements that redraw a display in place.
void prepare_terminal();

}  // namespace dcaxis::cli
