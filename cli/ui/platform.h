// What the panel needs of its host beyond the standard library and cpp-httplib.
#pragma once

#include <string>

namespace dcaxis::ui {

// Reserves the host's request to end (SIGTERM on POSIX) for
// termination_requested; called before the server starts its threads, so
// none of them takes the request with its default action.
void reserve_termination();

// Waits up to 100 ms for the host's request to end; true once it came. Ctrl-C
// is counted by the tool (cli::interrupts), not here.
bool termination_requested();

// Hands the address to the user's browser; without one the printed address is
// all there is.
void open_in_browser(const std::string& url);

}  // namespace dcaxis::ui
